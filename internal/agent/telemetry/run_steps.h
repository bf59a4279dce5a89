// The two host-telemetry steps of the agent's start-up: the GeoIP enricher
// (only with a running dataplane) and the push client. Each starts its
// component on a task of its own under the run context and logs its lines.
// A step object owns its task and joins it when destroyed: end the run
// context first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/agent/telemetry/geoip_enricher.h"
#include "internal/agent/telemetry/push_client.h"
#include "internal/base/context.h"
#include "internal/ebpf/dataplane/manager.h"

namespace quarn::agent::telemetry {

struct GeoIPStep {
  std::shared_ptr<GeoIPEnricher> enricher;
  std::thread task;
  ~GeoIPStep();
};

// Hands the enricher to the host-telemetry stream.
using GeoEnricherRegistrar = std::function<void(const std::shared_ptr<GeoIPEnricher>&)>;

// With a running manager: the database is geoIPDBPath trimmed, else the
// configuration file's geo.country_db_path trimmed (a load failure leaves it
// empty). Logs "eBPF GeoIP enricher disabled: no MaxMind DB configured (set
// QUARN_GEO_COUNTRY_DB_PATH or --geoip-db)", "eBPF GeoIP enricher disabled:
// cannot open %s: %v" or, once registered and started, "eBPF GeoIP enricher
// active (MaxMind db: %s)". Null when nothing was started.
std::unique_ptr<GeoIPStep> StartGeoIPEnricherStep(const base::Context& ctx, const std::shared_ptr<ebpf::Manager>& mgr,
                                                  std::string_view geoIPDBPath, const GeoEnricherRegistrar& registrar);

struct PushStepConfig {
  std::string ServerURL, AgentAPIKey, HostKey, AgentName, ListenAddr;
  bool EBPFEnabled = false, TraceEnabled = false;
};

struct PushStep {
  std::shared_ptr<PushClient> client;
  std::thread task;
  ~PushStep();
};

// Only with ServerURL: with a key and a switch the client is created (the
// listen address untrimmed), given HostKey and AgentName, started, and
// "agent push client started → %s (auth=%s)" logged; with no key the
// warning "WARNING: server URL configured but no QUARN_HOST_KEY / agent API
// key set; push disabled"; with a key but neither switch nothing. Null when
// nothing was started.
std::unique_ptr<PushStep> StartPushClientStep(const base::Context& ctx, const PushStepConfig& cfg,
                                              std::shared_ptr<ebpf::Manager> mgr, std::shared_ptr<TraceSource> tracer,
                                              PushOptions opts = {});

}  // namespace quarn::agent::telemetry
