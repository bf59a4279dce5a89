// TraceAPIHandler: the local REST routes of runtime tracing under
// /api/ebpf/trace: status, configuration, recent events (all or by
// category, with a severity filter), statistics, the event types, the
// enforcement policies and the enforcement log. Every path that begins with
// "/api/ebpf/trace" is taken; one that matches no route (or a known path
// with another method) answers 404 {"error":"not found"}.
//
// Threads: Handle runs on an I/O thread and only matches; the tracer's reads
// and the answer run on a worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/agent/api/handler.h"
#include "internal/agent/runtime/worker_pool.h"
#include "internal/ebpf/trace/trace_manager.h"

namespace quarn::ebpf::api {

// `limit`: a decimal integer above 0, else 200.
int traceQueryInt(std::string_view rawQuery);
// `min_severity` lower-cased: "low" 1 ... "critical" 4, anything else 0.
uint32_t traceQuerySeverity(std::string_view rawQuery);
// The id after /api/ebpf/trace/policies/: the whole rest read as a decimal
// integer above 0 (no sign, no blanks), else nothing.
std::optional<uint32_t> extractPolicyID(std::string_view rest);

class TraceAPIHandler : public agent::api::HostRouter {
 public:
  // trace: the started tracer (never null). owner keeps it alive as long as
  // the router; workers: where the routes run (null: the agent's analysis
  // workers).
  explicit TraceAPIHandler(trace::TraceManager* trace, std::shared_ptr<const void> owner = nullptr,
                           std::shared_ptr<agent::runtime::WorkerPool> workers = nullptr);

  bool Handle(const agent::api::HostRequest& req) override;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace quarn::ebpf::api
