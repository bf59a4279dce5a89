/*
 * Adapts the trace manager to the TraceSource interface that the push client reads. Events are
 * fetched from the manager, optionally given container fields, and appended to the caller's
 * payload list, while status and statistics are returned as JSON. The adapter keeps no state
 * beyond its shared pointer to the manager.
 */
#include "internal/agent/telemetry/trace_source.h"

#include <utility>

#include "internal/ebpf/trace/policy_engine.h"

namespace quarn::agent::telemetry {

// With an enricher, all seven container fields are overwritten, so a cgroup it does not know
// resets them to the defaults of a fresh TraceContainerFields. Without one, the event is appended
// as it came.
void AppendTraceEvent(PayloadList& out, ebpf::trace::TraceEvent& e, const TraceSource::Enrich& enrich) {
  if (enrich) {
    TraceContainerFields f;
    enrich(e.cgroup_id, f);
    e.container_id = std::move(f.container_id);
    e.container_image = std::move(f.container_image);
    e.container_name = std::move(f.container_name);
    e.is_container = f.is_container;
    e.is_privileged = f.is_privileged;
    e.k8s_pod = std::move(f.k8s_pod);
    e.k8s_namespace = std::move(f.k8s_namespace);
  }
  out.Append(e);
}

namespace {

class traceManagerSource final : public TraceSource {
 public:
  explicit traceManagerSource(std::shared_ptr<ebpf::trace::TraceManager> tm) : tm_(std::move(tm)) {}

  base::Json Status() const override { return ebpf::trace::ToJSON(tm_->Status()); }
  base::Result<base::Json> Stats() const override { return ebpf::trace::ToJSON(tm_->GetStats()); }

  void DrainRecentTraceEvents(int limit, const Enrich& enrich, PayloadList& out) const override {
    auto events = tm_->DrainRecentTraceEvents(limit);
    // The list is told the number of events before the appends begin.
    out.Expect(events.size());
    for (auto& e : events) AppendTraceEvent(out, e, enrich);
  }

  void DrainEnforcementLog(int limit, PayloadList& out) override {
    out.AppendAll(tm_->policyEngine().DrainEnforcementLog(limit));
  }

  // Each pair is a policy's id followed by its hit count.
  std::vector<std::pair<uint32_t, uint64_t>> PolicyHits() const override {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (const auto& p : tm_->policyEngine().ListPolicies()) out.emplace_back(p.id, p.hit_count);
    return out;
  }

 private:
  std::shared_ptr<ebpf::trace::TraceManager> tm_;
};

}  // namespace

std::shared_ptr<TraceSource> TracerSource(std::shared_ptr<ebpf::trace::TraceManager> tm) {
  return std::make_shared<traceManagerSource>(std::move(tm));
}

}  // namespace quarn::agent::telemetry
