// The decision records of the request pipeline: one per request that reached
// it, pushed to the decision queue without waiting (dropped when full).
#pragma once

#include <chrono>
#include <string>

#include "internal/agent/proxy/route.h"
#include "internal/domain/types.h"

namespace quarn::agent::proxy {

// The verdict of a forwarded or blocked request; action is the pipeline's
// ("monitor" for a block on a monitor-mode route).
// bodyPreview: buildBodyPreview of the analysed request, taken after the
// analysis (the pipeline takes the body back for forwarding).
void recordWAFDecision(const appRoute& route, const domain::IncomingRequest& analysed, const std::string& bodyPreview,
                       const domain::AnalysisResult& verdict, const std::string& action,
                       std::chrono::steady_clock::time_point start);
// A forward that failed: "upstream_error", whatever the analysis said.
void recordWAFUpstreamError(const appRoute& route, const domain::IncomingRequest& analysed,
                            std::chrono::steady_clock::time_point start);

}  // namespace quarn::agent::proxy
