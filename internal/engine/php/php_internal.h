// Building blocks of the PHP detector, exposed for its own tests only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/regex.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine::phpdetail {

// Token kinds; the numbers are part of the token model.
enum phpTokenType : int {
  phpTokenOpenTag = 0,
  phpTokenShortTag = 1,
  phpTokenCloseTag = 2,
  phpTokenIdent = 3,
  phpTokenVariable = 4,
  phpTokenVarVar = 5,
  phpTokenString = 6,
  phpTokenBacktick = 7,
  phpTokenNumber = 8,
  phpTokenLParen = 9,
  phpTokenRParen = 10,
  phpTokenLBrace = 11,
  phpTokenRBrace = 12,
  phpTokenLBracket = 13,
  phpTokenRBracket = 14,
  phpTokenSemicolon = 15,
  phpTokenComma = 16,
  phpTokenDot = 17,
  phpTokenArrow = 18,
  phpTokenDoubleArrow = 19,
  phpTokenDoubleColon = 20,
  phpTokenOperator = 21,
  phpTokenOther = 22,
};

struct phpToken {
  phpTokenType Type = phpTokenOther;
  std::string Value;
  friend bool operator==(const phpToken& a, const phpToken& b) { return a.Type == b.Type && a.Value == b.Value; }
};

inline constexpr size_t kPHPMaxInput = 65536;
inline constexpr size_t kPHPMaxTokens = 512;
inline constexpr size_t kPHPMaxEvidence = 20;

struct phpNormalizeFacts {
  int URLDecodePasses = 0;
  bool HadNullBytes = false;
  bool HadHexEscape = false;
  bool HadChrChain = false;
  bool HadOctalEscape = false;
  bool HadUnicodeEscape = false;
};

// A signal with a fixed confidence and weight.
struct phpFixedSignal {
  const char* signal;
  int confidence;
  double weight;
};

inline SemanticEvidence phpRecord(const phpFixedSignal& f, const std::string& location, std::string context) {
  return SemanticEvidence{f.signal, static_cast<double>(f.confidence), f.weight, location, std::move(context)};
}

struct phpFuncClass {
  std::string signal;
  double weight = 0;
  int confidence = 0;
};

// Process-wide tables and patterns, complete after InitPHPTables.
struct PHPTables {
  // Gate.
  base::Regex gate;
  // Decoding.
  base::Regex chrChain, octalEscape, unicodeEscape, chrArg, base64Arg;
  // Vocabulary.
  std::unordered_map<std::string, phpFuncClass> funcClasses;
  std::unordered_set<std::string> includeKeywords;
  std::unordered_set<std::string> superglobals;
  // Keys of funcClasses and includeKeywords (the names split identifiers are
  // joined into), and every non-empty prefix of them.
  std::unordered_set<std::string> joinableNames;
  std::unordered_set<std::string> joinablePrefixes;
  // Serialisation.
  base::Regex serObject, serArray, serMagic, serTwoObjects, serClassName;
  // Templates.
  base::Regex tplPayload, tplExpression, tplBlock, tplBladePHP, tplBladeRaw, tplSmartyPHP, tplSmartyLiteral;
  // Fallback.
  base::Regex fbScriptTag, fbPregReplaceEval, fbConcat, fbComplexVar, fbPhar, fbDataWrapper, fbExpect, fbFilterChain,
      fbInputWrapper;
  // Read-only built-in policy (identical to a freshly made one).
  SemanticPolicy builtinPolicy;
};

// The built tables (builds them on first use).
const PHPTables& phpTables();

// Normalisation and decoders.
std::pair<std::string, phpNormalizeFacts> phpNormalize(std::string_view text);
// Whether phpNormalize returns a text of at most kPHPMaxInput bytes as it
// is: it holds no NUL, "%" or backslash, the bytes every decoding step starts at.
bool phpNormalizeKeeps(std::string_view text);
std::string urlDecodePHP(std::string_view text);
std::string phpDecodeHex(std::string_view text);
std::string phpDecodeOctal(std::string_view text);
std::string phpDecodeUnicode(std::string_view match);
std::string phpDecodeBase64Content(std::string_view text);
std::string phpResolveChrChain(std::string_view text);
std::string phpAssembleConcatString(std::string_view text);

// Tokenizer.
std::vector<phpToken> tokenizePHP(std::string_view text);
// Reads a heredoc or nowdoc starting at the "<<<" at pos; moves pos past what
// it read. Returns false when no label follows (no token then).
bool tokenizeHeredoc(std::string_view text, size_t& pos, phpTokenType& type, std::string& value);
std::vector<phpToken> mergeAdjacentIdents(std::vector<phpToken> tokens);

// Token evidence.
std::vector<SemanticEvidence> collectPHPTokenEvidence(const std::vector<phpToken>& tokens, std::string_view text,
                                                      const std::string& location, std::string_view raw);
bool hasObfuscationArg(const std::vector<phpToken>& tokens, size_t start);
bool functionCallIsProseReference(const std::vector<phpToken>& tokens, size_t i);
std::string findDangerousCallbackArg(const std::vector<phpToken>& tokens, size_t start);
std::string truncCtx(std::string_view text);

// truncCtx of a text, made on first use: most calls record nothing.
class phpLazyContext {
 public:
  explicit phpLazyContext(std::string_view text) : text_(text) {}
  const std::string& get() {
    if (!made_) {
      ctx_ = truncCtx(text_);
      made_ = true;
    }
    return ctx_;
  }

 private:
  std::string_view text_;
  std::string ctx_;
  bool made_ = false;
};

// Structural evidence.
std::vector<SemanticEvidence> collectPHPSerializationEvidence(std::string_view normalized, const std::string& location,
                                                              std::string_view raw);
std::vector<SemanticEvidence> collectPHPTemplateEvidence(std::string_view normalized, const std::string& location,
                                                         std::string_view raw);
std::vector<SemanticEvidence> collectPHPRegexFallback(std::string_view normalized, const std::string& location,
                                                      std::string_view raw);
bool phpTemplateHasDangerousExpr(std::string_view text);

// Policy resolution.
std::pair<double, double> resolvePHPThresholds(const std::map<std::string, SemanticThresholds>& methodThresholds,
                                               const std::map<std::string, SemanticThresholds>& routeThresholds,
                                               const std::map<std::string, double>& methodRisk,
                                               std::string_view method, std::string_view route, double block,
                                               double soft);
double resolvePHPRiskMultiplier(const std::map<std::string, SemanticThresholds>& methodThresholds,
                                const std::map<std::string, SemanticThresholds>& routeThresholds,
                                const std::map<std::string, double>& methodRisk, std::string_view method);

// AnalyzePHPSemantic as the semantic scan calls it, with its gate's answer
// on `input` (at most kPHPMaxInput bytes); see ScanGate.
PHPSemanticResult scanPHPSemantic(std::string_view input, std::string_view method, std::string_view route,
                                  std::string_view location, const PHPSemanticPolicy* policy, ScanGate gate);

}  // namespace quarn::engine::phpdetail
