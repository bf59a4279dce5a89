// The steps of the request pipeline that other parts of the agent carry
// out: the request gate (IP reputation, challenges and their verification,
// in gate_steps.cpp) and the field rules with response decryption (in
// field_rule_steps.cpp). The pipeline calls each by name in its place.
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

// The request gate's steps are in gate_steps.h.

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
// Whether decryptResponse has anything to do for the URI (a response key or
// response field rules): only such answers must be read whole; every other
// answer can pass to the client as it arrives.
bool responseNeedsDecryption(const runtime::localExecutor&, std::string_view uri);

}  // namespace quarn::agent::proxy
