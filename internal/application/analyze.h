// The analysis pipeline: policy checks, then the semantic scan of the whole
// request and of each input part, then the rule engine and the decision
// engine, the bot and hybrid boosts, block escalation and the SIEM event.
//
// Analyze never fails: an error of the rule engine allows the request and
// carries the error text (fail open). Safe to call from any number of
// threads; the scans run on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "internal/application/analyze_config.h"
#include "internal/base/context.h"
#include "internal/domain/types.h"
#include "internal/engine/bot/bot_protection.h"
#include "internal/engine/rulemap/path_exceptions.h"

namespace quarn::application {

domain::AnalysisResult Analyze(const base::Context& ctx, const domain::IncomingRequest& req, const AnalyzeConfig& cfg);

// Analyze in two stages, for a caller that runs the cheap, bounded part where
// the request arrived and hands only the rule engine's run (whose cost has no
// bound) to other threads. AnalyzeRuleStage(AnalyzeFirstStage(...)) gives
// what Analyze gives for every request, side effects (stores, escalation,
// SIEM event) included; both stages must see the same req and cfg.

// What the first stage leaves for the rule stage: the policy checks' state
// and the semantic finding below the block threshold.
struct RuleStage {
  struct Gathered {
    const engine::PathExceptionConfig* pathException = nullptr;  // points into cfg.PathExceptions
    bool semanticOff = false;
    bool ruleOff = false;
    std::string blockKey;
    engine::BotVerdict bot;
  };
  struct Finding {
    int64_t score = 0;
    std::string reason;
    std::string detail;
    std::string source;
  };
  Gathered gathered;
  Finding finding;
};

// The policy checks (body limits, flood, block window, geo, bot, path IP
// rules, login protection) and the semantic scan, with every verdict they
// decide alone; a RuleStage when the verdict needs the rule engine. Never
// calls cfg.WAF; safe from any thread.
std::variant<domain::AnalysisResult, RuleStage> AnalyzeFirstStage(const domain::IncomingRequest& req,
                                                                  const AnalyzeConfig& cfg);
// The rule engine's run and the decision after it (boosts, escalation, SIEM).
domain::AnalysisResult AnalyzeRuleStage(const base::Context& ctx, const domain::IncomingRequest& req,
                                        const AnalyzeConfig& cfg, const RuleStage& stage);

// Values of the key-field names joined by one NUL byte ("remote_addr", "host",
// "user_agent", "request_id", "header:<name>"); an empty list gives RemoteAddr.
std::string blockPolicyKey(const domain::IncomingRequest& req, const std::vector<std::string>& fields);

// The client address the geo check, the path IP rules and login protection
// use: the request's RemoteAddr, which the proxy fills with the client address
// it has already resolved against its trusted proxies.
std::string clientIPForGeo(const domain::IncomingRequest& req);

struct GeoVerdict {
  bool blocked = false;
  std::string message;
};
GeoVerdict applyGeoblocking(const domain::IncomingRequest& req, const AnalyzeConfig& cfg);

}  // namespace quarn::application
