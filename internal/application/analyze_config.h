// Everything one protected application needs for Analyze. Built once per
// executor from a parsed rule map and only read afterwards: every section is
// an immutable shared record. Analyze reads it in place, so threads sharing
// one configuration touch no common reference count. The stores, the rule
// engine, the lookup and the sender are shared objects that guard themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/domain/types.h"
#include "internal/engine/bot/bot_protection.h"
#include "internal/engine/rulemap/rulemap.h"
#include "internal/engine/scan/scan.h"
#include "internal/engine/ssrf/blocklist.h"
#include "internal/siem/siem.h"

namespace quarn::application {

struct AnalyzeConfig {
  std::shared_ptr<domain::WAFAnalyzer> WAF;  // required once a request reaches the rule stage
  std::shared_ptr<domain::BlockStore> BlockStore;
  std::shared_ptr<domain::RateLimitStore> RateLimitStore;
  std::shared_ptr<const engine::RuleMap> RuleMap;  // absent: empty
  int64_t Sensitivity = 0;                          // 1 safe, 2 balanced, 3 aggressive
  int64_t BlockThreshold = 0;                       // 150 when 0 or less
  int64_t LogThreshold = 0;                         // 80 when 0 or less
  std::shared_ptr<const engine::BlockPolicyConfig> BlockPolicy;
  int64_t RequestBodyLimit = 0;  // bytes; 0 or less: no limit
  std::shared_ptr<siem::Sender> SIEMSender;
  bool EnableXSSSemantic = false;
  std::shared_ptr<const engine::SSRFConfig> SSRFConfig;
  std::shared_ptr<const engine::GeoConfig> Geo;
  std::shared_ptr<domain::GeoLookup> GeoLookup;
  std::shared_ptr<const engine::L7FloodConfig> L7Flood;
  std::shared_ptr<const engine::BotProtectionConfig> BotProtection;
  std::string ProjectID;
  std::shared_ptr<const engine::SemanticPoliciesConfig> SemanticPolicies;
  bool SkipRuleEngineWhenSemanticClean = false;
  bool DisableSemanticEngines = false;
  std::shared_ptr<const std::vector<engine::PathExceptionConfig>> PathExceptions;  // in match order
  std::shared_ptr<const engine::SemanticConfig> cachedSemanticConfig;
  // The same for header parts: the request-forgery base score 0. Both are set
  // together by PrecomputeSemanticConfig.
  std::shared_ptr<const engine::SemanticConfig> cachedHeaderSemanticConfig;
  // The clock of the instants Analyze writes (block windows); the process clock when absent.
  std::shared_ptr<base::Clock> Clock;
};

// The scan settings of the configuration, as PrecomputeSemanticConfig caches them.
engine::SemanticConfig buildSemanticConfig(const AnalyzeConfig& cfg);

// The scan settings of header parts: `sc` without the request-forgery family.
engine::SemanticConfig headerSemanticConfig(const engine::SemanticConfig& sc);

// Stores a ready SemanticConfig in the configuration, and the one of header
// parts (a snapshot: later changes of the configuration do not reach them).
void PrecomputeSemanticConfig(AnalyzeConfig& cfg);

}  // namespace quarn::application
