/*
 * Turns one parsed rule map, plus the caller's analyzer, sensitivity, geo lookup and clock, into
 * an AnalyzeConfig. Values are copied or shared out of the load result, the two stores are created
 * empty, and the optional parts (SIEM sender, SSRF blocklist) are set only when their section
 * gives something to use. The semantic preparation comes last because it works on the filled
 * config.
 */
#include "internal/application/executor_config.h"

#include "internal/adapter/blocklist/memory_store.h"
#include "internal/adapter/ratelimit/memory_store.h"

namespace quarn::application {

AnalyzeConfig ConfigFromLoadResult(const engine::LoadResult& lr, std::shared_ptr<domain::WAFAnalyzer> waf,
                                   int64_t sensitivity, std::shared_ptr<domain::GeoLookup> geoLookup,
                                   std::shared_ptr<base::Clock> clock) {
  AnalyzeConfig c;
  // Both stores run on this one clock. A null argument falls back to the system clock here, while
  // c.Clock below receives the argument as passed, null included.
  std::shared_ptr<base::Clock> storeClock = clock ? clock : base::SystemClock();
  c.WAF = std::move(waf);
  c.BlockStore = std::make_shared<blocklist::MemoryStore>(storeClock);
  c.RateLimitStore = std::make_shared<ratelimit::MemoryStore>(storeClock);
  c.RuleMap = std::make_shared<const engine::RuleMap>(lr.RuleMap);
  c.Sensitivity = sensitivity;
  c.BlockThreshold = lr.BlockThreshold;
  c.LogThreshold = lr.LogThreshold;
  c.BlockPolicy = lr.BlockPolicy;
  c.RequestBodyLimit = lr.RequestBodyLimit;
  if (lr.SIEM && lr.SIEM->Enabled && !lr.SIEM->WebhookURL.empty()) c.SIEMSender = siem::NewWebhookSender(lr.SIEM->WebhookURL);
  c.EnableXSSSemantic = true;
  if (const auto* s = lr.SSRFBlocklist.get()) {
    // The inline list wins over the file. A file that cannot be read fully
    // gives no blocklist at all (never a partial one) and is not reported.
    std::shared_ptr<engine::SSRFBlocklist> list;
    if (!s->SSRFBlocklist.empty()) {
      list = engine::BuildSSRFBlocklistFromLines(s->SSRFBlocklist);
    } else if (!s->SSRFBlocklistPath.empty()) {
      auto [loaded, err] = engine::LoadSSRFBlocklistFromFile(s->SSRFBlocklistPath);
      if (err.ok()) list = loaded;
    }
    // SSRFConfig stays null unless a list was really built, so readers must test the pointer
    // first.
    if (list) c.SSRFConfig = std::make_shared<const engine::SSRFConfig>(engine::SSRFConfig{list});
  }
  c.Geo = lr.Geo;
  c.GeoLookup = std::move(geoLookup);
  c.L7Flood = lr.L7Flood;
  c.BotProtection = lr.BotProtection;
  c.SemanticPolicies = lr.SemanticPolicies;
  if (lr.SemanticPolicies) {
    c.SkipRuleEngineWhenSemanticClean = lr.SemanticPolicies->SkipRuleEngineWhenClean;
    c.DisableSemanticEngines = lr.SemanticPolicies->DisableSemantic;
  }
  c.PathExceptions = std::make_shared<const std::vector<engine::PathExceptionConfig>>(lr.PathExceptions);
  c.Clock = std::move(clock);
  // Keep this after the assignments above: a field set later would not be seen by the preparation.
  PrecomputeSemanticConfig(c);
  return c;
}

}  // namespace quarn::application
