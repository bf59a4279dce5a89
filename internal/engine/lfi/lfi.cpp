/*
 * Looks for signs of file inclusion and path traversal in a request text and turns them into
 * scored evidence. analyzeLFI first returns early for oversized, blank or unmatched input and for
 * tables that failed to build. It then prepares the trimmed, decoded and lower-cased texts once
 * and runs the Collector's passes over them inside ScoreDetector's callback. Two entry points
 * share this path: AnalyzeLFISemantic always runs the gate pattern itself, while scanLFISemantic
 * may bring the gate's answer along.
 */
#include "internal/engine/lfi/lfi.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/engine/lfi/lfi_internal.h"

namespace quarn::engine {
namespace lfi {

// Undoes up to n layers of escaping and keeps the last text that decoded well: "%252e" becomes
// "%2e" after one round and "." after two.
std::string recursiveDecode(std::string_view text, int n) {
  std::string cur(text);
  for (int i = 0; i < n; ++i) {
    auto next = base::QueryUnescape(cur);
    // Stops on a broken escape or when nothing changes. The ok() test must stand first, as a
    // failed result has no value to compare.
    if (!next.ok() || *next == cur) break;
    cur = std::move(next).value();
  }
  return cur;
}

std::string decodeForPath(std::string_view text) {
  std::string out = recursiveDecode(text, 2);
  // Comes after decoding so that an escaped backslash is turned as well: "..%5c.." becomes "..\.."
  // and then "../..".
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// A purely textual test for "..": at the start, as a middle segment or as the last one. "a/.." is
// true and "a..b" is false, but any text that starts with two dots is true, "..x" included.
bool pathEscapesRoot(std::string_view path) {
  if (path.size() >= 2 && path.substr(0, 2) == "..") return true;
  if (path.find("/../") != std::string_view::npos) return true;
  // Without the length test, size() - 3 would wrap around for short texts and substr would throw.
  return path.size() >= 3 && path.substr(path.size() - 3) == "/..";
}

namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The match opens at a ":" that ends a URL scheme and is followed by "//":
// the "://" of an ordinary link, not a network path.
bool isSchemeSeparator(std::string_view text, size_t at) {
  // at + 1 is at most the text's size, so substr cannot throw here.
  if (text[at] != ':' || text.substr(at + 1, 2) != "//") return false;
  bool letter = false;
  for (size_t i = at; i > 0 && isSchemeChar(text[i - 1]); --i) letter = letter || isAlpha(text[i - 1]);
  return letter;
}

}  // namespace

bool uncPathMatches(std::string_view text) {
  // A match that opens at a scheme separator is passed over. Matches cannot
  // hide one another: a match holds none of the characters that may open one
  // except its first, so the non-overlapping scan sees every start.
  for (const base::Regex::Span& m : lfiTables().unc.FindAllIndex(text)) {
    if (!isSchemeSeparator(text, m.begin)) return true;
  }
  return false;
}

// Tells whether the text can be read as a URL reference and hands out its raw query. True with an
// empty query means there was no "?" or nothing after it. The query is a view into text and lives
// no longer than that.
bool urlReferenceQuery(std::string_view text, std::string_view& query) {
  query = {};
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // The fragment goes first, so a "?" after "#" does not start a query: "/p?x=1#f?y" gives "x=1".
  std::string_view rest = text.substr(0, text.find('#'));
  size_t q = rest.find('?');
  std::string_view head = rest.substr(0, q);
  // A colon before any "/" either ends a scheme or makes the reference
  // invalid (a relative reference's first segment cannot hold one).
  size_t colon = head.find(':');
  // A colon after a slash is ordinary, as in "a/b:c"; ":x" and "1a:b" are refused.
  if (colon != std::string_view::npos && head.substr(0, colon).find('/') == std::string_view::npos) {
    std::string_view scheme = head.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme[0])) return false;
    for (char c : scheme) {
      if (!isSchemeChar(c)) return false;
    }
  }
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] != '%') continue;
    // The bounds test comes first, so "%4" at the end is refused without reading past it. Only the
    // part before "?" is checked this way.
    if (i + 2 >= head.size() || base::HexDigitValue(head[i + 1]) < 0 || base::HexDigitValue(head[i + 2]) < 0) return false;
  }
  if (q != std::string_view::npos) query = rest.substr(q + 1);
  return true;
}

namespace {





// The texts the collectors share, each made once per call.
struct Views {
  // A view into the caller's input, which must outlive the Views.
  std::string_view trimmed;
  std::string lower;         // trimmed, lower-cased
  std::string decoded;       // decodeForPath(trimmed)
  std::string decodedLower;  // decoded, lower-cased
};

// Runs the detection passes and appends to the caller's list. It keeps references only, so it must
// not outlive what it was built from.
class Collector {
 public:
  Collector(const LFITables& t, const Views& v, const std::string& location, std::vector<SemanticEvidence>& out)
      : t_(t), v_(v), location_(location), out_(out) {}

  void add(std::string_view signal, double confidence, double weight, std::string_view context) {
    out_.push_back(NewEvidence(std::string(signal), confidence, weight, location_, context));
  }
  void add(std::string_view signal, double confidence, double weight) {
    add(signal, confidence, weight, v_.trimmed);
  }

  // Reports at most one wrapper, trying the text as sent before its decoded form. The network-path
  // test is reached only when neither holds a wrapper.
  void streamWrappers() {
    auto firstWrapper = [this](std::string_view text) -> const StreamWrapper* {
      // One combined pattern spares most texts the walk over the table.
      if (!t_.anyStreamWrapper.Match(text)) return nullptr;
      for (const StreamWrapper& w : kStreamWrappers) {
        if (text.find(w.prefix) != std::string_view::npos) return &w;
      }
      return nullptr;
    };
    auto isFilterChain = [](std::string_view text) {
      // Two pipes or two "convert." are enough, so "convert.a|convert.b" counts as a chain through
      // the second test.
      return std::count(text.begin(), text.end(), '|') >= 2 || countOf(text, "convert.") >= 2;
    };
    if (const StreamWrapper* w = firstWrapper(v_.lower)) {
      add(w->signal, 0.98, 3.8);
      if (w->signal == "php_filter" && isFilterChain(v_.lower)) add("php_filter_chain", 0.94, 3.5);
      return;
    }
    // When decoding changed nothing, a second search would only repeat the first.
    if (v_.decodedLower != v_.lower) {
      if (const StreamWrapper* w = firstWrapper(v_.decodedLower)) {
        add(std::string(w->signal) + "_encoded", 0.97, 3.5);
        if (w->signal == "php_filter" && isFilterChain(v_.decodedLower)) add("php_filter_chain", 0.94, 3.5);
        return;
      }
    }
    if (uncPathMatches(v_.trimmed) || uncPathMatches(v_.decoded)) add("unc_path", 0.88, 2.6);
  }

  // Adds one record per signal, taken from the first matching row in table order.
  void traversalPatterns() {
    if (!t_.anyTraversal.Match(v_.lower)) return;
    std::vector<std::string_view> seen;
    for (const TraversalRow& row : t_.traversal) {
      // Tested before the pattern, which saves a match. Rows of one signal need not be neighbours
      // here.
      if (std::find(seen.begin(), seen.end(), row.signal) != seen.end()) continue;
      if (!row.pattern.Match(v_.lower)) continue;
      seen.push_back(row.signal);
      add(row.signal, row.confidence, row.weight);
    }
  }

  // Tries the text as sent, then decoded, then with its backslashes turned, and stops at the first
  // form that yields a record, so one path is not reported twice.
  void sensitivePaths() {
    if (sensitivePass(v_.lower)) return;
    if (v_.decodedLower != v_.lower && sensitivePass(v_.decodedLower)) return;
    std::string slashed = v_.lower;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // Without escapes the decoded form already has its backslashes turned, so this last pass runs
    // only for a text that differs from both earlier ones.
    if (slashed != v_.lower && slashed != v_.decodedLower) sensitivePass(slashed);
  }

  // Checks the query's parameters whose lower-cased name is a known path parameter. Each offending
  // value adds its own record, with that value as context.
  void structural() {
    std::string_view query;
    if (!urlReferenceQuery(v_.trimmed, query) || query.empty()) return;
    base::QueryPairs pairs = base::ParseQuery(query);
    for (const auto& [name, value] : pairs.pairs) {
      if (value.empty() || t_.pathParams.count(base::ToLower(name)) == 0) continue;
      if (pathEscapesRoot(base::CleanPath(recursiveDecode(value, 3)))) add("path_escape", 0.92, 2.6, value);
    }
  }

  // The fallback pass, adding at most one record: first from the decoded text, then from its
  // cleaned form.
  void normalized() {
    if (t_.dotDotSegment.Match(v_.decoded)) {
      add("normalized", 0.8, 1.8);
      return;
    }
    std::string cleaned = base::CleanPath(v_.decoded);
    if (t_.dotDotSegment.Match(cleaned)) {
      add("normalized", 0.8, 1.8);
    } else if (pathEscapesRoot(cleaned)) {
      add("path_escape", 0.92, 2.6);
    }
  }

 private:
  static size_t countOf(std::string_view text, std::string_view needle) {
    size_t n = 0;
    // Counts matches that do not overlap. The needle must not be empty, or the search would stay
    // at the same position for ever.
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  // One record per signal: the first row of that signal, in table order,
  // whose path occurs in the text. True when it added any.
  bool sensitivePass(std::string_view text) {
    if (!t_.anySensitivePath.Match(text)) return false;
    std::string_view last;
    bool added = false;
    for (const SensitivePath& p : kSensitivePaths) {
      if (p.signal == last) continue;  // rows of a signal are contiguous
      if (text.find(p.path) == std::string_view::npos) continue;
      // Set only on a hit, so the remaining rows of a signal are still tried after a miss.
      last = p.signal;
      add(p.signal, p.confidence, p.weight);
      added = true;
    }
    return added;
  }

  const LFITables& t_;
  const Views& v_;
  const std::string& location_;
  std::vector<SemanticEvidence>& out_;
};

}  // namespace
}  // namespace lfi

namespace lfi {
namespace {

// The detector; `scan` set: a call of the scan entry, which fills neither
// Raw nor Normalized.
LFISemanticResult analyzeLFI(std::string_view input, std::string_view method, std::string_view route,
                             std::string_view location, const LFISemanticPolicy* policy, const ScanGate* scan) {
  const lfi::LFITables& t = lfi::lfiTables();
  // On the scan path nothing is copied, which leaves Raw and Normalized empty.
  auto copy = [&](std::string_view s) { return scan != nullptr ? std::string() : std::string(s); };
  if (input.size() > lfi::kLFIMaxInput || !t.error.ok()) return EarlyResult(copy(input));
  std::string_view trimmed = base::TrimSpace(input);
  if (trimmed.empty()) return EarlyResult(copy(input), copy(trimmed));
  // The scan's answer is for the input, which it has trimmed already.
  const bool known = scan != nullptr && scan->matched && trimmed.size() == input.size();
  // The scan's answer stands only if trimming removed nothing; otherwise the pattern is matched
  // afresh on the trimmed text.
  if (!(known ? *scan->matched : t.gate.Match(trimmed))) return EarlyResult(copy(input), copy(trimmed));

  LFISemanticResult result;
  result.Raw = copy(input);
  result.Normalized = copy(trimmed);
  lfi::Views v;
  v.trimmed = trimmed;
  v.lower = base::ToLower(trimmed);
  v.decoded = lfi::decodeForPath(trimmed);
  v.decodedLower = base::ToLower(v.decoded);
  ScoreDetector(kLFIFamily, result, method, route, location, policy,
                [&](const std::string& loc, std::vector<SemanticEvidence>& out) {
                  lfi::Collector c(t, v, loc, out);
                  c.streamWrappers();
                  c.traversalPatterns();
                  c.sensitivePaths();
                  c.structural();
                  // Runs only when the four passes above left the list empty, so it never adds to
                  // their evidence.
                  if (out.empty()) c.normalized();
                });
  return result;
}

}  // namespace

LFISemanticResult scanLFISemantic(std::string_view input, std::string_view method, std::string_view route,
                                  std::string_view location, const LFISemanticPolicy* policy, ScanGate gate) {
  // The gate is a by-value parameter, so its address stays valid for the whole call.
  return analyzeLFI(input, method, route, location, policy, &gate);
}

}  // namespace lfi

LFISemanticResult AnalyzeLFISemantic(std::string_view input, std::string_view method, std::string_view route,
                                     std::string_view location, const LFISemanticPolicy* policy) {
  // A null scan means that Raw and Normalized are filled.
  return lfi::analyzeLFI(input, method, route, location, policy, nullptr);
}

std::string lfiSignalToMatchDetail(std::string_view signal) { return PrefixedMatchDetail("lfi_", signal); }

}  // namespace quarn::engine
