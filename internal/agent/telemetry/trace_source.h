// The push client's view of the runtime tracer: the trace manager's records
// written as their own JSON.
#pragma once

#include <memory>

#include "internal/agent/telemetry/push_client.h"
#include "internal/ebpf/trace/trace_manager.h"

namespace quarn::agent::telemetry {

// Gives e its container fields by enrich (when there is one) and appends
// it to out.
void AppendTraceEvent(PayloadList& out, ebpf::trace::TraceEvent& e, const TraceSource::Enrich& enrich);

// A TraceSource over tm (which must not be null). The source shares tm;
// every call goes through tm's own operations and locks.
std::shared_ptr<TraceSource> TracerSource(std::shared_ptr<ebpf::trace::TraceManager> tm);

}  // namespace quarn::agent::telemetry
