// The push client's view of the runtime tracer: the trace manager's records
// as their own JSON documents.
#pragma once

#include <memory>

#include "internal/agent/telemetry/push_client.h"
#include "internal/ebpf/trace/trace_manager.h"

namespace quarn::agent::telemetry {

// A TraceSource over tm (which must not be null). The source shares tm;
// every call goes through tm's own operations and locks.
std::shared_ptr<TraceSource> TracerSource(std::shared_ptr<ebpf::trace::TraceManager> tm);

}  // namespace quarn::agent::telemetry
