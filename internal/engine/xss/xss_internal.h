// Internals of the XSS detector, shared by its files and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/regex.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine {

// Process-wide tables; complete after InitXSSTables, then only read.
struct XSSTables {
  std::unordered_set<std::string_view> dangerousTags;
  std::unordered_set<std::string_view> riskyTags;
  std::unordered_set<std::string_view> urlAttributes;
  std::unordered_set<std::string_view> riskyAttributes;
  // Character reference (key, byte for byte) -> replacement.
  std::unordered_map<std::string_view, std::string_view> entityReplacer;
  base::Regex entityPattern;
  base::Regex spacedProtocolPattern;
  base::Regex pageEventPattern;
  base::Regex pageURLPattern;
  std::vector<std::string_view> jsDangerousCallList;  // in table order, for the text search
  std::vector<std::string_view> jsSinkNameList;
  std::unordered_set<std::string_view> jsDangerousCalls;
  std::unordered_set<std::string_view> jsSinkNames;
  std::unordered_set<std::string_view> jsConstructorNames;
};

// The built tables (builds them on first use).
const XSSTables& xssTables();

// ---- normalisation ----
struct XSSNormalized {
  std::string text;
  int passes = 0;             // decoding passes that changed the text, 0..3
  bool sawEntity = false;     // a character reference was seen
  bool sawNul = false;        // a NUL (or a literal "%00") was seen
  bool spacedProtocol = false;  // a protocol name was spelled with white space inside
};
XSSNormalized normalizeXSSForSemantic(std::string_view text);
// entityPattern and spacedProtocolPattern as the normalisation asks them:
// without a search when the text lacks a byte every match holds ("&" and ";";
// ":"), which no case folding of the patterns makes or removes.
bool xssEntityIn(const XSSTables& t, std::string_view text);
std::optional<std::vector<base::Regex::Span>> xssSpacedProtocolIn(const XSSTables& t, std::string_view text);
// One left-to-right pass of the 48-pair character-reference replacer.
std::string replaceXSSEntities(std::string_view text);

// ---- markup ----
std::vector<SemanticEvidence> collectXSSDOMEvidence(std::string_view text, const std::string& location);
// The same without the shortcut that skips the parse when no tag or attribute
// of the source could yield a record; for differential tests.
std::vector<SemanticEvidence> collectXSSDOMEvidenceAlwaysParsing(std::string_view text, const std::string& location);

// ---- URIs ----
// Every tab, line feed, form feed, carriage return, blank and backslash removed.
std::string removeURLBlanks(std::string_view value);
std::string compactProtocolString(std::string_view value);
std::string compactProtocolStringPreserveCase(std::string_view value);
std::string decodeDataURIBase64(std::string_view uri);
std::string xssDangerousURISignal(std::string_view value);

// ---- scripts ----
struct jsASTResult {
  bool hasDangerousCall = false;
  bool hasSink = false;
  bool hasConstructor = false;
  bool hasDynamicImport = false;
  bool hasTemplateLiteral = false;
  bool all() const { return hasDangerousCall && hasSink && hasConstructor && hasDynamicImport && hasTemplateLiteral; }
};
jsASTResult analyzeJSAST(std::string_view script);
// As analyzeJSAST, but a script is parsed only while the budget (bytes of
// trimmed script) lasts, and its size is taken from it; once spent, scripts
// take the text search. Bounds the parser's work over one markup analysis.
jsASTResult analyzeJSASTWithin(std::string_view script, size_t* parseBudget);
jsASTResult analyzeJSFragment(std::string_view script);
std::string stripParens(std::string_view text);
// An error when the runtime cannot load the JavaScript grammar.
base::Error checkJSGrammar();

// ---- styles ----
std::string cssSemanticDetail(std::string_view css);
std::string cssSemanticDetailByParser(std::string_view css);
std::string cssDangerousURLDetail(std::string_view value);
std::string compactCSSURL(std::string_view value);

}  // namespace quarn::engine
