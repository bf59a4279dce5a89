// Internals of the Python-injection detector: the decoder, the tokenizer, the
// evidence phases and the start-up tables they read. Only this package and its
// tests include this header.
//
// Every function here is pure: it reads its arguments and the tables, which are
// built once (InitPythonTables) and only read afterwards, so any number of
// threads may call them at once. Nothing here fails; malformed input yields
// fewer tokens or records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/regex.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine::python_detail {

// Only this many bytes of a request are analysed.
inline constexpr size_t kPyMaxInput = 65536;
// The tokenizer stops after this many tokens.
inline constexpr size_t kPyMaxTokens = 512;

enum pyTokenType : int {
  pyTokenIdent = 0,
  pyTokenNumber = 1,
  pyTokenString = 2,
  pyTokenFString = 3,
  pyTokenLParen = 4,
  pyTokenRParen = 5,
  pyTokenLBracket = 6,
  pyTokenRBracket = 7,
  pyTokenLBrace = 8,
  pyTokenRBrace = 9,
  pyTokenColon = 10,
  pyTokenSemicolon = 11,
  pyTokenComma = 12,
  pyTokenDot = 13,
  pyTokenOperator = 14,
  pyTokenPlus = 15,
  pyTokenStar = 16,
  pyTokenPercent = 17,
  pyTokenAt = 18,
  pyTokenArrow = 19,
  pyTokenWalrus = 20,
  pyTokenPower = 21,
  pyTokenNewline = 22,
  pyTokenOther = 23,
};

struct pyToken {
  pyTokenType Type = pyTokenOther;
  std::string Value;
  friend bool operator==(const pyToken&, const pyToken&) = default;
};

struct pyNormalizeFacts {
  int URLDecodePasses = 0;
  bool HadNullBytes = false;
  bool HadHexEscape = false;
  bool HadOctalEscape = false;
  bool HadUnicodeEscape = false;
  bool HadChrChain = false;
};

// One row of a function-class table.
struct pyFuncClass {
  std::string signal;
  double weight = 0;
  int confidence = 0;
};

// Hash and equality that accept string_view keys without building a string.
struct pyKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct pyKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using pyClassTable = std::unordered_map<std::string, pyFuncClass, pyKeyHash, pyKeyEq>;
using pyNameSet = std::unordered_set<std::string, pyKeyHash, pyKeyEq>;

// A compiled pattern test that adds one constant record when it matches.
struct pyPatternRow {
  const char* signal;
  int confidence;
  double weight;
  base::Regex re;
};

// Every table and pattern of the family, built once.
struct pyTables {
  pyNameSet dangerousNames;
  base::Regex gate;
  // Decoding.
  base::Regex octalEscape;
  base::Regex unicodeEscape;
  base::Regex chrChain;
  base::Regex chrCall;
  base::Regex base64Literal;
  // Token evidence.
  pyClassTable builtinFuncs;
  pyClassTable dottedFuncs;
  pyClassTable dunderFuncs;
  pyClassTable importFuncs;
  pyNameSet proseWords;
  // Structural evidence. The pickle protocol header is a byte test, not a pattern.
  std::vector<pyPatternRow> pickle;
  base::Regex sstiPayload;
  base::Regex sstiExpression;
  base::Regex jinjaBlock;
  base::Regex makoExpression;
  base::Regex formatFieldDunder;
  std::vector<pyPatternRow> sandbox;
  base::Regex concatString;
  std::vector<pyPatternRow> fallback;
  // Match details of the mapped signals.
  std::unordered_map<std::string, std::string, pyKeyHash, pyKeyEq> matchDetails;
};

// The built tables; builds them on first use. When a built-in pattern failed
// to compile, the tables hold what was built before it (InitPythonTables
// reports the error).
const pyTables& tables();

// Normalisation and decoders.
std::pair<std::string, pyNormalizeFacts> pyNormalize(std::string_view text);
// Whether pyNormalize returns a text of at most kPyMaxInput bytes as it is:
// it holds no NUL, "%" or backslash, the bytes every decoding step starts at.
bool pyNormalizeKeeps(std::string_view text);

// AnalyzePySemantic as the semantic scan calls it, with its gate's answer on
// `input` (at most kPyMaxInput bytes); see ScanGate.
PySemanticResult scanPySemantic(std::string_view input, std::string_view method, std::string_view route,
                                std::string_view location, const PySemanticPolicy* policy, ScanGate gate);
std::string pyURLDecode(std::string_view text);
std::string pyDecodeHex(std::string_view text);
std::string pyDecodeOctal(std::string_view text);
std::string pyDecodeUnicode(std::string_view text);
std::string pyResolveChrChain(std::string_view text);
std::string pyDecodeBase64Content(std::string_view text);

// Tokenizer.
std::vector<pyToken> tokenizePython(std::string_view text);
bool isStringStart(std::string_view text, size_t pos, size_t end);
pyTokenType tokenizePyString(std::string_view text, size_t& pos, size_t end, std::string& value);
std::vector<pyToken> mergeAdjacentPyIdents(std::vector<pyToken> tokens);

// Token evidence. `ctx` is pyTruncCtx of the request text, shared by every record.
std::vector<SemanticEvidence> collectPyTokenEvidence(const std::vector<pyToken>& tokens, const std::string& location,
                                                     const std::string& ctx);
bool pyFuncIsProseReference(const std::vector<pyToken>& tokens, size_t i);
bool pyHasObfuscationArg(const std::vector<pyToken>& tokens, size_t start);
bool pyHasCompileArg(const std::vector<pyToken>& tokens, size_t start);
bool pyHasDunderStringArg(const std::vector<pyToken>& tokens, size_t start);
int pyArgCount(const std::vector<pyToken>& tokens, size_t k);
bool pyFStringHasDunderOrCall(std::string_view value);
bool pyStringHasFieldAccess(std::string_view value);
std::string pyTruncCtx(std::string_view text);

// Structural evidence on the normalised text; `ctx` as above.
void collectPyPickleEvidence(std::string_view text, const std::string& location, const std::string& ctx,
                             std::vector<SemanticEvidence>& out);
void collectPySSTIEvidence(std::string_view text, const std::string& location, const std::string& ctx,
                           std::vector<SemanticEvidence>& out);
void collectPySandboxEvidence(std::string_view text, const std::string& location, const std::string& ctx,
                              std::vector<SemanticEvidence>& out);
void collectPyRegexFallback(std::string_view text, const std::string& location, const std::string& ctx,
                            std::vector<SemanticEvidence>& out);
bool pySSTIExprHasDangerous(std::string_view text);
std::string pyAssembleConcatString(std::string_view text);

// A record with the family's integer confidence (1 to 5, never clamped).
SemanticEvidence pyEvidence(std::string signal, int confidence, double weight, const std::string& location,
                            const std::string& ctx);

// Scoring; the multiplier is the shared ResolveRiskMultiplier.
std::pair<double, double> resolvePyThresholds(const std::map<std::string, SemanticThresholds>& methodEntries,
                                              const std::map<std::string, SemanticThresholds>& routeEntries,
                                              std::string_view method, std::string_view route, double block,
                                              double soft);

}  // namespace quarn::engine::python_detail
