#include "internal/engine/cmd/cmd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "internal/base/httpreq.h"
#include "internal/base/text.h"
#include "internal/engine/cmd/bash_tree.h"
#include "internal/engine/cmd/cmd_internal.h"

namespace quarn::engine {
namespace cmd {

bool isReverseShellArgs(std::string_view name, std::string_view args) {
  std::string a = base::ToLower(args);
  auto has = [&](std::string_view s) { return a.find(s) != std::string::npos; };
  if (name == "nc" || name == "ncat" || name == "netcat") return has("-e") || has("-c");
  if (name == "sh" || name == "ksh" || name == "zsh" || name == "bash") {
    return has("-i") && (has("/dev/tcp/") || has("/dev/udp/"));
  }
  if (name == "php") return has("fsockopen") || has("exec");
  if (name == "perl") return has("socket") || has("exec");
  if (name == "ruby") return has("tcpsocket") || has("spawn");
  if (name == "socat") return has("exec:") || has("tcp:");
  if (name == "mkfifo") return true;
  if (name == "python" || name == "python2" || name == "python3") {
    return (has("socket") && has("connect")) || has("subprocess");
  }
  return false;
}

bool isEncodedExecArgs(std::string_view name, std::string_view args) {
  if (name == "eval") return true;
  return name == "base64" && base::ToLower(args).find("-d") != std::string::npos;
}

namespace {

constexpr std::array<std::string_view, 9> kSensitiveRedirectTargets = {
    "/dev/tcp/", "/dev/udp/", "/etc/crontab", "/etc/cron.d/", "/etc/passwd",
    "/etc/shadow", "/tmp/", "/var/spool/cron/", ".ssh/authorized_keys"};

// Walks the flattened syntax tree in pre-order and gathers at most
// kCMDWalkCap records, one per node at most.
class cmdEvidenceVisitor {
 public:
  cmdEvidenceVisitor(const CMDTables& t, const ShellTree& tree, const std::string& location, std::string_view context,
                     std::vector<SemanticEvidence>& out)
      : t_(t), tree_(tree), location_(location), context_(context), out_(out) {}

  void walk() {
    const std::vector<ShellNode>& nodes = tree_.nodes();
    // Whether a node's subtree holds a simple command with a dangerous name,
    // computed bottom-up once (children follow their parent in pre-order), so
    // nested substitutions cost linear time, not quadratic.
    dangerous_.assign(nodes.size(), 0);
    for (size_t i = nodes.size(); i-- > 0;) {
      if (nodes[i].kind == ShellKind::SimpleCommand && !dangerous_[i]) dangerous_[i] = isDangerousCommand(nodes[i]);
      if (dangerous_[i] && i != 0) dangerous_[nodes[i].parent] = 1;
    }
    // Every node is examined in walk order; once the cap is reached the
    // visitor declines every further node, so the walk simply ends.
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!visit(i)) break;
    }
  }

 private:
  bool isDangerousCommand(const ShellNode& n) const {
    std::vector<ShellWord> words = tree_.CommandWords(n);
    if (words.empty()) return false;
    return t_.dangerous.count(tree_.ExtractCommandName(words.front())) != 0;
  }

  void add(std::string_view signal, double confidence, double weight) {
    out_.push_back(NewEvidence(std::string(signal), confidence, weight, location_, context_));
    ++count_;
  }

  bool visit(size_t i) {
    if (count_ >= kCMDWalkCap) return false;
    const ShellNode& n = tree_.nodes()[i];
    switch (n.kind) {
      case ShellKind::Subshell:
        if (dangerous_[i]) add("subshell", 0.93, 2.9);
        break;
      case ShellKind::Redirection: {
        std::string target;
        if (tree_.RedirectTarget(n, target)) {
          std::string lower = base::ToLower(target);
          for (std::string_view s : kSensitiveRedirectTargets) {
            if (lower.find(s) != std::string::npos) {
              add("sensitive_redirect", 0.85, 2.2);
              break;
            }
          }
        }
        break;
      }
      case ShellKind::SimpleCommand: {
        std::vector<ShellWord> words = tree_.CommandWords(n);
        if (words.empty()) break;
        std::string name = tree_.ExtractCommandName(words.front());
        if (t_.dangerous.count(name) == 0) break;
        std::string args;
        for (size_t w = 0; w < words.size(); ++w) {
          if (w > 0) args.push_back(' ');
          args += tree_.WordToString(words[w]);
        }
        if (isReverseShellArgs(name, args)) {
          add("reverse_shell", 0.98, 4.0);
        } else if (isEncodedExecArgs(name, args)) {
          add("encoded_exec", 0.96, 3.8);
        } else {
          add("dangerous_cmd", 0.88, 2.5);
        }
        break;
      }
      case ShellKind::CommandSubst:
        if (dangerous_[i]) add("subst", 0.95, 3.2);
        break;
      case ShellKind::ProcessSubst:
        if (dangerous_[i]) add("proc_subst", 0.92, 2.8);
        break;
      case ShellKind::Joined:
        if (n.countedOperator && dangerous_[i]) add("pipeline", 0.88, 2.6);
        break;
      case ShellKind::Other:
        break;
    }
    return true;
  }

  const CMDTables& t_;
  const ShellTree& tree_;
  const std::string& location_;
  std::string_view context_;
  std::vector<SemanticEvidence>& out_;
  std::vector<char> dangerous_;
  size_t count_ = 0;
};

// Whether `row` matches `text`. For the line-break row, a match whose line
// break is the caller's joining line feed at `joinAt` (alone, or as the end
// of a CR LF) does not count; any other match of that row still does.
bool rowMatches(const FallbackRow& row, std::string_view text, size_t joinAt) {
  if (!row.lineBreak || joinAt >= text.size() || text[joinAt] != '\n') return row.pattern.Match(text);
  size_t from = 0;
  while (from < text.size()) {
    auto m = row.pattern.FindSubmatchIndex(text.substr(from));
    if (!m) return false;
    // Every match starts with its line break, an ASCII byte: the search can
    // go on right after it.
    const size_t at = from + (*m)[0].begin;
    const bool joining = at == joinAt || (at + 1 == joinAt && text[at] == '\r');
    if (!joining) return true;
    from = at + 1;
  }
  return false;
}

// `rows`: the rows' answers on `text` when the caller has them (bit i: row i).
void collectCMDFallbackEvidence(const CMDTables& t, std::string_view text, const std::string& location,
                                std::vector<SemanticEvidence>& out, size_t joinAt, std::optional<uint64_t> rows) {
  // The rows that match, in row order; the others would add nothing. The
  // table has fewer than 64 rows (see buildTables), so one mask holds them.
  uint64_t matching = rows ? *rows : t.fallbackSet.MatchingMask(text);
  if (matching == 0) return;
  // Three backquotes in a row are a code fence, not a substitution.
  bool fence = text.find("```") != std::string_view::npos;
  size_t added = 0;
  for (; matching != 0; matching &= matching - 1) {
    const FallbackRow& row = t.fallback[static_cast<size_t>(__builtin_ctzll(matching))];
    if (added >= kCMDFallbackCap) break;
    if (fence && row.signal == "backtick") continue;
    if (row.lineBreak && !rowMatches(row, text, joinAt)) continue;
    out.push_back(NewEvidence(std::string(row.signal), row.confidence, row.weight, location, text));
    ++added;
  }
}

}  // namespace
}  // namespace cmd

namespace cmd {

namespace {

// A name run that ends right before "=" (at `end`) names no command: the
// shell reads it as the name of an assignment ("sort=price"), and where no
// assignment can stand, the "=" and what follows stay part of the command
// word, whose name then ends in them. "export" is a keyword of the grammar,
// so it is never skipped.
bool assignedName(std::string_view text, size_t end, std::string_view name) {
  return end < text.size() && text[end] == '=' && name != "export";
}

// Each byte's lower-case form when it belongs to a name, else 0.
constexpr std::array<char, 256> kNameByte = [] {
  std::array<char, 256> a{};
  for (int c = 0; c < 128; ++c) {
    const char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '.' || l == '-') a[c] = l;
  }
  return a;
}();

// Each byte's part in the walk: kName, kStop ("<", ">", non-ASCII: the
// walk ends there) or neither.
enum : uint8_t { kOther = 0, kName = 1, kStop = 2 };
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> a{};
  for (int c = 0; c < 256; ++c) a[c] = c >= 0x80 || c == '<' || c == '>' ? kStop : kNameByte[c] != 0 ? kName : kOther;
  return a;
}();

// The k lowest bits (k <= 64).
constexpr uint64_t lowBits(size_t k) { return k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1; }

// Bit i of each mask: byte i of the n <= 64 at p is a name byte, an ASCII
// letter, a stop byte (see kClass). Bits from n up are clear.
struct blockMasks {
  uint64_t names = 0, letters = 0, stops = 0;
};
blockMasks blockMasksAt(const unsigned char* p, size_t n) {
  blockMasks m;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i fold = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a' - 1), z = _mm_set1_epi8('z' + 1);
  const __m128i d0 = _mm_set1_epi8('0' - 1), d9 = _mm_set1_epi8('9' + 1);
  const __m128i under = _mm_set1_epi8('_'), dot = _mm_set1_epi8('.'), dash = _mm_set1_epi8('-');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
  for (; i + 16 <= n; i += 16) {
    // Signed compares: a byte from 0x80 up is below every bound, so it is
    // no name byte; its high bit marks it as a stop.
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i l = _mm_or_si128(c, fold);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(l, a), _mm_cmplt_epi8(l, z));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, d0), _mm_cmplt_epi8(c, d9));
    const __m128i mark =
        _mm_or_si128(_mm_cmpeq_epi8(c, under), _mm_or_si128(_mm_cmpeq_epi8(c, dot), _mm_cmpeq_epi8(c, dash)));
    const __m128i name = _mm_or_si128(letter, _mm_or_si128(digit, mark));
    const __m128i angle = _mm_or_si128(_mm_cmpeq_epi8(c, lt), _mm_cmpeq_epi8(c, gt));
    m.names |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(name))) << i;
    m.letters |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(letter))) << i;
    m.stops |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c) | _mm_movemask_epi8(angle))) << i;
  }
#endif
  for (; i < n; ++i) {
    const char l = kNameByte[p[i]];
    m.names |= static_cast<uint64_t>(kClass[p[i]] == kName) << i;
    m.letters |= static_cast<uint64_t>(l >= 'a' && l <= 'z') << i;
    m.stops |= static_cast<uint64_t>(kClass[p[i]] == kStop) << i;
  }
  return m;
}

}  // namespace

bool mayHoldShellEvidence(const CMDTables& t, std::string_view text) {
  auto wordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  };
  // Whether the lower-cased word w, ending before text[end], names a
  // dangerous command. Most words fail on their first two characters.
  auto dangerousAt = [&](std::string_view lowered, size_t end, std::string_view w) {
    if (w.size() < 2 || w.size() > t.longestDangerous) return false;
    const int key = firstTwoKey(w[0], w[1]);
    if (key < 0 || (t.lengthsByFirstTwo[static_cast<size_t>(key)] & (1u << w.size())) == 0) return false;
    return !assignedName(lowered, end, w) && t.dangerous.count(w) != 0;
  };
  // One pass over ASCII text, 64 bytes at a time: the name bytes of a block
  // as one mask, whose runs are the words. A word's two first letters and
  // its length rule most words out, and only the rest are lowered, into a
  // small buffer instead of a lower-cased copy of the whole text. The walk
  // ends at the first "<" or ">" (the answer is yes) or non-ASCII byte (the
  // text is walked again below). A "yes" may come before the end (any "yes"
  // is safe: the parse decides); a "no" only for an all-ASCII text.
  char word[64];
  const size_t longest = std::min(t.longestDangerous, sizeof(word));
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  // Whether the word of `len` bytes at `at` names a dangerous command.
  auto dangerousWordAt = [&](size_t at, size_t len) {
    if (len < 2 || len > longest) return false;
    const unsigned char* w = begin + at;
    const unsigned pair = w[0] | unsigned{w[1]} << 8;
    if ((t.firstTwoBytes[pair >> 6] >> (pair & 63) & 1) == 0) return false;
    const int key = firstTwoKey(kNameByte[w[0]], kNameByte[w[1]]);
    if (key < 0 || (t.lengthsByFirstTwo[static_cast<size_t>(key)] & (1u << len)) == 0) return false;
    for (size_t k = 0; k < len; ++k) word[k] = kNameByte[w[k]];
    const std::string_view lowered(word, len);
    if (assignedName(text, at + len, lowered)) return false;
    for (std::string_view d : t.dangerousByFirstTwo[static_cast<size_t>(key)])
      if (d == lowered) return true;
    return false;
  };
  // A word starts at a name byte after none and runs while name bytes
  // follow; every dangerous name starts with a letter, so only the words
  // that do are measured and checked.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t open = kNone;  // start of a word that runs on past the block before
  uint64_t carry = 0;   // 1: the block before ended in a name byte
  bool ascii = true;
  for (size_t at = 0; at < text.size(); at += 64) {
    const size_t n = std::min<size_t>(64, text.size() - at);
    // Plain variables, not a structured binding: the lambda below reads
    // names, and clang 14 (the fuzz build) cannot capture bindings.
    const blockMasks masks = blockMasksAt(begin + at, n);
    uint64_t names = masks.names;
    const uint64_t letters = masks.letters, stops = masks.stops;
    if (stops != 0) names &= lowBits(static_cast<size_t>(__builtin_ctzll(stops)));
    const bool more = at + 64 < text.size();
    // The length of the run of name bytes from bit b on.
    auto runFrom = [&](size_t b) {
      const uint64_t rest = names >> b;
      return ~rest == 0 ? size_t{64} : static_cast<size_t>(__builtin_ctzll(~rest));
    };
    if (open != kNone) {
      const size_t run = runFrom(0);
      if (run == 64 && more) continue;
      if (dangerousWordAt(open, at + run - open)) return true;
      open = kNone;
    }
    for (uint64_t starts = names & letters & ~((names << 1) | carry); starts != 0; starts &= starts - 1) {
      const size_t b = static_cast<size_t>(__builtin_ctzll(starts));
      const size_t run = runFrom(b);
      if (b + run == 64 && more) {
        open = at + b;
        break;
      }
      if (dangerousWordAt(at + b, run)) return true;
    }
    carry = names >> 63;
    if (stops != 0) {
      const unsigned char c = begin[at + static_cast<size_t>(__builtin_ctzll(stops))];
      if (c == '<' || c == '>') return true;
      ascii = false;
      break;
    }
  }
  if (ascii) return false;
  // Other text lower-cases by Unicode rules (a Kelvin sign becomes "k").
  for (char c : text)
    if (c == '<' || c == '>') return true;
  const std::string lower = base::ToLower(text);
  size_t i = 0;
  while (i < lower.size()) {
    if (!wordChar(lower[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lower.size() && wordChar(lower[j])) ++j;
    if (dangerousAt(lower, j, std::string_view(lower).substr(i, j - i))) return true;
    i = j;
  }
  return false;
}

void collectShellWalkEvidence(const CMDTables& t, std::string_view text, const std::string& location,
                              std::vector<SemanticEvidence>& out) {
  ShellTree tree;
  if (tree.Parse(text)) cmdEvidenceVisitor(t, tree, location, text, out).walk();
}

}  // namespace cmd

namespace cmd {
namespace {

// The detector; `scan` set: a call of the scan entry, which fills neither
// Raw nor Normalized.
CMDSemanticResult analyzeCMD(std::string_view input, std::string_view method, std::string_view route,
                             std::string_view location, const CMDSemanticPolicy* policy, size_t joinAt,
                             const ScanGate* scan = nullptr, std::optional<uint64_t> rows = std::nullopt) {
  const CMDTables& t = cmdTables();
  auto copy = [&](std::string_view s) { return scan != nullptr ? std::string() : std::string(s); };
  if (input.size() > kCMDMaxInput || !t.error.ok()) return EarlyResult(copy(input));
  // The scan's answer is that of the tool names; the gate is that or a
  // metacharacter.
  std::optional<bool> gate = scan != nullptr && scan->matched ? std::optional<bool>(*scan->matched || cmdGateByteIn(input))
                                                              : cmdGateQuick(input);
  if (!(gate ? *gate : t.gate.Match(input))) return EarlyResult(copy(input));
  std::string_view trimmed = base::TrimSpace(input);
  // The caller's row answers are of `input`; the rows read `trimmed`.
  if (trimmed.size() != input.size()) rows.reset();
  if (trimmed.empty() || base::LooksLikeHTTPRequest(trimmed)) {
    return EarlyResult(copy(input), copy(trimmed));
  }
  if (joinAt != kNoJoinAt) {
    const size_t lead = static_cast<size_t>(trimmed.data() - input.data());
    joinAt = joinAt >= lead && joinAt - lead < trimmed.size() ? joinAt - lead : kNoJoinAt;
  }
  CMDSemanticResult result;
  result.Raw = copy(input);
  result.Normalized = copy(trimmed);
  // The collector refers to one record, so that the std::function holds it
  // in place instead of allocating.
  const struct {
    const CMDTables& t;
    std::string_view text;
    size_t joinAt;
    std::optional<uint64_t> rows;
  } in{t, trimmed, joinAt, rows};
  ScoreDetector(kCMDFamily, result, method, route, location, policy,
                [&in](const std::string& loc, std::vector<SemanticEvidence>& out) {
                  if (mayHoldShellEvidence(in.t, in.text)) collectShellWalkEvidence(in.t, in.text, loc, out);
                  collectCMDFallbackEvidence(in.t, in.text, loc, out, in.joinAt, in.rows);
                });
  return result;
}

}  // namespace

CMDSemanticResult analyzeCMDSemanticJoined(std::string_view input, std::string_view method, std::string_view route,
                                           std::string_view location, const CMDSemanticPolicy* policy,
                                           size_t joinAt) {
  return analyzeCMD(input, method, route, location, policy, joinAt);
}

CMDSemanticResult scanCMDSemantic(std::string_view input, std::string_view method, std::string_view route,
                                  std::string_view location, const CMDSemanticPolicy* policy, size_t joinAt,
                                  ScanGate gate, std::optional<uint64_t> rows) {
  return analyzeCMD(input, method, route, location, policy, joinAt, &gate, rows);
}

}  // namespace cmd

CMDSemanticResult AnalyzeCMDSemantic(std::string_view input, std::string_view method, std::string_view route,
                                     std::string_view location, const CMDSemanticPolicy* policy) {
  return cmd::analyzeCMD(input, method, route, location, policy, cmd::kNoJoinAt);
}

std::string cmdSignalToMatchDetail(std::string_view signal) { return PrefixedMatchDetail("cmd_", signal); }

}  // namespace quarn::engine
