/*
 * Runs a scripted gRPC server with mutual TLS for tests of the agent. Impl accepts each call,
 * numbers it from 1 and registers a Connection, which reads messages, has Impl record them and
 * answers the first one from the script. Tests act from other threads: they change the script,
 * push messages or end calls through the public methods, and wait for effects with WaitFor, which
 * the events_ counter and cv_ wake. Impl and each Connection have their own mutex, and calls into
 * gRPC are made with both released.
 */
#include "internal/testsupport/controlplane/controlplane.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/server_callback.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <optional>

#include "agent/v1/agent_control.grpc.pb.h"
#include "internal/agent/control/channel/channel.h"

namespace quarn::testsupport::controlplane {

using agent::v1::AgentControl;
using base::Error;
using base::Result;

// One call of Stream. It owns itself from the call's start to OnDone (self_);
// the plane's registry and the cues hold further references, so a cue never
// touches a freed connection. No gRPC operation is started while any lock is
// held: a Finish may run OnDone on the calling thread.
class Connection : public grpc::ServerBidiReactor<AgentMessage, ServerMessage> {
 public:
  Connection(ControlPlane::Impl* plane, int number) : plane_(plane), number_(number) {}

  // self_ must be set before the first read starts, since callbacks may run from then on and
  // OnDone releases that reference.
  void Begin(std::shared_ptr<Connection> self) {
    self_ = std::move(self);
    {
      std::lock_guard<std::mutex> lock(mu_);
      reading_ = true;
    }
    StartRead(&in_);
  }

  int number() const { return number_; }

  // Returns true when the message is queued, not when it is delivered, and false once an end has
  // been requested. gRPC allows one write at a time, so only the caller that finds writing_ false
  // starts one; OnWriteDone sends the rest.
  bool Enqueue(const ServerMessage& message) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finish_requested_) return false;
      queue_.push_back(message);
      if (writing_) return true;
      writing_ = true;
      // The message is copied to a member because gRPC needs it unchanged until the write is done.
      // It also stays at the front of the queue until then.
      current_ = queue_.front();
    }
    StartWrite(&current_);
    return true;
  }

  // Ends the call with status once the queued messages are written.
  bool RequestFinish(const grpc::Status& status) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // gRPC accepts one Finish per call, so the first request wins. The agent closing its side, a
      // cancellation and a test's End may all arrive here.
      if (finish_requested_) return false;
      finish_requested_ = true;
      // A write is in flight: the status is parked and OnWriteDone finishes the call when the
      // queue is empty.
      if (writing_) {
        pending_status_ = status;
        return true;
      }
    }
    Finish(status);
    return true;
  }

  // Pausing does not recall a read already in flight, so one more message may still be recorded
  // afterwards. Resuming starts a read only if none is outstanding, as gRPC allows just one at a
  // time.
  bool SetPaused(bool paused) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finish_requested_) return false;
      paused_ = paused;
      if (!paused_ && !reading_ && !read_closed_) start = reading_ = true;
    }
    if (start) StartRead(&in_);
    return true;
  }

  void OnReadDone(bool ok) override;

  // Runs after each write and either starts the next one or, with the queue empty, clears writing_
  // and carries out a parked finish. With two messages queued and an end requested, both go out
  // before the status does.
  void OnWriteDone(bool ok) override {
    std::optional<grpc::Status> finish;
    bool next = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.pop_front();
      if (!ok) queue_.clear();  // the call is gone; nothing more goes out
      if (!queue_.empty()) {
        current_ = queue_.front();
        next = true;
      } else {
        writing_ = false;
        if (pending_status_) finish = std::exchange(pending_status_, std::nullopt);
      }
    }
    if (next) {
      StartWrite(&current_);
    } else if (finish) {
      Finish(*finish);
    }
  }

  // A cancelled call still needs a Finish before gRPC runs OnDone. If one was already requested,
  // this does nothing.
  void OnCancel() override { RequestFinish(grpc::Status::CANCELLED); }

  void OnDone() override;

 private:
  ControlPlane::Impl* const plane_;
  const int number_;
  std::shared_ptr<Connection> self_;
  AgentMessage in_;  // only the reading side touches it between reads
  ServerMessage current_;

  std::mutex mu_;
  std::deque<ServerMessage> queue_;
  bool writing_ = false;
  bool reading_ = false;
  bool read_closed_ = false;
  bool paused_ = false;
  bool got_first_ = false;
  bool finish_requested_ = false;
  std::optional<grpc::Status> pending_status_;
};

class ControlPlane::Impl : public AgentControl::CallbackService {
 public:
  // Registers the connection before it starts reading, so the script and the cues can find it by
  // number when its first message arrives. The common name comes from the client's certificate and
  // stays empty if gRPC reports none.
  grpc::ServerBidiReactor<AgentMessage, ServerMessage>* Stream(grpc::CallbackServerContext* ctx) override {
    std::string cn;
    if (auto auth = ctx->auth_context()) {
      auto values = auth->FindPropertyValues("x509_common_name");
      if (!values.empty()) cn.assign(values.front().data(), values.front().size());
    }
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      int number = ++connections_;
      conn = std::make_shared<Connection>(this, number);
      live_[number] = conn;
      cns_[number] = cn;
      ++events_;
    }
    cv_.notify_all();
    conn->Begin(conn);
    return conn.get();
  }

  // The first message of a connection: the script's answer.
  void AnswerFirst(Connection& conn) {
    HelloReply reply;
    std::vector<ServerMessage> after;
    {
      // The script is copied under the plane's lock and used after its release, because Enqueue
      // and RequestFinish take the connection's lock and start gRPC operations.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = replies_.find(conn.number());
      reply = it != replies_.end() ? it->second : default_reply_;
      after = after_welcome_;
    }
    switch (reply.action) {
      case HelloReply::Action::kWelcome:
        conn.Enqueue(MakeWelcome(reply.agent_id, reply.heartbeat_seconds));
        for (const auto& m : after) conn.Enqueue(m);
        break;
      case HelloReply::Action::kEnd:
        conn.RequestFinish(reply.status);
        break;
      case HelloReply::Action::kSendFirst:
        for (const auto& m : reply.first) conn.Enqueue(m);
        break;
      case HelloReply::Action::kSilent:
        break;
    }
  }

  // The callback is copied out and called without the lock, so it may itself use the plane's
  // methods, such as Push. Waiters are woken before it runs and may see the message first.
  void Record(int connection, const AgentMessage& message) {
    ReceivedMessage r{connection, std::chrono::system_clock::now(), message};
    std::function<void(const ReceivedMessage&)> callback;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (keep_received_) received_.push_back(r);
      ++events_;
      callback = on_message_;
    }
    cv_.notify_all();
    if (callback) callback(r);
  }

  // Only the registry entry goes; the common name in cns_ and the recorded messages can still be
  // queried after the call has ended.
  void Remove(int connection) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      live_.erase(connection);
      ++events_;
    }
    cv_.notify_all();
  }

  std::shared_ptr<Connection> Find(int connection) {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbers start at 1, so 0 is free to mean the newest connection. If 3 was the last one opened
    // and has ended, 0 finds nothing, even while 1 and 2 are still open.
    if (connection == 0) connection = connections_;
    auto it = live_.find(connection);
    return it == live_.end() ? nullptr : it->second;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t events_ = 0;  // bumped on every change WaitFor can see
  int connections_ = 0;
  std::map<int, std::shared_ptr<Connection>> live_;
  std::map<int, std::string> cns_;
  std::vector<ReceivedMessage> received_;
  bool keep_received_ = true;
  HelloReply default_reply_;
  std::map<int, HelloReply> replies_;
  std::vector<ServerMessage> after_welcome_;
  std::function<void(const ReceivedMessage&)> on_message_;

  std::unique_ptr<grpc::Server> server_;
  TestPKI pki_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string temp_dir_;  // removed at the end when we made it
};

void Connection::OnReadDone(bool ok) {
  if (!ok) {
    // The agent closed its side (or the call is gone): end cleanly.
    {
      std::lock_guard<std::mutex> lock(mu_);
      reading_ = false;
      read_closed_ = true;
    }
    RequestFinish(grpc::Status::OK);
    return;
  }
  // gRPC reuses in_ for the next read, so the message is moved out and the field cleared before
  // another read starts.
  AgentMessage message = std::move(in_);
  in_.Clear();
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first = !got_first_;
    got_first_ = true;
  }
  // Recording comes before answering: an agent that has seen the answer can rely on its first
  // message being recorded. reading_ stays true throughout, so a resume from the callback does not
  // start a second read.
  plane_->Record(number_, message);
  if (first) plane_->AnswerFirst(*this);
  bool again = false;
  {
    // Checked only now because the callback or the script may have paused or ended the call in the
    // meantime.
    std::lock_guard<std::mutex> lock(mu_);
    again = !paused_ && !finish_requested_;
    reading_ = again;
  }
  if (again) StartRead(&in_);
}

// Remove drops the registry's reference, so self_ must keep the object alive until that call
// returns.
void Connection::OnDone() {
  plane_->Remove(number_);
  auto keep = std::move(self_);  // may be the last reference: this goes with it
}

// --- HelloReply ---

HelloReply HelloReply::Welcome(std::string agent_id, uint32_t heartbeat_seconds) {
  // Leaves action at its default, which the other factories replace.
  HelloReply r;
  r.agent_id = std::move(agent_id);
  r.heartbeat_seconds = heartbeat_seconds;
  return r;
}

HelloReply HelloReply::End(grpc::StatusCode code, std::string message) {
  HelloReply r;
  r.action = Action::kEnd;
  r.status = grpc::Status(code, std::move(message));
  return r;
}

// The given message goes out in place of a welcome, and the messages set with SetAfterWelcome are
// not sent in this case.
HelloReply HelloReply::SendFirst(ServerMessage message) {
  HelloReply r;
  r.action = Action::kSendFirst;
  r.first.push_back(std::move(message));
  return r;
}

HelloReply HelloReply::Silent() {
  HelloReply r;
  r.action = Action::kSilent;
  return r;
}

// --- ControlPlane ---

void RouteGRPCLogging() { agent::controlchannel::RouteGRPCLog(); }

// Prepares the key directory, loads or makes the certificates, and then starts the server.
// temp_dir_ is set only when the directory was made here; a directory named by the caller is never
// removed.
Result<std::unique_ptr<ControlPlane>> ControlPlane::Start(ControlPlaneOptions options) {
  RouteGRPCLogging();
  auto impl = std::make_unique<Impl>();
  std::string dir = options.pki_dir;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-control-plane-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return Error("make PKI directory: " + std::string(std::strerror(errno)));
    dir = impl->temp_dir_ = tmpl;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("make PKI directory " + dir + ": " + ec.message());
  }
  auto pki = LoadOrMakeTestPKI(dir, options.agent_name);
  if (!pki.ok()) {
    if (!impl->temp_dir_.empty()) std::filesystem::remove_all(impl->temp_dir_);
    return pki.error().wrap("test PKI");
  }
  impl->pki_ = std::move(*pki);
  impl->keep_received_ = options.keep_received;

  // A client must present a certificate that verifies against the test CA, or the handshake fails
  // and Stream is never called.
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = impl->pki_.ca_pem;
  ssl.pem_key_cert_pairs.push_back({impl->pki_.server_key_pem, impl->pki_.server_pem});
  grpc::ServerBuilder builder;
  // gRPC writes the bound port to port_ when the server starts, which makes a listen address with
  // port 0 usable. A value still 0 after the start means that binding failed.
  builder.AddListeningPort(options.listen, grpc::SslServerCredentials(ssl), &impl->port_);
  builder.RegisterService(impl.get());
  impl->server_ = builder.BuildAndStart();
  if (!impl->server_ || impl->port_ == 0) {
    if (!impl->temp_dir_.empty()) std::filesystem::remove_all(impl->temp_dir_);
    return Error("listen on " + options.listen + ": the server did not start");
  }
  if (auto colon = options.listen.rfind(':'); colon != std::string::npos && colon > 0)
    impl->host_ = options.listen.substr(0, colon);
  return std::unique_ptr<ControlPlane>(new ControlPlane(std::move(impl)));
}

ControlPlane::ControlPlane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server stops before its directory is removed. The error_code overload keeps a failed removal
// from throwing out of the destructor.
ControlPlane::~ControlPlane() {
  Shutdown();
  if (!impl_->temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->temp_dir_, ec);
  }
}

// A second call returns at once because server_ is already null, so a test may shut down early and
// leave the destructor to call it again.
void ControlPlane::Shutdown() {
  if (!impl_->server_) return;
  // Open calls are cancelled at once; Shutdown returns when they are done.
  impl_->server_->Shutdown(std::chrono::system_clock::now());
  impl_->server_->Wait();
  std::unique_lock<std::mutex> lock(impl_->mu_);
  // OnDone reaches back into Impl through plane_, so the registry is given up to 30 seconds to
  // empty before the server object goes.
  impl_->cv_.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->live_.empty(); });
  lock.unlock();
  impl_->server_.reset();
}

int ControlPlane::port() const { return impl_->port_; }
std::string ControlPlane::address() const { return impl_->host_ + ":" + std::to_string(impl_->port_); }
const TestPKI& ControlPlane::pki() const { return impl_->pki_; }

// The script is read when a connection's first message arrives, so a change affects connections
// that have not yet sent one.
void ControlPlane::SetHelloReply(HelloReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->default_reply_ = std::move(reply);
}

// The number may belong to a connection still to come: setting 2 before the agent reconnects
// scripts its second call. The entry takes precedence over the default reply and is not used up.
void ControlPlane::SetHelloReplyFor(int connection, HelloReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->replies_[connection] = std::move(reply);
}

void ControlPlane::SetAfterWelcome(std::vector<ServerMessage> messages) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->after_welcome_ = std::move(messages);
}

// Passing an empty function turns the callback off, though a call already under way keeps its own
// copy and may still run.
void ControlPlane::SetOnMessage(std::function<void(const ReceivedMessage&)> callback) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->on_message_ = std::move(callback);
}

bool ControlPlane::Push(const ServerMessage& message, int connection) {
  auto conn = impl_->Find(connection);
  return conn && conn->Enqueue(message);
}

// Messages queued earlier are still written before the status. False means that the connection is
// gone or already ending.
bool ControlPlane::End(grpc::Status status, int connection) {
  auto conn = impl_->Find(connection);
  return conn && conn->RequestFinish(status);
}

bool ControlPlane::PauseReading(int connection) {
  auto conn = impl_->Find(connection);
  return conn && conn->SetPaused(true);
}

bool ControlPlane::ResumeReading(int connection) {
  auto conn = impl_->Find(connection);
  return conn && conn->SetPaused(false);
}

std::vector<ReceivedMessage> ControlPlane::Received() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->received_;
}

std::vector<ReceivedMessage> ControlPlane::ReceivedOn(int connection) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  std::vector<ReceivedMessage> out;
  for (const auto& r : impl_->received_)
    if (r.connection == connection) out.push_back(r);
  return out;
}

// Counts every connection ever accepted, so it does not fall when one closes; OpenConnections
// gives the current number.
int ControlPlane::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->connections_;
}

int ControlPlane::OpenConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return static_cast<int>(impl_->live_.size());
}

bool ControlPlane::IsOpen(int connection) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->live_.count(connection) != 0;
}

// An unknown number and a peer without a common name both give an empty string.
std::string ControlPlane::PeerCommonName(int connection) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  auto it = impl_->cns_.find(connection);
  return it == impl_->cns_.end() ? "" : it->second;
}

// pred is called without the lock, because predicates use methods such as Received that take the
// same mutex. It may be called many times, and once more at the deadline, even with a time-out of
// zero.
bool ControlPlane::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(impl_->mu_);
      // The counter is read before pred runs so that no event is missed: if it was 5 and a message
      // raises it to 6 just after pred returned false, the wait below ends at once.
      seen = impl_->events_;
    }
    if (pred()) return true;
    std::unique_lock<std::mutex> lock(impl_->mu_);
    // Wake on the next event; a short tick also covers conditions that
    // change outside the plane (the agent's own state).
    auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    impl_->cv_.wait_until(lock, until, [&] { return impl_->events_ != seen; });
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

// Counts kept messages only. With keep_received off the list stays empty, and any count above 0
// runs into the time-out.
bool ControlPlane::WaitForMessages(size_t count, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Received().size() >= count; }, timeout);
}

bool ControlPlane::WaitForConnections(int count, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Connections() >= count; }, timeout);
}

// --- messages ---

ServerMessage MakeWelcome(std::string agent_id, uint32_t heartbeat_seconds) {
  ServerMessage m;
  auto* w = m.mutable_welcome();
  w->set_agent_id(std::move(agent_id));
  w->set_server_time_unix(static_cast<int64_t>(std::time(nullptr)));
  w->set_heartbeat_seconds(heartbeat_seconds);
  return m;
}

ServerMessage MakeBundle(std::string command_id, int64_t generation, std::string bundle_json) {
  ServerMessage m;
  auto* b = m.mutable_bundle();
  b->set_command_id(std::move(command_id));
  b->set_generation(generation);
  b->set_bundle_json(std::move(bundle_json));
  return m;
}

ServerMessage MakeKeyRotation(std::string command_id, std::string new_host_key) {
  ServerMessage m;
  m.mutable_key_rotation()->set_command_id(std::move(command_id));
  m.mutable_key_rotation()->set_new_host_key(std::move(new_host_key));
  return m;
}

ServerMessage MakePing(int64_t nonce) {
  // mutable_ping creates the submessage, so it is present even when the nonce is 0. The other
  // builders rely on the same behaviour for empty values.
  ServerMessage m;
  m.mutable_ping()->set_nonce(nonce);
  return m;
}

ServerMessage MakeFetchSecurityData(std::string command_id, std::string components, bool force) {
  ServerMessage m;
  auto* f = m.mutable_fetch_security_data();
  f->set_command_id(std::move(command_id));
  f->set_components(std::move(components));
  f->set_force(force);
  return m;
}

ServerMessage MakeSelfUpdate(std::string command_id, std::string version, std::string download_url,
                             std::string sha256) {
  // The values go in unchecked, so a test can also send a malformed version, address or checksum.
  ServerMessage m;
  auto* s = m.mutable_self_update();
  s->set_command_id(std::move(command_id));
  s->set_version(std::move(version));
  s->set_download_url(std::move(download_url));
  s->set_sha256(std::move(sha256));
  return m;
}

}  // namespace quarn::testsupport::controlplane
