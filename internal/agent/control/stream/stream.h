// The agent's end of the control-plane link: stream settings, the start-up
// probe, and the one long-lived AgentControl stream that reconnects whenever
// it ends (waits 1, 2, 4, 8, 16, then always 30 s, never reset). On the
// stream: Hello, heartbeats with the host facts, decision events drained from
// the decision queue, bundles applied and acknowledged on the receiving task,
// key rotation, ping answers, and the command tasks.
//
// Locks: the configuration lock (settings, last applied generation, security-
// data directory), the send-hook lock (the live stream's send function) and
// one stream lock per stream attempt; no two are ever held together. All
// methods are safe to call from any thread.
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
#include "internal/agent/bundle/bundle.h"
#include "internal/agent/decision/queue.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/taskgroup.h"

namespace quarn::agent::controlstream {

using agent::v1::AgentMessage;
using agent::v1::ServerMessage;

// An error with the gRPC status code behind it (0, OK, when none), so that
// callers tell a rejection from other failures without reading the text.
struct StatusError {
  base::Error error;
  int code = 0;
  bool ok() const { return error.ok(); }
};

// Sends one message on the live stream; the error is the stream's.
using SendFunc = std::function<base::Error(const AgentMessage&)>;

struct grpcStreamConfig {
  std::string serverAddr;
  std::string serverName;
  std::string certPEM;
  std::string keyPEM;
  std::string caPEM;
  std::string agentName;
  std::string hostname;
  std::string version;
  std::string hostKey;
};

// What the link calls out to; defaults are the process's own.
struct LinkHooks {
  std::function<void(bundle::Bundle)> applyBundle;             // default: bundle::applyBundle
  std::function<std::string()> hostInfoJSON;                   // default: host facts of kind "waf"
  std::function<void(SendFunc)> reportSecurityDataStatus;      // after every Welcome; none: nothing
  std::function<void(const agent::v1::FetchSecurityData&, SendFunc)> handleFetchSecurityData;
  std::function<void(const agent::v1::SelfUpdate&, SendFunc)> handleSelfUpdate;
  // Waits between attempts; false when the context ended first.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> wait;
  std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds probeTimeout = std::chrono::seconds(12);
  // How long a stream the agent ends itself waits for the plane to close it.
  std::chrono::nanoseconds closeGrace = std::chrono::seconds(2);
  decision::Queue* queue = nullptr;  // default: the process-wide decision queue
};

class ControlLink {
 public:
  explicit ControlLink(LinkHooks hooks = {});
  ~ControlLink();  // stops the drain and waits for every task it started
  ControlLink(const ControlLink&) = delete;
  ControlLink& operator=(const ControlLink&) = delete;

  base::Error EnableAgentGRPCStream(const std::string& serverAddr, const std::string& serverName,
                                    const std::string& certPath, const std::string& keyPath,
                                    const std::string& caPath, const std::string& agentName,
                                    const std::string& hostKey);
  void SetSecurityDataDir(std::string dir);
  std::string SecurityDataDir() const;
  // Installs the handlers of the status report and the two commands; call
  // before the stream task starts.
  void SetCommandHandlers(std::function<void(SendFunc)> reportSecurityDataStatus,
                          std::function<void(const agent::v1::FetchSecurityData&, SendFunc)> handleFetchSecurityData,
                          std::function<void(const agent::v1::SelfUpdate&, SendFunc)> handleSelfUpdate);
  StatusError PerformInitialHandshake(const base::Context& ctx);
  // Starts the reconnecting stream task when a configuration is stored.
  void StartAgentGRPCStreamIfConfigured(const base::Context& runCtx);
  // Waits for the stream task to end (after its context ended).
  void WaitStreamTask();

  int64_t LastAppliedGeneration() const;
  std::optional<grpcStreamConfig> Config() const;

  // One stream attempt; an empty error is a clean end. Exposed for tests.
  StatusError dialAndServeStream(const base::Context& runCtx, const grpcStreamConfig& cfg);
  // The dispatch of one server message on an attempt; false when the
  // attempt must end with `end` (a key rotation).
  bool dispatch(const ServerMessage& m, const SendFunc& send, base::Error& end);
  void handleBundleUpdate(const agent::v1::BundleUpdate& cmd, const SendFunc& send);

 private:
  void runAgentGRPCStream(base::Context runCtx, grpcStreamConfig cfg);
  void drainTelemetryQueue(std::stop_token stop);
  // False (and nothing runs) when no thread could be started.
  bool startTask(std::function<void()> fn);
  // Queues a decision event without waiting for its write; more: another
  // follows at once.
  using RecordFunc = std::function<base::Error(AgentMessage, bool more)>;
  void setSendHook(SendFunc f, RecordFunc records);

  LinkHooks hooks_;
  decision::Queue* queue_;

  mutable std::mutex cfgMu_;  // the configuration lock
  std::optional<grpcStreamConfig> cfg_;
  int64_t lastGeneration_ = 0;
  std::string secDataDir_;

  std::mutex hookMu_;  // the send-hook lock
  SendFunc sendHook_;
  RecordFunc recordHook_;  // the same stream, for the drain

  base::TaskGroup tasks_;
  std::thread streamTask_;
  std::jthread drain_;
};

// A CommandAck with its texts made valid UTF-8.
agent::v1::AgentMessage ackMessage(const std::string& id, bool ok, const std::string& error);

// The decision event of a record: every text made valid UTF-8, a zero Time
// sent as now. The record's texts move into the event.
agent::v1::WAFDecisionEvent decisionEvent(decision::decisionRecord r);

// The process-wide link and its calls.
ControlLink& ProcessLink();
base::Error EnableAgentGRPCStream(const std::string& serverAddr, const std::string& serverName,
                                  const std::string& certPath, const std::string& keyPath, const std::string& caPath,
                                  const std::string& agentName, const std::string& hostKey);
void SetSecurityDataDir(std::string dir);
StatusError PerformInitialHandshake(const base::Context& ctx);
void StartAgentGRPCStreamIfConfigured(const base::Context& runCtx);
// Offers the record to the decision queue without waiting; dropped when full.
void emitDecisionGRPC(decision::decisionRecord r);

}  // namespace quarn::agent::controlstream
