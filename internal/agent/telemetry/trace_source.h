// The runtime tracer as the push client's TraceSource: its status,
// statistics, recent events (given their container fields before they are
// encoded), the policy engine's enforcement records and hit counts.
//
// Threads: as safe as the tracer, whose methods may be called from any
// thread.
#pragma once

#include <memory>

#include "internal/agent/telemetry/push_client.h"
#include "internal/ebpf/trace/trace_manager.h"

namespace quarn::agent::telemetry {

// Shares the tracer's ownership. Null for null.
std::shared_ptr<TraceSource> TraceManagerSource(std::shared_ptr<ebpf::trace::TraceManager> tracer);

}  // namespace quarn::agent::telemetry
