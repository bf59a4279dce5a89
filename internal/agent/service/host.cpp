// The host dataplane pieces of Run: the kernel firewall, its GeoIP enricher,
// the runtime tracer and the telemetry push client, each behind its switch.
#include <memory>
#include <string>
#include <utility>

#include "internal/agent/service/seams.h"
#include "internal/agent/telemetry/host_stream.h"
#include "internal/agent/telemetry/run_steps.h"
#include "internal/agent/telemetry/trace_source.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/ebpf/dataplane/manager.h"
#include "internal/ebpf/trace/trace_manager.h"

namespace quarn::agent::service {

namespace {

class hostComponents final : public HostComponents {
 public:
  explicit hostComponents(const base::Context& ctx) : tasks(ctx.WithCancelChild()) {}

  ~hostComponents() override {
    tasks.Cancel();
    if (hostStream) telemetry::ProcessHostStream().WaitStreamTask();
    push.reset();  // joins the push task
    geo.reset();   // joins the enricher's task
    // The managers stop themselves when still running.
  }

  ebpf::Manager* Dataplane() override { return dataplane.get(); }
  ebpf::trace::TraceManager* Tracer() override { return tracer.get(); }

  void EndTasks() override { tasks.Cancel(); }

  void StopTracer() override {
    if (!tracer) return;
    if (auto err = tracer->Stop(); !err.ok()) base::Log("trace stop error: " + err.message());
  }

  // The manager's Stop reports nothing: it releases what it holds and logs
  // its own lines, so "eBPF stop error: %v" never arises here.
  void StopDataplane() override {
    if (dataplane) dataplane->Stop();
  }

  // The enricher, push client and host-telemetry stream run under this
  // child of the run context: EndTasks and the destructor end it.
  base::Context tasks;
  std::shared_ptr<ebpf::Manager> dataplane;            // started, or null
  std::shared_ptr<ebpf::trace::TraceManager> tracer;   // started, or null
  std::unique_ptr<telemetry::GeoIPStep> geo;
  std::unique_ptr<telemetry::PushStep> push;
  bool hostStream = false;  // the host-telemetry stream was started
};

// Hands the GeoIP enricher to the host-telemetry stream, which loads the
// blocked countries' networks through it.
void setEBPFGeoEnricher(hostComponents&, const std::shared_ptr<telemetry::GeoIPEnricher>& e) {
  telemetry::SetEBPFGeoEnricher(e);
}

void startDataplane(hostComponents& h, const base::Context& ctx, const runtime::Config& cfg) {
  ebpf::ManagerConfig mc;
  mc.Interface = cfg.EBPFInterface;
  mc.XDPObjectPath = cfg.EBPFXDPObject;
  mc.TCObjectPath = cfg.EBPFTCObject;
  mc.PinPath = cfg.EBPFPinPath;
  // Lower-cased as written: blanks make the word unknown, which means auto.
  mc.XDPMode = ebpf::XDPAttachModeFromText(base::ToLower(cfg.EBPFXDPMode));
  // The three sizes stay 0: the manager's own defaults hold.
  auto m = std::make_shared<ebpf::Manager>(nullptr, std::move(mc));
  if (auto err = m->Start(ctx); !err.ok()) {
    base::Log("eBPF start failed: " + err.message() + " (continuing without kernel firewall)");
    return;
  }
  base::Log("eBPF kernel firewall active on " + cfg.EBPFInterface);
  h.dataplane = std::move(m);
}

void startTracer(hostComponents& h, const base::Context& ctx, const runtime::Config& cfg) {
  auto t = std::make_shared<ebpf::trace::TraceManager>(ebpf::trace::TraceManagerConfig{cfg.TraceObjectPath});
  if (auto err = t->Start(ctx); !err.ok()) {
    base::Log("trace start failed: " + err.message() + " (continuing without runtime tracing)");
    return;
  }
  h.tracer = std::move(t);
  base::Log("eBPF runtime security tracing active (" + std::to_string(h.tracer->Status().probes) + " probes)");
}

}  // namespace

std::shared_ptr<HostComponents> startHostComponents(const base::Context& ctx, const runtime::Config& cfg,
                                                    const std::shared_ptr<runtime::ErrorQueue>&) {
  auto h = std::make_shared<hostComponents>(ctx);

  if (cfg.EBPFEnabled) startDataplane(*h, ctx, cfg);

  // Only beside a running kernel firewall, whose geo maps it fills.
  if (h->dataplane) {
    h->geo = telemetry::StartGeoIPEnricherStep(
        h->tasks, h->dataplane, cfg.GeoIPDBPath,
        [&comp = *h](const std::shared_ptr<telemetry::GeoIPEnricher>& e) { setEBPFGeoEnricher(comp, e); });
  }

  if (cfg.TraceEnabled) startTracer(*h, ctx, cfg);

  telemetry::PushStepConfig pc;
  pc.ServerURL = cfg.ServerURL;
  pc.AgentAPIKey = cfg.AgentAPIKey;
  pc.HostKey = cfg.HostKey;
  pc.AgentName = cfg.AgentName;
  pc.ListenAddr = cfg.ListenAddr;  // untrimmed
  pc.EBPFEnabled = cfg.EBPFEnabled;
  pc.TraceEnabled = cfg.TraceEnabled;
  h->push = telemetry::StartPushClientStep(h->tasks, pc, h->dataplane,
                                           h->tracer ? telemetry::TracerSource(h->tracer) : nullptr);

  // Step 10: the host-telemetry stream, whether or not a manager runs.
  if (!cfg.GRPCServer.empty()) {
    h->hostStream = telemetry::StartHostStreamStep(
        h->tasks,
        telemetry::HostStreamStepConfig{cfg.GRPCServer, cfg.GRPCServerName, cfg.GRPCClientCert, cfg.GRPCClientKey,
                                        cfg.GRPCCACert, cfg.AgentName, cfg.HostKey},
        h->dataplane, h->tracer, h->push ? h->push->client : nullptr);
  }

  return h;
}

}  // namespace quarn::agent::service
