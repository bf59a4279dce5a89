/*
 * Creates a proxy's reputation, good-bot and challenge checkers and runs them on a request.
 * Reputation comes first and can end the request with a block page or force the challenge that
 * follows. An answer is built in a buffered response, its decision record is queued, and then it
 * is sent through the exchange; after a true result the caller must not answer again. A checker
 * that is null has its step skipped.
 */
#include "internal/agent/proxy/gate_steps.h"

#include "internal/agent/decision/queue.h"
#include "internal/agent/decision/record.h"
#include "internal/agent/gate/challenge/pages.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/geo/ip.h"

namespace quarn::agent::proxy {
namespace {

// What the gate records of the request: the header map is not built for
// it, only the User-Agent is carried.
domain::IncomingRequest gateRequest(const httpserver::Request& req, const std::string& clientIP) {
  domain::IncomingRequest r;
  r.Method = req.method;
  r.URI = req.target;
  // The client address the caller worked out, which behind a proxy differs from the socket's peer.
  r.RemoteAddr = clientIP;
  if (auto host = req.header("Host")) r.Host = std::string(*host);
  if (auto ua = req.header("User-Agent")) r.Headers["User-Agent"] = {std::string(*ua)};
  return r;
}

}  // namespace

void createGateCheckers(inlineProxy& p, const base::Context& ctx, const std::string& level1File,
                        const std::string& level2File) {
  const GateOptions& o = p.options().gate;
  // Copied because the two file names are set on it; the proxy's options stay unchanged.
  gate::reputation::IPRepSettings ipRep = o.ipRep;
  ipRep.level1File = level1File;
  ipRep.level2File = level2File;
  p.ipRep = gate::reputation::newIPRepChecker(ctx, std::move(ipRep));
  p.goodBotIPs = gate::reputation::newGoodBotIPChecker(ctx, o.goodBots);
  p.challengeGate = std::make_shared<const gate::challengegate::ChallengeGate>(o.siteverify);
}

void loadGoodBotRanges(inlineProxy& p, const std::vector<std::string>& cidrs) {
  // Ranges loaded before createGateCheckers has run are dropped.
  if (p.goodBotIPs) p.goodBotIPs->LoadFromCIDRs(cidrs);
}

bool runRequestGate(const inlineProxy& p, httpserver::Exchange& ex, const appRoute& route,
                    const engine::ChallengeConfig* cfg, const std::string& clientIP) {
  const httpserver::Request& req = ex.request();
  bool forced = false;
  if (p.ipRep && cfg != nullptr && cfg->IPRepEnabled) {
    const int hit = p.ipRep->Check(clientIP);
    // Each level has its own switch. A level 1 hit with only IPRepBlockLevel2 set is not blocked
    // here but goes on with forced set.
    const bool block = (hit == gate::reputation::kIPRepLevel1 && cfg->IPRepBlockLevel1) ||
                       (hit == gate::reputation::kIPRepLevel2 && cfg->IPRepBlockLevel2);
    if (block) {
      gate::challenge::BufferedResponse w;
      std::optional<geo::IP> peer;
      // The block page gets the socket's peer, not clientIP; it stays empty when the connection is
      // not TCP.
      if (req.peer.isTCP) peer = geo::ParseIP(req.peer.ip);
      gate::challenge::serveIPRepBlockPage(w, cfg, peer);
      const int level = hit == gate::reputation::kIPRepLevel1 ? 1 : 2;
      decision::DecisionQueue().Push(decision::ipReputationBlockRecord(route.appID, gateRequest(req, clientIP), level));
      ex.Respond(gate::challengegate::toResponse(w));
      return true;
    }
    forced = hit != gate::reputation::kIPRepNone;
  }
  if (!p.challengeGate) return false;
  gate::challenge::BufferedResponse w;
  // On false the buffer w is dropped and the exchange is still unanswered, so the request can go
  // on.
  if (!p.challengeGate->serveChallengeIfNeeded(req, w, cfg, clientIP, forced, p.goodBotIPs.get())) return false;
  decision::DecisionQueue().Push(decision::challengeRecord(route.appID, gateRequest(req, clientIP), forced));
  ex.Respond(gate::challengegate::toResponse(w));
  return true;
}

void handleChallengeVerify(const inlineProxy& p, std::shared_ptr<httpserver::Exchange> ex,
                           std::shared_ptr<const engine::ChallengeConfig> cfg, std::string clientIP) {
  if (!p.challengeGate) {
    // Not made by newInlineProxy: nothing can be verified.
    gate::challengegate::ChallengeGate().handleChallengeVerify(std::move(ex), nullptr, std::move(clientIP));
    return;
  }
  // The listeners speak plain HTTP: Secure comes from X-Forwarded-Proto.
  p.challengeGate->handleChallengeVerify(std::move(ex), std::move(cfg), std::move(clientIP), false);
}

}  // namespace quarn::agent::proxy
