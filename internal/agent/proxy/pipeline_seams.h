// The steps of the request pipeline that other parts of the agent fill in:
// the request gate (IP reputation, challenges and their verification), the
// field rules, response decryption and the decision records. Until those
// parts are built each step is a named call that does nothing (or answers
// what a missing feature answers), so the pipeline already runs them in
// their places.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/httpserver/server.h"
#include "internal/agent/proxy/route.h"
#include "internal/agent/runtime/executor.h"
#include "internal/base/context.h"
#include "internal/domain/types.h"
#include "internal/engine/rulemap/path_exceptions.h"

namespace quarn::agent::proxy {

class inlineProxy;

// IP-reputation and good-bot checkers tied to the run context.
inline void createGateCheckers(inlineProxy&, const base::Context&, const std::string& /*level1*/,
                               const std::string& /*level2*/) {}

// Extra good-bot ranges of a bundle, for the good-bot checker.
inline void loadGoodBotRanges(inlineProxy&, const std::vector<std::string>& /*cidrs*/) {}

// IP reputation: true when it answered (block page) and the request ends here.
inline bool ipReputationGate(httpserver::Exchange&, const engine::ChallengeConfig*, const std::string& /*clientIP*/) {
  return false;
}

// The challenge: true when it served a challenge page.
inline bool serveChallengeIfNeeded(httpserver::Exchange&, const engine::ChallengeConfig*,
                                   const std::string& /*clientIP*/, bool /*forced*/) {
  return false;
}

// The challenge verification endpoint; without the challenge gate there is
// nothing to verify.
inline void handleChallengeVerify(const std::shared_ptr<httpserver::Exchange>& ex, const engine::ChallengeConfig*,
                                  const std::string& /*clientIP*/) {
  httpserver::Response r;
  r.status = 404;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = "not found";
  ex->Respond(std::move(r));
}

// Field rules of the request (field_rule_steps.cpp): the rules of the
// executor's path exceptions for the URI and method, and the body steps they
// drive. Each step takes the request's content type and derives its class;
// body and content type change only where a rule changed the body.
std::vector<engine::PathFieldRule> fieldRulesForRequest(const runtime::localExecutor&, std::string_view uri,
                                                        std::string_view method);
// Decrypting rules, before the analysis (also what the upstream receives).
void applyDecryptingFieldRules(std::string& body, std::string& contentType, const std::vector<engine::PathFieldRule>&);
// Mask rules over the analysis preview.
std::string applyMaskToBodyPreview(const std::string& preview, std::string_view contentType,
                                   const std::vector<engine::PathFieldRule>&);
// Encrypting rules, before forwarding.
void applyEncryptingFieldRules(std::string& body, std::string& contentType, const std::vector<engine::PathFieldRule>&);

// Response decryption of an HTTP upstream's whole buffered answer (never a
// FastCGI one): the whole body, then JSON fields, by the executor's rules.
// Failures are logged and leave the answer as the upstream sent it.
void decryptResponse(const runtime::localExecutor&, std::string_view uri, httpserver::Response&);

}  // namespace quarn::agent::proxy
