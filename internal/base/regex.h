// Regular expressions with RE2 syntax and linear-time matching.
//
// Text is matched as UTF-8 by code point. A byte that is not valid UTF-8 reads
// as U+FFFD (the text is copied with substitutions only in that case; valid
// text is matched in place). \b \w \d \s are ASCII classes; (?i) folds case by
// Unicode simple folding. Offsets and returned texts always refer to the
// caller's original bytes.
//
// A Regex is compiled once and then shared read-only: copying one shares the
// compiled program, and every method is safe to call from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace re2 {
class RE2;
}

namespace quarn::base {

class Regex {
 public:
  // A match position: [begin, end) in bytes of the original text.
  struct Span {
    size_t begin = 0;
    size_t end = 0;
    bool matched = false;  // false for a group that took no part in the match
  };

  // An empty, never-matching expression; use Compile to get a real one.
  Regex();

  static Result<Regex> Compile(std::string_view pattern);

  const std::string& pattern() const;
  int NumGroups() const;

  bool Match(std::string_view text) const;

  // The leftmost match and its groups (index 0 is the whole match).
  std::optional<std::vector<Span>> FindSubmatchIndex(std::string_view text) const;
  // Texts of the leftmost match and its groups; a group that did not take part is "".
  std::optional<std::vector<std::string>> FindSubmatch(std::string_view text) const;
  std::optional<std::string> Find(std::string_view text) const;

  // Successive non-overlapping matches, at most n of them (n < 0: all). An
  // empty match right after the previous match is skipped.
  std::vector<std::vector<Span>> FindAllSubmatchIndex(std::string_view text, int n = -1) const;
  std::vector<std::vector<std::string>> FindAllSubmatch(std::string_view text, int n = -1) const;
  std::vector<std::string> FindAll(std::string_view text, int n = -1) const;
  std::vector<Span> FindAllIndex(std::string_view text, int n = -1) const;

  // Every match replaced by f(match text); the text between matches is kept.
  std::string ReplaceAllFunc(std::string_view text, const std::function<std::string(std::string_view)>& f) const;
  // Every match replaced by repl taken literally.
  std::string ReplaceAllLiteral(std::string_view text, std::string_view repl) const;
  // Every match replaced by repl, where $1, ${1}, $name and ${name} stand for
  // groups and $$ for a dollar sign.
  std::string ReplaceAll(std::string_view text, std::string_view repl) const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> c);
  template <class Visit>
  void forEachMatch(std::string_view text, int n, int groups, Visit&& visit) const;

  std::shared_ptr<const Compiled> c_;
};

// Several patterns matched against one text in a single pass: which of them
// match somewhere in it. Same syntax and text rules as Regex; the answer is
// exactly what Regex::Match of each pattern would say. Shared read-only like
// a Regex.
class RegexSet {
 public:
  // An empty set; nothing matches.
  RegexSet();

  // The patterns in order; the first that does not compile fails the set.
  static Result<RegexSet> Compile(const std::vector<std::string_view>& patterns);

  size_t size() const;

  // The positions (in Compile order, ascending) of the patterns that match.
  std::vector<size_t> Matching(std::string_view text) const;
  // The same answer as bits (bit i: pattern i matches) for the first 64
  // patterns; allocates nothing when no pattern matches.
  uint64_t MatchingMask(std::string_view text) const;

 private:
  struct Compiled;
  explicit RegexSet(std::shared_ptr<const Compiled> c);
  template <class Hit>
  void forEachMatching(std::string_view text, Hit&& hit) const;

  std::shared_ptr<const Compiled> c_;
};

// Escapes every regular-expression metacharacter of s so that it matches literally.
std::string QuoteMeta(std::string_view s);

}  // namespace quarn::base
