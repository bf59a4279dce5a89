// The analysis pipeline: policy checks, then the semantic scan of the whole
// request and of each input part, then the rule engine and the decision
// engine, the bot and hybrid boosts, block escalation and the SIEM event.
//
// Analyze never fails: an error of the rule engine allows the request and
// carries the error text (fail open). Safe to call from any number of
// threads; the scans run on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "internal/application/analyze_config.h"
#include "internal/base/context.h"
#include "internal/domain/types.h"

namespace quarn::application {

domain::AnalysisResult Analyze(const base::Context& ctx, const domain::IncomingRequest& req, const AnalyzeConfig& cfg);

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
