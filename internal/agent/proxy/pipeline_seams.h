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

// The request gate's steps are in gate_steps.h.

// Field rules of the request (none until field rules exist), and the body
// steps they drive: decrypting before the analysis, masking the preview,
// encrypting before forwarding. Each leaves its inputs unchanged here.
inline std::vector<engine::PathFieldRule> fieldRulesForRequest(const runtime::localExecutor&, std::string_view /*uri*/,
                                                               std::string_view /*method*/) {
  return {};
}
inline void applyDecryptingFieldRules(std::string& /*body*/, std::string& /*contentType*/,
                                      const std::vector<engine::PathFieldRule>&) {}
inline std::string applyMaskToBodyPreview(const std::string& preview, std::string_view /*contentType*/,
                                          const std::vector<engine::PathFieldRule>&) {
  return preview;
}
inline void applyEncryptingFieldRules(std::string& /*body*/, std::string& /*contentType*/,
                                      const std::vector<engine::PathFieldRule>&) {}

// Response decryption (whole body, then JSON fields) of the executor's rules.
inline void decryptResponse(const runtime::localExecutor&, std::string_view /*uri*/, httpserver::Response&) {}


}  // namespace quarn::agent::proxy
