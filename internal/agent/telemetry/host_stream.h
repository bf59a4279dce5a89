// The host-telemetry stream: a second AgentControl stream, apart from the
// agent's control stream, on which the host dataplane speaks as a host
// agent. It says Hello ("quarn-host-agent/<version>", no kind, no bundle
// generation), sends a heartbeat with the host facts at once and every 30 s,
// fast telemetry every second (only with content) and medium telemetry every
// three seconds, each inside a CommandAck "ebpf:telemetry". It applies the
// host bundles it receives (desired_state.h) on the receiving task, answers
// pings, reports the GeoIP database's state after every Welcome and carries
// out self-updates. It reconnects after 1, 2, 4, 8, 16 and then always 30 s,
// never reset, and ends only with its run context.
//
// Every command with a non-empty command_id gets exactly one CommandAck: a
// bundle once applied (ok false with the reason when bundle_json is empty
// or not a JSON object, and then nothing is applied); KeyRotation and
// FetchSecurityData, which this stream does not carry out, ok false "not
// supported on the host-telemetry stream"; a self-update with its outcome.
// Commands without an id are carried out but not answered.
//
// Locks: the host-stream lock (mu_) guards the settings and the registry of
// dataplane manager, tracer, push client and GeoIP enricher; it is never
// held while sending or while calling a manager. Each attempt has one send
// lock around every Write. All methods are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/agent_control.pb.h"
#include "internal/agent/control/commands/commands.h"
#include "internal/agent/control/stream/stream.h"
#include "internal/agent/telemetry/desired_state.h"
#include "internal/agent/telemetry/geoip_enricher.h"
#include "internal/agent/telemetry/push_client.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/taskgroup.h"
#include "internal/ebpf/dataplane/manager.h"
#include "internal/ebpf/trace/trace_manager.h"

namespace quarn::agent::telemetry {

using controlstream::SendFunc;

// The stream settings, built once by EnableEBPFGRPCStream.
struct ebpfGRPCStreamConfig {
  std::string serverAddr;
  std::string serverName;  // may be empty: the target's host is checked
  std::string certPEM, keyPEM, caPEM;
  std::string agentName;  // as given, or the host name and "@ebpf"
  std::string hostname;   // from the operating system; empty when unavailable
  std::string hostKey;
};

inline constexpr std::string_view kHostStatusPath = "/etc/quarn/security-data/geoip/country.mmdb";

// What tests replace; the defaults are the process's own.
struct HostStreamOptions {
  // Waits between attempts; false when the context ended first.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> wait;
  std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds fastInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds mediumInterval = std::chrono::seconds(3);
  // The heartbeat's host facts as JSON; default: CollectHostInfo("ebpf").
  std::function<std::string()> hostInfoJSON;
  // Options of the push client made only to collect (when none is
  // registered); its hostInfo also serves the medium telemetry.
  PushOptions collectOptions;
  // The self-update's target, download bounds and signal; the log tag is
  // always "[ebpf-grpc] ".
  controlcommands::Options selfUpdate;
  std::string statusPath = std::string(kHostStatusPath);
  std::function<std::chrono::system_clock::time_point()> now;  // expiry clock of bundles
};

class HostStream {
 public:
  explicit HostStream(HostStreamOptions o = {});
  // Waits for the stream task and every task it started: end the run
  // context first.
  ~HostStream();
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  // The registry; each replaces the earlier value.
  void SetEBPFManagers(std::shared_ptr<ebpf::Manager> mgr, std::shared_ptr<ebpf::trace::TraceManager> tracer);
  void SetEBPFGeoEnricher(std::shared_ptr<GeoIPEnricher> enricher);
  void SetEBPFPushClientRef(std::shared_ptr<PushClient> client);

  // Reads the three files and stores the settings. Fails with "ebpf grpc:
  // serverAddr required", "read client cert %s: %w", "read client key %s:
  // %w" or "read CA %s: %w"; nothing is stored then.
  base::Error EnableEBPFGRPCStream(const std::string& serverAddr, const std::string& serverName,
                                   const std::string& certPath, const std::string& keyPath, const std::string& caPath,
                                   const std::string& agentName, const std::string& hostKey);
  // Starts the reconnecting stream task with the stored settings; nothing
  // without them, or while a stream task of this object still runs.
  void StartEBPFGRPCStreamIfConfigured(const base::Context& runCtx);
  // Waits for the stream task to end (after its context ended).
  void WaitStreamTask();

  std::optional<ebpfGRPCStreamConfig> Config() const;
  // The registry's parts as a bundle's targets.
  HostTargets targets();

  // One attempt; an empty error is a clean end of the stream.
  base::Error dialAndServeEBPFStream(const base::Context& runCtx, const ebpfGRPCStreamConfig& cfg);
  // One server message of an attempt.
  void dispatch(const agent::v1::ServerMessage& m, const SendFunc& send);
  void reportHostSecurityDataStatus(const SendFunc& send) const;
  void handleHostSelfUpdate(const agent::v1::SelfUpdate& cmd, const SendFunc& send) const;

 private:
  struct registry {
    std::shared_ptr<ebpf::Manager> mgr;
    std::shared_ptr<ebpf::trace::TraceManager> tracer;
    std::shared_ptr<TraceSource> traceSource;
    std::shared_ptr<PushClient> push;
    std::shared_ptr<GeoIPEnricher> geo;
  };
  registry snapshot() const;
  void runEBPFGRPCStream(base::Context runCtx, ebpfGRPCStreamConfig cfg);
  // False (and nothing runs) when no thread could be started.
  bool startTask(std::function<void()> fn);

  HostStreamOptions o_;
  controlcommands::Handlers updates_;

  mutable std::mutex mu_;  // the host-stream lock
  std::optional<ebpfGRPCStreamConfig> cfg_;
  registry reg_;

  base::TaskGroup tasks_;  // status reports, self-updates, bulk loads
  std::mutex streamMu_;
  std::thread stream_;
  std::shared_ptr<std::atomic<bool>> streamDone_;  // set as the stream task's last step
};

// A telemetry message: CommandAck "ebpf:telemetry", ok, the payload's JSON.
agent::v1::AgentMessage telemetryMessage(const PushPayload& p);
// Encodes and sends the payload; send errors are ignored.
void sendEBPFTelemetry(const SendFunc& send, const PushPayload& p);

// The process-wide stream and its calls.
HostStream& ProcessHostStream();
void SetEBPFManagers(std::shared_ptr<ebpf::Manager> mgr, std::shared_ptr<ebpf::trace::TraceManager> tracer);
void SetEBPFGeoEnricher(std::shared_ptr<GeoIPEnricher> enricher);
void SetEBPFPushClientRef(std::shared_ptr<PushClient> client);
base::Error EnableEBPFGRPCStream(const std::string& serverAddr, const std::string& serverName,
                                 const std::string& certPath, const std::string& keyPath, const std::string& caPath,
                                 const std::string& agentName, const std::string& hostKey);
void StartEBPFGRPCStreamIfConfigured(const base::Context& runCtx);

// The start-up record's fields that the host-telemetry step reads.
struct HostStreamStepConfig {
  std::string GRPCServer, GRPCServerName, GRPCClientCert, GRPCClientKey, GRPCCACert;
  std::string AgentName, HostKey;
};

// The agent's start-up step for the stream, only with GRPCServer: with all
// three paths the managers (either may be null) and the push client (when
// one runs) are registered and the stream enabled (the agent name is
// AgentName, else the environment's HOSTNAME) and started; a failure logs
// "WARNING: eBPF gRPC stream init failed: %v (falling back to HTTP push)",
// a start "eBPF gRPC stream started → %s". Without all three paths:
// "WARNING: grpc-server configured but missing grpc-client-cert,
// grpc-client-key or grpc-ca-cert; gRPC disabled". True when started.
bool StartHostStreamStep(const base::Context& runCtx, const HostStreamStepConfig& cfg,
                         std::shared_ptr<ebpf::Manager> mgr, std::shared_ptr<ebpf::trace::TraceManager> tracer,
                         std::shared_ptr<PushClient> push, HostStream& stream = ProcessHostStream());

}  // namespace quarn::agent::telemetry
