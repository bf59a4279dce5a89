// Internals of the command-injection detector, shared by its files and tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/regex.h"
#include "internal/base/result.h"

#include "internal/engine/scoring/scoring.h"

namespace quarn::engine::cmd {

// One row of the fallback pattern table: a compiled pattern beside its
// constant signal, confidence and weight.
struct FallbackRow {
  base::Regex pattern;
  std::string_view signal;
  double confidence;
  double weight;
  // The line-break row ("newline_injection"): a line feed that a caller put
  // between two texts is not a line break for it.
  bool lineBreak = false;
};

struct CMDTables {
  base::Regex gate;                                    // cmdGatePattern
  // The gate without its first alternative (the metacharacter class): the
  // tool names. The gate matches where that class has a byte or this matches.
  base::Regex gateTools;
  std::unordered_set<std::string_view> dangerous;      // cmdDangerousCommands
  size_t longestDangerous = 0;                         // length of the longest of them
  // By the first two letters of a dangerous name (every one starts with two
  // letters a-z), the set of the lengths of the names starting with them,
  // one bit per length: a word that misses there is none of them.
  std::array<uint16_t, 26 * 26> lengthsByFirstTwo{};
  // The names themselves by the same key: a word that passes the lengths is
  // compared with the few names of its key instead of being hashed.
  std::array<std::vector<std::string_view>, 26 * 26> dangerousByFirstTwo;
  // The same first two letters as raw bytes in either case, one bit per
  // pair of bytes (first | second << 8): a word is ruled out by one load.
  std::array<uint64_t, 65536 / 64> firstTwoBytes{};
  std::vector<FallbackRow> fallback;                   // cmdFallbackPatterns, in row order
  // The same rows as one set: one pass over the text says which rows match,
  // instead of one search per row. Same verdicts.
  base::RegexSet fallbackSet;
  base::Error error;                                   // first pattern that did not compile
};

// The process-wide tables, built on first use; see InitCMDTables.
const CMDTables& cmdTables();

// The gate's answer where it is plain without a search: true when the text
// holds a metacharacter of its first alternative, false when it holds
// neither one nor any tool name of the others; else none.
std::optional<bool> cmdGateQuick(std::string_view text);

// Whether the text holds a byte of the gate's first alternative.
bool cmdGateByteIn(std::string_view text);

// The index into lengthsByFirstTwo of a word starting with a and b, or -1
// when either is not a letter a-z.
inline constexpr int firstTwoKey(char a, char b) {
  if (a < 'a' || a > 'z' || b < 'a' || b > 'z') return -1;
  return (a - 'a') * 26 + (b - 'a');
}

inline constexpr size_t kCMDMaxInput = 65536;
inline constexpr size_t kCMDWalkCap = 16;
inline constexpr size_t kCMDFallbackCap = 16;

// Plain substring tests on the lower-cased argument text of a simple command
// whose command name is `name`.
// False only when the syntax walk cannot raise any signal on this text, so
// the parse can be skipped with the same verdict: every walk signal needs a
// command named in `dangerous` or a redirection. A command name is the tail
// (after the last "/") of a word's first literal, lower-cased, so it stands
// in the lower-cased text as a whole run of [a-z0-9_.-] between other
// characters, and not right before "=" (an assignment); a redirection needs
// "<" or ">".
bool mayHoldShellEvidence(const CMDTables& t, std::string_view text);

// Parses the text as Bash and walks the tree (at most 16 records); a text the
// parser rejects adds nothing.
void collectShellWalkEvidence(const CMDTables& t, std::string_view text, const std::string& location,
                              std::vector<SemanticEvidence>& out);

// No joining line feed in the text.
inline constexpr size_t kNoJoinAt = static_cast<size_t>(-1);

// AnalyzeCMDSemantic of a text that joins two texts with a line feed of the
// caller's at offset `joinAt` of `input` (the whole request: URI, line feed,
// body). That line feed is no line break of the request: the
// "newline_injection" row does not count a match whose line break it is. A
// newline finding must come from a line break the request itself holds.
// Everything else (the gate, the syntax walk, every other row) reads the
// text as it is.
CMDSemanticResult analyzeCMDSemanticJoined(std::string_view input, std::string_view method, std::string_view route,
                                           std::string_view location, const CMDSemanticPolicy* policy,
                                           size_t joinAt);

// AnalyzeCMDSemantic (joinAt kNoJoinAt) or analyzeCMDSemanticJoined as the
// semantic scan calls them. `gate.matched`, when set, is the answer of
// CMDTables::gateTools on `input` (not of the whole gate: the detector adds
// the metacharacter class itself); see ScanGate.
// `rows`, when set, is what CMDTables::fallbackSet.MatchingMask says of
// `input` (bit i: row i), matched by the caller in a pass of its own; it is
// read only for an input without white space at either end, where the rows
// would be matched on that same text.
CMDSemanticResult scanCMDSemantic(std::string_view input, std::string_view method, std::string_view route,
                                  std::string_view location, const CMDSemanticPolicy* policy, size_t joinAt,
                                  ScanGate gate, std::optional<uint64_t> rows = std::nullopt);

bool isReverseShellArgs(std::string_view name, std::string_view args);
bool isEncodedExecArgs(std::string_view name, std::string_view args);

}  // namespace quarn::engine::cmd
