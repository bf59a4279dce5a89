// Per-path deviations from an application's policy (`path_exceptions`), the
// matching of a request URI against them, and the request-method filter of
// login protection and field rules.
//
// The list is decoded, prepared and sorted once by the rule-map parser and is
// only read afterwards: exact entries first, then all others, each group
// longest path first, ties in document order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/regex.h"
#include "internal/base/result.h"
#include "internal/engine/rulemap/category.h"
#include "internal/engine/rulemap/semantic_policies.h"

namespace quarn::engine {

struct PathRuleOverride {
  std::optional<int64_t> BlockThreshold;
  std::optional<int64_t> LogThreshold;
  CategoryConfig Categories;
};

struct PathIPRules {
  std::string Mode;  // "allowlist" or "blocklist"; other values do nothing
  std::vector<std::string> IPs;
};

struct PathLoginProtection {
  bool Enabled = false;
  int64_t MaxAttempts = 0;
  int64_t WindowSec = 0;
  int64_t LockoutSec = 0;
  bool ByIP = false;
  bool ByUserAgent = false;
  std::string IdentifierField;
  std::vector<std::string> Methods;
};

struct PathFieldRule {
  std::string Field;
  std::string Source;
  std::string Action;
  std::string AESKey;  // key material: never logged
  std::vector<std::string> Methods;
};

struct ResponseFieldRule {
  std::string Field;
  std::string Action;
  std::string AESKey;  // key material: never logged
};

struct PathExceptionConfig {
  bool Disabled = false;
  std::string Path;
  std::string Match;  // "exact", "regex"; anything else matches as a prefix
  bool DisableSemantic = false;
  bool DisableRuleBased = false;
  std::string Comment;
  std::shared_ptr<PathSemanticOverride> SemanticOverride;
  std::shared_ptr<PathRuleOverride> RuleOverride;
  std::shared_ptr<PathIPRules> IPRules;
  int64_t BodySizeLimit = 0;
  std::shared_ptr<PathLoginProtection> LoginProtection;
  std::vector<PathFieldRule> FieldRules;
  std::string ResponseDecryptAES;  // key material: never logged
  std::vector<ResponseFieldRule> ResponseFieldRules;
  // Path compiled when Match is "regex" and it compiles.
  std::optional<base::Regex> compiledRegex;
  // Set once preparation has tried to compile Path, so that a pattern that
  // did not compile is not compiled again on every request.
  bool regexPrepared = false;
};

base::Error DecodeJSON(const base::Json& v, PathRuleOverride& out);
base::Error DecodeJSON(const base::Json& v, PathIPRules& out);
base::Error DecodeJSON(const base::Json& v, PathLoginProtection& out);
base::Error DecodeJSON(const base::Json& v, PathFieldRule& out);
base::Error DecodeJSON(const base::Json& v, ResponseFieldRule& out);
base::Error DecodeJSON(const base::Json& v, PathExceptionConfig& out);

// Decodes the section (an array; null gives none), prepares every entry and
// sorts the list into match order. Any malformed entry fails the section.
base::Result<std::vector<PathExceptionConfig>> decodePathExceptions(const base::Json& v);

// Empty Match read as "prefix", regex compiled.
void preparePathException(PathExceptionConfig& e);
// Stable sort into match order.
void sortPathExceptions(std::vector<PathExceptionConfig>& list);

// The cleaned absolute path of a request URI (origin form or absolute form).
std::string extractAndCleanPath(std::string_view uri);
bool matchesPathException(std::string_view cleanPath, const PathExceptionConfig& e);

// The first enabled entry matching the URI, or nullptr.
const PathExceptionConfig* MatchPathException(std::string_view uri, const std::vector<PathExceptionConfig>& list);
// The same among the entries that have at least one field rule.
const PathExceptionConfig* MatchPathExceptionWithFieldRules(std::string_view uri,
                                                            const std::vector<PathExceptionConfig>& list);

// An empty list admits every method; otherwise some entry, trimmed and
// upper-cased, must equal the method trimmed and upper-cased.
bool MethodAllowed(const std::vector<std::string>& methods, std::string_view method);

}  // namespace quarn::engine
