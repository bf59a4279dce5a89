/*
 * Turns rule-map text from a bundle into new executors and applies unblock entries to existing
 * ones. The two builders parse first and return the error before creating anything, then fill in a
 * fresh localExecutor and prepare its scan settings last. The global path starts from a full copy
 * and so shares the stores, while the per-application path starts empty and picks what to inherit.
 * Unblocking is the exception to copying: it changes the stores that the executors point to.
 */
#include "internal/agent/bundle/executors.h"

#include "internal/adapter/blocklist/memory_store.h"
#include "internal/adapter/ratelimit/memory_store.h"
#include "internal/application/analyze_config.h"
#include "internal/base/log.h"
#include "internal/engine/rulemap/rulemap.h"
#include "internal/siem/sender.h"

namespace quarn::agent::bundle {

std::shared_ptr<const localExecutor> withProjectID(const localExecutor& ex, const std::string& projectID) {
  auto next = std::make_shared<localExecutor>(ex);
  next->cfg.ProjectID = projectID;
  return next;
}

base::Result<std::shared_ptr<const localExecutor>> applyGlobalRuleMap(const localExecutor& current,
                                                                      std::string_view rulesJSON) {
  auto lr = engine::parseRuleMapJSON(rulesJSON);
  if (!lr.ok()) return lr.error();
  auto next = std::make_shared<localExecutor>(current);
  application::AnalyzeConfig& c = next->cfg;
  // The parsed map gets an owner of its own, because lr ends with this call while requests may
  // hold the executor for longer.
  c.RuleMap = std::make_shared<const engine::RuleMap>(lr->RuleMap);
  c.BlockThreshold = lr->BlockThreshold;
  c.LogThreshold = lr->LogThreshold;
  next->Challenge = lr->Challenge;
  if (lr->SemanticPolicies) {
    c.SkipRuleEngineWhenSemanticClean = lr->SemanticPolicies->SkipRuleEngineWhenClean;
    c.DisableSemanticEngines = lr->SemanticPolicies->DisableSemantic;
  }
  // The copy still carries settings prepared for the old configuration, so this has to follow the
  // assignments above; otherwise a new threshold would not reach the semantic stage.
  application::PrecomputeSemanticConfig(c);
  return std::shared_ptr<const localExecutor>(std::move(next));
}

base::Result<std::shared_ptr<const localExecutor>> buildPerAppExecutor(const localExecutor& global,
                                                                       std::string_view rulesJSON,
                                                                       int64_t sensitivity) {
  auto lr = engine::parseRuleMapJSON(rulesJSON);
  if (!lr.ok()) return lr.error().wrap("load per-app rules_json");
  auto next = std::make_shared<localExecutor>();
  application::AnalyzeConfig& c = next->cfg;
  const application::AnalyzeConfig& g = global.cfg;
  c.WAF = g.WAF;
  c.GeoLookup = g.GeoLookup;
  c.SSRFConfig = g.SSRFConfig;
  c.EnableXSSSemantic = g.EnableXSSSemantic;
  c.ProjectID = g.ProjectID;
  c.Clock = g.Clock;
  c.RuleMap = std::make_shared<const engine::RuleMap>(lr->RuleMap);
  c.BlockThreshold = lr->BlockThreshold;
  c.LogThreshold = lr->LogThreshold;
  c.BlockPolicy = lr->BlockPolicy;
  c.RequestBodyLimit = lr->RequestBodyLimit;
  c.Geo = lr->Geo;
  c.L7Flood = lr->L7Flood;
  c.BotProtection = lr->BotProtection;
  c.SemanticPolicies = lr->SemanticPolicies;
  c.PathExceptions = std::make_shared<const std::vector<engine::PathExceptionConfig>>(lr->PathExceptions);
  // Only 1 and 3 are taken as given; everything else becomes 2, so 0, 7 and -1 all give 2.
  c.Sensitivity = sensitivity == 1 ? 1 : sensitivity == 3 ? 3 : 2;
  if (lr->SemanticPolicies) {
    c.SkipRuleEngineWhenSemanticClean = lr->SemanticPolicies->SkipRuleEngineWhenClean;
    c.DisableSemanticEngines = lr->SemanticPolicies->DisableSemantic;
  }
  // Both stores run on one clock, the inherited one if it is set. Being new, they start without
  // blocks or counts, and what one application collects does not affect another.
  auto clock = c.Clock ? c.Clock : base::SystemClock();
  c.BlockStore = std::make_shared<blocklist::MemoryStore>(clock);
  c.RateLimitStore = std::make_shared<ratelimit::MemoryStore>(clock);
  // The sender stays unset unless the section exists, is enabled and names a URL; the order of the
  // tests keeps a missing section from being dereferenced.
  if (lr->SIEM && lr->SIEM->Enabled && !lr->SIEM->WebhookURL.empty()) {
    c.SIEMSender = siem::NewWebhookSender(lr->SIEM->WebhookURL);
  }
  application::PrecomputeSemanticConfig(c);
  next->Challenge = lr->Challenge;
  return std::shared_ptr<const localExecutor>(std::move(next));
}

void processUnblockEntries(const std::vector<UnblockEntry>& entries,
                           const std::vector<std::shared_ptr<const localExecutor>>& executors) {
  for (const auto& e : entries) {
    for (const auto& ex : executors) {
      if (!ex) continue;
      // Only the in-memory stores are acted on.
      auto* rates = dynamic_cast<ratelimit::MemoryStore*>(ex->cfg.RateLimitStore.get());
      auto* blocks = dynamic_cast<blocklist::MemoryStore*>(ex->cfg.BlockStore.get());
      // Types are compared exactly, case included. An unknown type is passed over without an
      // error, yet it still counts in the total logged at the end.
      if (e.Type == "ratelimit") {
        if (rates) rates->Unblock(e.Scope, e.Key);
      } else if (e.Type == "blockpolicy") {
        if (blocks) blocks->ClearBlock(e.Key);
      } else if (e.Type == "login_scope") {
        if (rates) rates->ClearLoginScope(e.Scope);
      }
    }
  }
  base::Log("[waf-agent] processed " + std::to_string(entries.size()) + " unblock entries");
}

}  // namespace quarn::agent::bundle
