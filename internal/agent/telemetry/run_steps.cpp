/*
 * Starts the agent's two background telemetry components, GeoIP enrichment and the push client,
 * each on its own thread. Both starters run their checks first and return null before any thread
 * exists, then build the component, finish its set-up and launch the thread. That thread shares
 * ownership of the component and holds its own copy of the run context, while the returned step
 * joins the thread on destruction.
 */
#include "internal/agent/telemetry/run_steps.h"

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/geo/lookup.h"

namespace quarn::agent::telemetry {

GeoIPStep::~GeoIPStep() {
  // A default std::thread is not joinable and join on it throws, so this test lets a step whose
  // thread was never assigned be destroyed.
  if (task.joinable()) task.join();
}

PushStep::~PushStep() {
  if (task.joinable()) task.join();
}

std::unique_ptr<GeoIPStep> StartGeoIPEnricherStep(const base::Context& ctx, const std::shared_ptr<ebpf::Manager>& mgr,
                                                  std::string_view geoIPDBPath, const GeoEnricherRegistrar& registrar) {
  if (!mgr || !mgr->IsRunning()) return nullptr;
  std::string path(base::TrimSpace(geoIPDBPath));
  if (path.empty()) {
    if (auto cfg = config::Load(); cfg.ok()) path = std::string(base::TrimSpace(cfg->Geo.CountryDBPath));
  }
  if (path.empty()) {
    base::Log("eBPF GeoIP enricher disabled: no MaxMind DB configured (set QUARN_GEO_COUNTRY_DB_PATH or --geoip-db)");
    return nullptr;
  }
  auto lookup = geo::MaxMindLookup::Open(path);
  if (!lookup.ok()) {
    base::Log("eBPF GeoIP enricher disabled: cannot open " + path + ": " + lookup.error().message());
    return nullptr;
  }
  auto step = std::make_unique<GeoIPStep>();
  step->enricher = std::make_shared<GeoIPEnricher>(ManagerGeoTarget(mgr), lookup.value(), std::chrono::seconds(10));
  // Registration comes before the thread starts, so the receiver has the enricher before Run
  // begins. An empty registrar is skipped because calling an empty std::function throws.
  if (registrar) registrar(step->enricher);
  step->task = std::thread([e = step->enricher, ctx] { e->Run(ctx); });
  base::Log("eBPF GeoIP enricher active (MaxMind db: " + path + ")");
  return step;
}

std::unique_ptr<PushStep> StartPushClientStep(const base::Context& ctx, const PushStepConfig& cfg,
                                              std::shared_ptr<ebpf::Manager> mgr, std::shared_ptr<TraceSource> tracer,
                                              PushOptions opts) {
  if (cfg.ServerURL.empty()) return nullptr;
  const bool key = !cfg.HostKey.empty() || !cfg.AgentAPIKey.empty();
  if (!key) {
    base::Log("WARNING: server URL configured but no QUARN_HOST_KEY / agent API key set; push disabled");
    return nullptr;
  }
  if (!cfg.EBPFEnabled && !cfg.TraceEnabled) return nullptr;
  auto step = std::make_unique<PushStep>();
  step->client = std::make_shared<PushClient>(cfg.ServerURL, cfg.AgentAPIKey, cfg.ListenAddr, std::move(mgr),
                                              std::move(tracer), std::move(opts));
  // Both fields are set before the thread exists, so Run cannot race with these writes.
  step->client->HostKey = cfg.HostKey;
  step->client->AgentName = cfg.AgentName;
  step->task = std::thread([c = step->client, ctx] { c->Run(ctx); });
  // The label says host-key whenever a host key is set, even if an API key is set too.
  base::Log("agent push client started \u2192 " + cfg.ServerURL + " (auth=" +
            (cfg.HostKey.empty() ? "api-key (legacy)" : "host-key") + ")");
  return step;
}

}  // namespace quarn::agent::telemetry
