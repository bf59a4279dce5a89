// The request gate's steps of the pipeline: IP reputation, then the
// challenge, and the verification endpoint. The checkers belong to the
// inline proxy and refresh on their own threads until the run context ends;
// requests read them without locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/httpserver/server.h"
#include "internal/agent/proxy/route.h"
#include "internal/base/context.h"
#include "internal/engine/rulemap/policy_sections.h"

namespace quarn::agent::proxy {

class inlineProxy;

// The IP-reputation checker (with the two list files; empty: download) and
// the good-bot checker, tied to ctx, and the challenge gate.
void createGateCheckers(inlineProxy& p, const base::Context& ctx, const std::string& level1File,
                        const std::string& level2File);

// A bundle's good-bot networks replace the good-bot set (when one is usable).
void loadGoodBotRanges(inlineProxy& p, const std::vector<std::string>& cidrs);

// IP reputation, then the challenge, for a request that is not the
// verification POST. True when the gate answered (block page or challenge,
// with its decision record) and the request ends here.
bool runRequestGate(const inlineProxy& p, httpserver::Exchange& ex, const appRoute& route,
                    const engine::ChallengeConfig* cfg, const std::string& clientIP);

// The verification POST, answered with cfg (none: 404). Records nothing.
void handleChallengeVerify(const inlineProxy& p, std::shared_ptr<httpserver::Exchange> ex,
                           std::shared_ptr<const engine::ChallengeConfig> cfg, std::string clientIP);

}  // namespace quarn::agent::proxy
