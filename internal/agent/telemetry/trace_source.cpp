#include "internal/agent/telemetry/trace_source.h"

namespace quarn::agent::telemetry {
namespace {

class tracerSource final : public TraceSource {
 public:
  explicit tracerSource(std::shared_ptr<ebpf::trace::TraceManager> t) : t_(std::move(t)) {}

  base::Json Status() const override { return ebpf::trace::ToJSON(t_->Status()); }
  base::Result<base::Json> Stats() const override { return ebpf::trace::ToJSON(t_->GetStats()); }

  std::vector<base::Json> DrainRecentTraceEvents(int limit, const Enrich& enrich) const override {
    std::vector<base::Json> out;
    for (auto& e : t_->DrainRecentTraceEvents(limit)) {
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
      out.push_back(ebpf::trace::ToJSON(e));
    }
    return out;
  }

  std::vector<base::Json> DrainEnforcementLog(int limit) override {
    std::vector<base::Json> out;
    for (const auto& e : t_->policyEngine().DrainEnforcementLog(limit)) out.push_back(ebpf::trace::ToJSON(e));
    return out;
  }

  std::vector<std::pair<uint32_t, uint64_t>> PolicyHits() const override {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (const auto& p : t_->policyEngine().ListPolicies()) out.emplace_back(p.id, p.hit_count);
    return out;
  }

 private:
  std::shared_ptr<ebpf::trace::TraceManager> t_;
};

}  // namespace

std::shared_ptr<TraceSource> TraceManagerSource(std::shared_ptr<ebpf::trace::TraceManager> tracer) {
  if (!tracer) return nullptr;
  return std::make_shared<tracerSource>(std::move(tracer));
}

}  // namespace quarn::agent::telemetry
