// The project's own control plane for tests and the README demo: a gRPC
// server of AgentControl.Stream over mutual TLS (client certificates from
// the test CA required and verified), on a loopback port picked free.
//
// Each call of Stream is one connection, numbered from 1 in arrival order.
// The first message on a connection (the agent's Hello) is answered by the
// connection's HelloReply; after that the test drives the connection: push
// any ServerMessage, end it cleanly or with a status, stop and resume
// reading (so the agent's sends back up under HTTP/2 flow control). Every
// AgentMessage is recorded with its connection number and arrival time.
//
// All methods are safe to call from any thread. Test-only code.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/v1/agent_control.pb.h"
#include "internal/base/result.h"
#include "internal/testsupport/controlplane/pki.h"

namespace quarn::testsupport::controlplane {

using agent::v1::AgentMessage;
using agent::v1::ServerMessage;

// How a connection answers its first message.
struct HelloReply {
  enum class Action {
    kWelcome,    // send a Welcome, then the plane's after-welcome messages
    kEnd,        // end the call with `status` (PERMISSION_DENIED "agent disabled", ...)
    kSendFirst,  // send `first` instead of a Welcome (e.g. a Ping)
    kSilent,     // send nothing; the connection stays open
  };
  Action action = Action::kWelcome;
  std::string agent_id = "test-agent-id";
  uint32_t heartbeat_seconds = 30;
  grpc::Status status;  // for kEnd
  std::vector<ServerMessage> first;  // for kSendFirst

  static HelloReply Welcome(std::string agent_id = "test-agent-id", uint32_t heartbeat_seconds = 30);
  static HelloReply End(grpc::StatusCode code, std::string message);
  static HelloReply SendFirst(ServerMessage message);
  static HelloReply Silent();
};

struct ReceivedMessage {
  int connection = 0;
  std::chrono::system_clock::time_point at;
  AgentMessage message;
};

struct ControlPlaneOptions {
  std::string listen = "127.0.0.1:0";
  std::string agent_name = "agent-1";  // CN of the generated client certificates
  // Where the PKI lives: empty makes a temporary directory, removed with the
  // plane; otherwise the PKI there is used, or generated when absent.
  std::string pki_dir;
  // Received messages are kept for Received() and the waits; false: they
  // only reach the callback (a long run, one decision event per request,
  // would otherwise grow without bound).
  bool keep_received = true;
};

class ControlPlane {
 public:
  static base::Result<std::unique_ptr<ControlPlane>> Start(ControlPlaneOptions options = {});
  ~ControlPlane();  // Shutdown, then the temporary PKI directory is removed
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"
  const TestPKI& pki() const;

  // --- the script ---
  // The reply of every connection that has none of its own (default: Welcome).
  void SetHelloReply(HelloReply reply);
  // The reply of connection number n (1-based), also before it arrives.
  void SetHelloReplyFor(int connection, HelloReply reply);
  // Messages pushed after every Welcome, in order (e.g. a bundle).
  void SetAfterWelcome(std::vector<ServerMessage> messages);
  // Called on the gRPC thread for every received message, after it is
  // recorded (the demo binary prints a line). Keep it short.
  void SetOnMessage(std::function<void(const ReceivedMessage&)> callback);

  // --- cues; connection 0 means the latest connection ---
  // Queues a message for sending; false when the connection is gone or ended.
  bool Push(const ServerMessage& message, int connection = 0);
  // Ends the call after the queued messages: OK is a clean end.
  bool End(grpc::Status status, int connection = 0);
  // Stops asking for the agent's messages; Resume asks again.
  bool PauseReading(int connection = 0);
  bool ResumeReading(int connection = 0);

  // --- observations ---
  std::vector<ReceivedMessage> Received() const;
  std::vector<ReceivedMessage> ReceivedOn(int connection) const;
  int Connections() const;      // calls seen so far
  int OpenConnections() const;  // calls not yet done
  bool IsOpen(int connection) const;
  // The CN of the client certificate of connection n ("" when none).
  std::string PeerCommonName(int connection) const;

  // Waits until pred() holds (checked on every event and at the start) or
  // the timeout passes; pred runs under no lock of the plane, so it may call
  // the observations above. Returns the last value of pred().
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  bool WaitForMessages(size_t count, std::chrono::milliseconds timeout);
  bool WaitForConnections(int count, std::chrono::milliseconds timeout);

  // Cancels open calls and stops the server; later cues return false.
  void Shutdown();

  class Impl;

 private:
  explicit ControlPlane(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Messages for scripts.
ServerMessage MakeWelcome(std::string agent_id, uint32_t heartbeat_seconds);
ServerMessage MakeBundle(std::string command_id, int64_t generation, std::string bundle_json);
ServerMessage MakeKeyRotation(std::string command_id, std::string new_host_key);
ServerMessage MakePing(int64_t nonce);
ServerMessage MakeFetchSecurityData(std::string command_id, std::string components, bool force);
ServerMessage MakeSelfUpdate(std::string command_id, std::string version, std::string download_url,
                             std::string sha256);

// Sends gRPC core's own log lines (TLS handshake failures and the like)
// through base::Log with the tag "[grpc] ", errors only. Idempotent; Start
// calls it.
void RouteGRPCLogging();

}  // namespace quarn::testsupport::controlplane
