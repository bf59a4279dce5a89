#include "internal/base/regex.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "internal/base/text.h"

namespace quarn::base {

// One compiled pattern and a few lazily made replicas of it. RE2 is safe to
// share between threads, but every search takes a lock on the program's DFA
// cache, so many threads matching one pattern contend on it; each thread
// matches on the replica of its slot instead. Replicas are exact copies
// (same pattern, same options), so results never differ.
struct Regex::Compiled {
  static constexpr unsigned kReplicas = 8;

  std::string pattern;
  RE2::Options options;
  std::unique_ptr<RE2> re;
  mutable std::array<std::atomic<RE2*>, kReplicas> replicas{};

  ~Compiled() {
    for (auto& r : replicas) delete r.load();
  }

  const RE2& forThisThread() const {
    static std::atomic<unsigned> nextSlot{0};
    thread_local const unsigned slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % (kReplicas + 1);
    if (slot == kReplicas) return *re;
    RE2* r = replicas[slot].load(std::memory_order_acquire);
    if (r != nullptr) return *r;
    auto fresh = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (replicas[slot].compare_exchange_strong(r, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    return *r;  // another thread of this slot won the race
  }
};

namespace {

// A detector asks many patterns in a row whether they match one text; with
// invalid bytes each call would replace them again. The last text replaced
// for such a call on this thread is kept with its copy and reused when the
// next text is byte-equal (a comparison costs far less than a replacement).
// Only texts up to the largest input a gated detector reads are kept, so the
// memory held per thread stays bounded. The view returned is valid until the
// next call on this thread.
constexpr size_t kMaxKeptForMatch = 64 << 10;
struct ReplacedForMatch {
  std::string original;
  std::string replaced;
};
thread_local ReplacedForMatch t_replacedForMatch;

std::string_view replacedForMatch(std::string_view original) {
  ReplacedForMatch& kept = t_replacedForMatch;
  if (std::string_view(kept.original) != original) {
    kept.original.assign(original);
    kept.replaced = SanitizeUTF8(original);
  }
  return kept.replaced;
}

// The text as the engine sees it: the original when valid UTF-8, otherwise a
// copy with every invalid byte replaced by U+FFFD, plus the map back. A
// caller that only asks whether there is a match needs no map: a long text
// of invalid bytes would fill it with one entry per byte.
class Subject {
 public:
  // noOffsets: no map back; keptForMatch: neither, and the copy may be the
  // one kept on this thread (see replacedForMatch), for a caller that
  // matches nothing else while it holds the subject.
  enum Offsets { withOffsets, noOffsets, keptForMatch };
  explicit Subject(std::string_view original, Offsets offsets = withOffsets) : original_(original) {
    if (IsValidUTF8(original)) {
      text_ = original;
      return;
    }
    if (offsets == keptForMatch && original.size() <= kMaxKeptForMatch) {
      text_ = replacedForMatch(original);
      return;
    }
    storage_ = SanitizeUTF8(original, offsets == withOffsets ? &replaced_ : nullptr);  // positions in the copy
    text_ = storage_;
  }

  std::string_view text() const { return text_; }

  // Offset in the engine's text to offset in the original.
  size_t toOriginal(size_t pos) const {
    if (replaced_.empty()) return pos;
    // Each replacement before pos grew the text by two bytes.
    size_t k = static_cast<size_t>(std::lower_bound(replaced_.begin(), replaced_.end(), pos) - replaced_.begin());
    return pos - 2 * k;
  }

 private:
  std::string_view original_;
  std::string_view text_;
  std::string storage_;
  std::vector<size_t> replaced_;
};

size_t runeWidthAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 1;
  DecodedRune d = DecodeRune(s, pos);
  return d.size > 0 ? static_cast<size_t>(d.size) : 1;
}

}  // namespace

// One pass of RE2's set matcher over the text. Should that matcher give up
// (its DFA over the memory budget), each pattern is matched on its own, so
// the answer never depends on it. Like a Regex, the set has a few lazily
// built replicas, one per slot of threads: RE2 locks a set's DFA cache on
// every search, so threads sharing one set contend on that lock.
struct RegexSet::Compiled {
  static constexpr unsigned kReplicas = 8;  // as many as a Regex has

  std::unique_ptr<RE2::Set> set;
  std::vector<Regex> each;
  std::vector<std::string> patterns;
  RE2::Options options;
  mutable std::array<std::atomic<RE2::Set*>, kReplicas> replicas{};

  ~Compiled() {
    for (auto& r : replicas) delete r.load();
  }

  static std::unique_ptr<RE2::Set> build(const std::vector<std::string>& patterns, const RE2::Options& options) {
    auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (const std::string& p : patterns)
      if (set->Add(re2::StringPiece(p.data(), p.size()), nullptr) < 0) return nullptr;
    if (!set->Compile()) return nullptr;
    return set;
  }

  const RE2::Set& forThisThread() const {
    static std::atomic<unsigned> nextSlot{0};
    thread_local const unsigned slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % (kReplicas + 1);
    if (slot == kReplicas) return *set;
    RE2::Set* r = replicas[slot].load(std::memory_order_acquire);
    if (r != nullptr) return *r;
    // The same patterns compiled the same way; should that fail now (out of
    // memory), the shared set serves this slot.
    std::unique_ptr<RE2::Set> fresh = build(patterns, options);
    if (!fresh) return *set;
    if (replicas[slot].compare_exchange_strong(r, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    return *r;  // another thread of this slot won the race
  }
};

RegexSet::RegexSet() = default;
RegexSet::RegexSet(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}

Result<RegexSet> RegexSet::Compile(const std::vector<std::string_view>& patterns) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(64 << 20);
  auto c = std::make_shared<Compiled>();
  c->options = opts;
  c->set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  for (std::string_view p : patterns) {
    auto re = Regex::Compile(p);
    if (!re.ok()) return re.error();
    std::string err;
    if (c->set->Add(re2::StringPiece(p.data(), p.size()), &err) < 0) {
      return Error("error parsing regexp: " + err + ": `" + std::string(p) + "`");
    }
    c->each.push_back(std::move(re).value());
    c->patterns.emplace_back(p);
  }
  if (!c->set->Compile()) return Error("regexp set: compile failed");
  return RegexSet(std::shared_ptr<const Compiled>(std::move(c)));
}

size_t RegexSet::size() const { return c_ ? c_->each.size() : 0; }

template <class Hit>
void RegexSet::forEachMatching(std::string_view text, Hit&& hit) const {
  if (!c_ || c_->each.empty()) return;
  Subject s(text, Subject::noOffsets);
  std::string_view t = s.text();
  const re2::StringPiece sp(t.data(), t.size());
  const RE2::Set& set = c_->forThisThread();
  RE2::Set::ErrorInfo info{};
  // Most texts match nothing: a first pass without the list of matches
  // allocates nothing.
  if (!set.Match(sp, nullptr, &info) && info.kind == RE2::Set::kNoError) return;
  // The list of one thread is kept between calls, so a match allocates only
  // inside RE2.
  thread_local std::vector<int> hits;
  hits.clear();
  info = {};
  if (set.Match(sp, &hits, &info)) {
    std::sort(hits.begin(), hits.end());
    for (int h : hits) hit(static_cast<size_t>(h));
    return;
  }
  if (info.kind == RE2::Set::kNoError) return;
  for (size_t i = 0; i < c_->each.size(); ++i)
    if (c_->each[i].Match(text)) hit(i);
}

std::vector<size_t> RegexSet::Matching(std::string_view text) const {
  std::vector<size_t> out;
  forEachMatching(text, [&](size_t i) { out.push_back(i); });
  return out;
}

uint64_t RegexSet::MatchingMask(std::string_view text) const {
  uint64_t mask = 0;
  forEachMatching(text, [&](size_t i) {
    if (i < 64) mask |= uint64_t{1} << i;
  });
  return mask;
}

Regex::Regex() = default;
Regex::Regex(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}

Result<Regex> Regex::Compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(64 << 20);
  auto c = std::make_shared<Compiled>();
  c->pattern = std::string(pattern);
  c->options = opts;
  c->re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!c->re->ok()) {
    return Error("error parsing regexp: " + c->re->error() + ": `" + std::string(pattern) + "`");
  }
  return Regex(std::shared_ptr<const Compiled>(std::move(c)));
}

const std::string& Regex::pattern() const {
  static const std::string empty;
  return c_ ? c_->pattern : empty;
}

int Regex::NumGroups() const { return c_ ? c_->re->NumberOfCapturingGroups() : 0; }

bool Regex::Match(std::string_view text) const {
  if (!c_) return false;
  Subject s(text, Subject::keptForMatch);
  auto t = s.text();
  return RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), c_->forThisThread());
}

template <class Visit>
void Regex::forEachMatch(std::string_view text, int n, int groups, Visit&& visit) const {
  if (!c_ || n == 0) return;
  Subject s(text);
  std::string_view t = s.text();
  re2::StringPiece sp(t.data(), t.size());
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups) + 1);
  const RE2& re = c_->forThisThread();
  size_t pos = 0;
  long prevEnd = -1;
  int found = 0;
  while (pos <= t.size() && (n < 0 || found < n)) {
    if (!re.Match(sp, pos, t.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) break;
    size_t b = static_cast<size_t>(m[0].data() - t.data());
    size_t e = b + m[0].size();
    bool accept = true;
    if (e == b && static_cast<long>(b) == prevEnd) accept = false;
    if (e == pos) {
      pos += runeWidthAt(t, pos);
    } else {
      pos = e;
    }
    prevEnd = static_cast<long>(e);
    if (accept) {
      std::vector<Span> spans(m.size());
      for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].data() == nullptr) continue;
        size_t gb = static_cast<size_t>(m[i].data() - t.data());
        spans[i] = {s.toOriginal(gb), s.toOriginal(gb + m[i].size()), true};
      }
      ++found;
      if (!visit(std::move(spans))) break;
    }
  }
}

std::optional<std::vector<Regex::Span>> Regex::FindSubmatchIndex(std::string_view text) const {
  std::optional<std::vector<Span>> out;
  forEachMatch(text, 1, NumGroups(), [&](std::vector<Span> spans) {
    out = std::move(spans);
    return false;
  });
  return out;
}

std::optional<std::vector<std::string>> Regex::FindSubmatch(std::string_view text) const {
  auto idx = FindSubmatchIndex(text);
  if (!idx) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(idx->size());
  for (const Span& sp : *idx) out.emplace_back(sp.matched ? text.substr(sp.begin, sp.end - sp.begin) : "");
  return out;
}

std::optional<std::string> Regex::Find(std::string_view text) const {
  std::optional<std::string> out;
  forEachMatch(text, 1, 0, [&](std::vector<Span> spans) {
    out = std::string(text.substr(spans[0].begin, spans[0].end - spans[0].begin));
    return false;
  });
  return out;
}

std::vector<std::vector<Regex::Span>> Regex::FindAllSubmatchIndex(std::string_view text, int n) const {
  std::vector<std::vector<Span>> out;
  forEachMatch(text, n, NumGroups(), [&](std::vector<Span> spans) {
    out.push_back(std::move(spans));
    return true;
  });
  return out;
}

std::vector<std::vector<std::string>> Regex::FindAllSubmatch(std::string_view text, int n) const {
  std::vector<std::vector<std::string>> out;
  forEachMatch(text, n, NumGroups(), [&](std::vector<Span> spans) {
    std::vector<std::string> g;
    g.reserve(spans.size());
    for (const Span& sp : spans) g.emplace_back(sp.matched ? text.substr(sp.begin, sp.end - sp.begin) : "");
    out.push_back(std::move(g));
    return true;
  });
  return out;
}

std::vector<std::string> Regex::FindAll(std::string_view text, int n) const {
  std::vector<std::string> out;
  forEachMatch(text, n, 0, [&](std::vector<Span> spans) {
    out.emplace_back(text.substr(spans[0].begin, spans[0].end - spans[0].begin));
    return true;
  });
  return out;
}

std::vector<Regex::Span> Regex::FindAllIndex(std::string_view text, int n) const {
  std::vector<Span> out;
  forEachMatch(text, n, 0, [&](std::vector<Span> spans) {
    out.push_back(spans[0]);
    return true;
  });
  return out;
}

namespace {

// Replacement loop shared by the ReplaceAll variants: text between matches is
// copied from the original; an empty match right after a match is not replaced.
template <class Repl>
std::string replaceLoop(const RE2& re, std::string_view text, int groups, Repl&& repl) {
  Subject s(text);
  std::string_view t = s.text();
  re2::StringPiece sp(t.data(), t.size());
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups) + 1);
  std::string out;
  size_t lastEnd = 0;  // engine offsets
  size_t searchPos = 0;
  bool any = false;
  while (searchPos <= t.size()) {
    if (!re.Match(sp, searchPos, t.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) break;
    if (!any) {
      out.reserve(text.size());
      any = true;
    }
    size_t b = static_cast<size_t>(m[0].data() - t.data());
    size_t e = b + m[0].size();
    out.append(text.substr(s.toOriginal(lastEnd), s.toOriginal(b) - s.toOriginal(lastEnd)));
    if (e > lastEnd || b == 0) {
      std::vector<Regex::Span> spans(m.size());
      for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].data() == nullptr) continue;
        size_t gb = static_cast<size_t>(m[i].data() - t.data());
        spans[i] = {s.toOriginal(gb), s.toOriginal(gb + m[i].size()), true};
      }
      repl(out, spans);
    }
    lastEnd = e;
    size_t width = runeWidthAt(t, searchPos);
    if (searchPos + width > e) {
      searchPos += width;
    } else if (searchPos + 1 > e) {
      searchPos++;
    } else {
      searchPos = e;
    }
  }
  if (!any) return std::string(text);
  out.append(text.substr(s.toOriginal(lastEnd)));
  return out;
}

}  // namespace

std::string Regex::ReplaceAllFunc(std::string_view text,
                                  const std::function<std::string(std::string_view)>& f) const {
  if (!c_) return std::string(text);
  return replaceLoop(c_->forThisThread(), text, 0, [&](std::string& out, const std::vector<Span>& sp) {
    out += f(text.substr(sp[0].begin, sp[0].end - sp[0].begin));
  });
}

std::string Regex::ReplaceAllLiteral(std::string_view text, std::string_view repl) const {
  if (!c_) return std::string(text);
  return replaceLoop(c_->forThisThread(), text, 0, [&](std::string& out, const std::vector<Span>&) { out += repl; });
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view repl) const {
  if (!c_) return std::string(text);
  const auto& names = c_->re->NamedCapturingGroups();
  int groups = NumGroups();
  return replaceLoop(c_->forThisThread(), text, groups, [&](std::string& out, const std::vector<Span>& sp) {
    auto group = [&](int i) {
      if (i >= 0 && static_cast<size_t>(i) < sp.size() && sp[static_cast<size_t>(i)].matched)
        out.append(text.substr(sp[static_cast<size_t>(i)].begin,
                               sp[static_cast<size_t>(i)].end - sp[static_cast<size_t>(i)].begin));
    };
    auto byName = [&](std::string_view name) {
      bool digits = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) {
        if (name.size() <= 9) group(std::stoi(std::string(name)));
        return;
      }
      auto it = names.find(std::string(name));
      if (it != names.end()) group(it->second);
    };
    auto isName = [](char c) { return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    size_t i = 0;
    while (i < repl.size()) {
      char c = repl[i];
      if (c != '$' || i + 1 >= repl.size()) {
        out.push_back(c);
        ++i;
        continue;
      }
      char d = repl[i + 1];
      if (d == '$') {
        out.push_back('$');
        i += 2;
      } else if (d == '{') {
        size_t close = repl.find('}', i + 2);
        std::string_view name = close == std::string_view::npos ? std::string_view() : repl.substr(i + 2, close - i - 2);
        if (close == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), isName)) {
          out.push_back('$');
          ++i;
        } else {
          byName(name);
          i = close + 1;
        }
      } else if (isName(d)) {
        size_t j = i + 1;
        while (j < repl.size() && isName(repl[j])) ++j;
        byName(repl.substr(i + 1, j - i - 1));
        i = j;
      } else {
        out.push_back('$');
        ++i;
      }
    }
  });
}

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace quarn::base
