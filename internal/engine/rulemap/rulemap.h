// The rule-map document: one application's policy as one JSON object.
//
// parseRuleMapJSON is its only parser. It fails only when the bytes are not a
// JSON object (`null` reads as an empty one) or when `categories` is
// malformed; every other problem degrades to defaults: a malformed section
// is absent, `null` is a section with every field zero, then defaulted.
// Top-level keys match exactly; keys inside sections match without regard to
// letter case. Every call builds new records; once handed over they are only
// read, by any number of threads. Nothing here logs (the challenge secret and
// the AES keys of path exceptions are never written anywhere).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/engine/bot/bot_protection.h"
#include "internal/engine/rulemap/category.h"
#include "internal/engine/rulemap/geo_rules.h"
#include "internal/engine/rulemap/path_exceptions.h"
#include "internal/engine/rulemap/policy_sections.h"
#include "internal/engine/rulemap/semantic_policies.h"

namespace quarn::engine {

struct RuleMeta {
  std::string Category;
  int64_t BaseScore = 0;
  int64_t Sensitivity = 0;
  double Confidence = 0;
};

// Rule-file number (a CRS rule id divided by 1000) to its row.
using RuleMap = std::map<int64_t, RuleMeta>;

struct Thresholds {
  int64_t Block = 0;
  int64_t Log = 0;
};

struct LoadResult {
  engine::RuleMap RuleMap;
  int64_t BlockThreshold = 0;
  int64_t LogThreshold = 0;
  int64_t RequestBodyLimit = 0;          // bytes; 0 when not given
  int64_t RequestBodyInMemoryLimit = 0;  // bytes; 0 when not given
  int64_t ResponseBodyLimit = 0;         // bytes; 0 when not given
  std::shared_ptr<SIEMConfig> SIEM;
  std::shared_ptr<BlockPolicyConfig> BlockPolicy;
  // One record under two names (both null, or both the same instance).
  std::shared_ptr<SSRFBlocklistConfig> FastScan;
  std::shared_ptr<SSRFBlocklistConfig> SSRFBlocklist;
  std::shared_ptr<GeoConfig> Geo;  // prepared
  std::shared_ptr<L7FloodConfig> L7Flood;
  std::shared_ptr<BotProtectionConfig> BotProtection;  // defaulted, merged, prepared
  std::shared_ptr<SemanticPoliciesConfig> SemanticPolicies;
  std::vector<PathExceptionConfig> PathExceptions;  // in match order
  std::shared_ptr<ChallengeConfig> Challenge;       // defaulted and prepared
};

// The 15 rule files that have a category: the only source of RuleMap rows.
struct RuleFileCategory {
  int64_t ruleFile;
  std::string_view category;
};
extern const std::array<RuleFileCategory, 15> ruleFileCategories;

// The document the agent runs with when no rules file is named.
extern const std::string_view builtinRuleMapJSON;

base::Result<LoadResult> parseRuleMapJSON(std::string_view data);

// Reads the whole file and parses it; a read failure is returned as it is.
base::Result<LoadResult> LoadRuleMapFromFile(const std::string& path);

// A JSON string through parseByteSize; a non-negative JSON integer as it is;
// anything else (negative, fraction, flag, object, array, null) 0.
int64_t parseByteSizeFromJSON(const base::Json& v);

// "5M", "512k", " 2 G ", "1024": upper-cased and trimmed; a trailing K, M or
// G multiplies by 2^10, 2^20 or 2^30; the number before it is a signed
// decimal integer ("+" allowed). Unreadable or not above 0 gives 0; a product
// beyond the 64-bit range saturates at its maximum.
int64_t parseByteSize(std::string_view text);

}  // namespace quarn::engine
