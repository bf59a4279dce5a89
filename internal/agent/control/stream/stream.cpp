#include "internal/agent/control/stream/stream.h"

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

#include "agent/v1/agent_control.grpc.pb.h"
#include "api/proto/message_kind.h"
#include "internal/agent/bundle/intake.h"
#include "internal/agent/control/channel/channel.h"
#include "internal/agent/control/hostinfo.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/base/version.h"

namespace quarn::agent::controlstream {
namespace {

using base::Error;
namespace pb = agent::v1;

// The process environment is changed only under this lock (a key rotation),
// and only by replacing an entry that already exists.
std::mutex envMu;

// A gRPC status as an error value: the text reads like the control plane's
// other clients print it; the code travels beside it.
StatusError statusError(const grpc::Status& s) {
  StatusError e;
  e.code = s.error_code();
  e.error = Error(controlchannel::StatusText(s));
  return e;
}

StatusError plain(Error e) { return StatusError{std::move(e), 0}; }
StatusError wrap(std::string_view ctx, const StatusError& cause) { return {cause.error.wrap(ctx), cause.code}; }

// Connection set-up shared by the probe and the stream attempts.
base::Result<std::shared_ptr<grpc::Channel>> makeChannel(const grpcStreamConfig& cfg) {
  return controlchannel::MakeChannel({cfg.serverAddr, cfg.serverName, cfg.certPEM, cfg.keyPEM, cfg.caPEM});
}

pb::AgentMessage helloMessage(const grpcStreamConfig& cfg, std::optional<int64_t> generation) {
  pb::AgentMessage m;
  auto* h = m.mutable_hello();
  h->set_agent_name(base::SanitizeUTF8(cfg.agentName));
  h->set_agent_version(base::SanitizeUTF8(cfg.version));
  h->set_hostname(base::SanitizeUTF8(cfg.hostname));
  if (generation) h->set_bundle_generation(*generation);
  h->set_host_key(base::SanitizeUTF8(cfg.hostKey));
  h->set_agent_kind("waf");
  return m;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int32_t clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

using Stream = grpc::ClientReaderWriter<pb::AgentMessage, pb::ServerMessage>;
using AsyncStream = grpc::ClientAsyncReaderWriter<pb::AgentMessage, pb::ServerMessage>;

// One attempt's stream, driven by a thread of its own: every read, write and
// completion goes through one completion queue that only that thread waits
// on, so a write completing wakes no other thread (on a synchronous stream
// each write woke the thread blocked in its read, two context switches per
// decision record). Other threads hand messages over through the outbox and
// wake the driver only when it has no write in flight; the attempt's thread
// takes the plane's messages one at a time, and the next is read only once
// it took the last. Sends after the stream ended fail instead of touching a
// stream that is gone.
class LiveStream {
 public:
  // Messages queued beyond this make a sender wait (the plane's flow control
  // reaches the senders through it).
  static constexpr size_t kRoom = 64;

  LiveStream(pb::AgentControl::Stub& stub, grpc::ClientContext& call)
      : call_(call), rw_(stub.PrepareAsyncStream(&call, &cq_)) {
    rw_->StartCall(tag(kStart));
    driver_ = std::thread([this] { drive(); });
  }
  ~LiveStream() { Finish(); }  // the call must still be alive here
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  // Queues a message and waits until it is written (wait) or only until there
  // is room. more: another message follows at once, so this one neither
  // wakes the driver nor goes out alone (it may wait in gRPC's buffer).
  Error Send(pb::AgentMessage m, bool wait, bool more = false) {
    std::unique_lock lock(mu_);
    sent_.wait(lock, [&] { return !open_ || outbox_.size() < kRoom; });
    if (!open_) return closedError();
    outbox_.push_back({std::move(m), more});
    const uint64_t seq = ++queued_;
    // A run of messages wakes the driver once, with its last (or when the
    // outbox is full); a write in flight brings the driver back by itself.
    if (!writing_ && (!more || outbox_.size() >= kRoom)) wakeLocked();
    if (!wait) return {};
    sent_.wait(lock, [&] { return written_ >= seq || !open_; });
    if (written_ >= seq) return {};
    return closedError();
  }

  // The plane's next message; false once its side ended.
  bool Read(pb::ServerMessage& m) {
    std::unique_lock lock(mu_);
    inboxCv_.wait(lock, [&] { return inboxFull_ || readEnded_; });
    if (!inboxFull_) return false;
    m.Swap(&inbox_);
    inboxFull_ = false;
    if (held_) wakeLocked();  // the driver holds the next one
    return true;
  }

  // The agent ends its side: what is queued is written, then the stream is
  // half-closed; reads go on until the plane ends the call.
  void HalfClose() {
    std::lock_guard lock(mu_);
    halfClose_ = true;
    wakeLocked();
  }

  // Stops sending and waits for the call's status. The driver and the
  // call's stream are gone after, so the call may end while another thread
  // still holds this (its sends fail).
  grpc::Status Finish() {
    {
      std::lock_guard lock(mu_);
      if (!driver_.joinable()) return status_;
      if (!readEnded_) call_.TryCancel();
    }
    driver_.join();
    rw_.reset();
    return status_;
  }

 private:
  enum Tag : uintptr_t { kStart = 1, kRead, kWrite, kWritesDone, kFinish, kWake };
  static void* tag(Tag t) { return reinterpret_cast<void*>(t); }

  struct Outgoing {
    pb::AgentMessage m;
    bool more = false;
  };

  Error closedError() const { return Error(writeFailed_ ? "send: stream broken" : "stream closed"); }

  // mu_ held. An alarm already past its deadline puts its tag on the queue
  // from this thread; one due "now" would be rounded up to the next
  // millisecond and go through gRPC's timer thread, a hop more.
  void wakeLocked() {
    if (wakeArmed_ || finished_) return;
    wakeArmed_ = true;
    alarm_.Set(&cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), tag(kWake));
  }

  // mu_ held. The plane's side ended (or the call never started): Read
  // answers false from here on.
  void endReadsLocked() {
    readEnded_ = true;
    inboxCv_.notify_all();
  }

  // mu_ held. Senders fail from here on; what is still queued is dropped.
  void closeSendsLocked() {
    open_ = false;
    outbox_.clear();
    sent_.notify_all();
  }

  // Starts what is due: a read, the next write, the half-close, the finish.
  void pump() {
    std::unique_lock lock(mu_);
    if (!started_ && !readEnded_) return;
    if (held_ && !inboxFull_) {
      inbox_.Swap(&in_);
      inboxFull_ = true;
      held_ = false;
      inboxCv_.notify_all();
    }
    if (started_ && !readPending_ && !readEnded_ && !held_) {
      readPending_ = true;
      rw_->Read(&in_, tag(kRead));
    }
    if (readEnded_ && open_) closeSendsLocked();
    if (started_ && !writing_ && !outbox_.empty() && open_) {
      current_ = std::move(outbox_.front().m);
      bool more = outbox_.front().more || outbox_.size() > 1;
      outbox_.pop_front();
      writing_ = true;
      sent_.notify_all();  // room again
      lock.unlock();
      grpc::WriteOptions options;
      if (more) options.set_buffer_hint();
      rw_->Write(current_, options, tag(kWrite));
      return;  // the rest after its completion
    }
    if (halfClose_ && open_ && !writing_ && outbox_.empty()) {
      closeSendsLocked();
      writesDonePending_ = true;
      rw_->WritesDone(tag(kWritesDone));
    }
    if (readEnded_ && !finishSent_) {
      // gRPC wants no write in flight while the call completes.
      if (!writing_ && !writesDonePending_) {
        finishSent_ = true;
        rw_->Finish(&status_, tag(kFinish));
      }
    }
  }

  void handle(Tag t, bool ok) {
    std::lock_guard lock(mu_);
    switch (t) {
      case kStart:
        started_ = ok;
        if (!ok) endReadsLocked();
        break;
      case kRead:
        readPending_ = false;
        if (ok) {
          held_ = true;
        } else {
          endReadsLocked();
        }
        break;
      case kWrite:
        writing_ = false;
        if (ok) {
          ++written_;
        } else {
          writeFailed_ = true;
          closeSendsLocked();
        }
        sent_.notify_all();
        break;
      case kWritesDone:
        writesDonePending_ = false;
        break;
      case kFinish:
        finished_ = true;
        break;
      case kWake:
        wakeArmed_ = false;
        break;
    }
  }

  void drive() {
    bool cancelled = false;
    while (true) {
      pump();
      {
        std::lock_guard lock(mu_);
        if (finished_) {
          if (!wakeArmed_) break;
          if (!cancelled) alarm_.Cancel();
          cancelled = true;
        }
      }
      void* got = nullptr;
      bool ok = false;
      if (!cq_.Next(&got, &ok)) break;
      handle(static_cast<Tag>(reinterpret_cast<uintptr_t>(got)), ok);
    }
    cq_.Shutdown();
    void* got = nullptr;
    bool ok = false;
    while (cq_.Next(&got, &ok)) {
    }
  }

  grpc::ClientContext& call_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<AsyncStream> rw_;
  grpc::Alarm alarm_;

  std::mutex mu_;
  std::condition_variable sent_;     // senders: room, or their message's fate
  std::condition_variable inboxCv_;  // the attempt's thread: a message, or the end
  std::deque<Outgoing> outbox_;
  uint64_t queued_ = 0, written_ = 0;
  pb::AgentMessage current_;  // the write in flight
  pb::ServerMessage in_;      // the read in flight, or the message held back
  pb::ServerMessage inbox_;
  bool open_ = true, started_ = false, readPending_ = false, readEnded_ = false;
  bool held_ = false, inboxFull_ = false, writing_ = false, writeFailed_ = false;
  bool halfClose_ = false, writesDonePending_ = false, finishSent_ = false, finished_ = false;
  bool wakeArmed_ = false;
  grpc::Status status_;

  std::thread driver_;  // last: starts once the rest is built
};

}  // namespace

pb::AgentMessage ackMessage(const std::string& id, bool ok, const std::string& error) {
  pb::AgentMessage m;
  auto* a = m.mutable_ack();
  a->set_command_id(base::SanitizeUTF8(id));
  a->set_ok(ok);
  a->set_error(base::SanitizeUTF8(error));
  return m;
}

pb::WAFDecisionEvent decisionEvent(decision::decisionRecord r) {
  // Each text moves into the event; only one that is not valid UTF-8 is
  // copied, cleaned.
  auto text = [](std::string& t) { return base::SanitizeUTF8(std::move(t)); };
  pb::WAFDecisionEvent e;
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(r.Time.time_since_epoch()).count();
  e.set_ts_unix(ts != 0 ? ts : unixNow());
  e.set_method(text(r.Method));
  e.set_host(text(r.Host));
  e.set_uri(text(r.URI));
  e.set_remote_ip(text(r.RemoteIP));
  e.set_status(0);
  e.set_score(clamp32(r.Score));
  e.set_action(text(r.Action));
  for (auto& c : r.Categories) e.add_categories(text(c));
  e.set_match_detail(text(r.MatchDetail));
  e.set_analyze_method(text(r.AnalyzeMethod));
  e.set_app_id(text(r.AppID));
  e.set_user_agent(text(r.UserAgent));
  e.set_content_type(text(r.ContentType));
  e.set_body_size(clamp32(r.BodySize));
  e.set_body_preview(text(r.BodyPreview));
  e.set_cwe(text(r.CWE));
  e.set_latency_us(clamp32(r.LatencyUs));
  return e;
}

ControlLink::ControlLink(LinkHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.applyBundle) hooks_.applyBundle = [](bundle::Bundle b) { bundle::applyBundle(std::move(b)); };
  if (!hooks_.hostInfoJSON) {
    hooks_.hostInfoJSON = [] { return control::HostInfoJSON(control::CollectHostInfo("waf")); };
  }
  if (!hooks_.wait) {
    hooks_.wait = [](const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
  }
  queue_ = hooks_.queue ? hooks_.queue : &decision::DecisionQueue();
}

ControlLink::~ControlLink() {
  if (drain_.joinable()) {
    drain_.request_stop();
    drain_.join();
  }
  WaitStreamTask();
  tasks_.Wait();
}

bool ControlLink::startTask(std::function<void()> fn) {
  // Ended tasks are joined as new ones start, so a long-lived link keeps
  // only the threads still running (each Welcome starts one).
  if (Error e = tasks_.Start(std::move(fn)); !e.ok()) {
    base::Log("[agent-grpc] " + e.message());
    return false;
  }
  return true;
}

base::Error ControlLink::EnableAgentGRPCStream(const std::string& serverAddr, const std::string& serverName,
                                               const std::string& certPath, const std::string& keyPath,
                                               const std::string& caPath, const std::string& agentName,
                                               const std::string& hostKey) {
  if (serverAddr.empty()) return Error("agent gRPC: serverAddr required");
  if (agentName.empty()) return Error("agent gRPC: agent_name required");
  auto pem = controlchannel::ReadPEMFiles(certPath, keyPath, caPath);
  if (!pem.ok()) return pem.error();
  grpcStreamConfig cfg;
  cfg.serverAddr = serverAddr;
  cfg.serverName = serverName;
  cfg.certPEM = std::move(pem->certPEM);
  cfg.keyPEM = std::move(pem->keyPEM);
  cfg.caPEM = std::move(pem->caPEM);
  cfg.agentName = agentName;
  cfg.hostname = controlchannel::HostName();
  cfg.version = "quarn-waf-agent/" + std::string(base::BuildVersion());
  cfg.hostKey = hostKey;
  {
    // The key's entry exists from here on, so a rotation only replaces it
    // and never grows the environment while other threads read it.
    std::lock_guard env(envMu);
    if (!std::getenv("QUARN_HOST_KEY")) ::setenv("QUARN_HOST_KEY", hostKey.c_str(), 1);
  }
  {
    std::lock_guard lock(cfgMu_);
    cfg_ = std::move(cfg);
  }
  if (!drain_.joinable()) drain_ = std::jthread([this](std::stop_token st) { drainTelemetryQueue(st); });
  return {};
}

void ControlLink::SetSecurityDataDir(std::string dir) {
  std::lock_guard lock(cfgMu_);
  secDataDir_ = std::move(dir);
}

std::string ControlLink::SecurityDataDir() const {
  std::lock_guard lock(cfgMu_);
  return secDataDir_;
}

void ControlLink::SetCommandHandlers(
    std::function<void(SendFunc)> reportSecurityDataStatus,
    std::function<void(const agent::v1::FetchSecurityData&, SendFunc)> handleFetchSecurityData,
    std::function<void(const agent::v1::SelfUpdate&, SendFunc)> handleSelfUpdate) {
  hooks_.reportSecurityDataStatus = std::move(reportSecurityDataStatus);
  hooks_.handleFetchSecurityData = std::move(handleFetchSecurityData);
  hooks_.handleSelfUpdate = std::move(handleSelfUpdate);
}

int64_t ControlLink::LastAppliedGeneration() const {
  std::lock_guard lock(cfgMu_);
  return lastGeneration_;
}

std::optional<grpcStreamConfig> ControlLink::Config() const {
  std::lock_guard lock(cfgMu_);
  return cfg_;
}

StatusError ControlLink::PerformInitialHandshake(const base::Context& ctx) {
  auto cfg = Config();
  if (!cfg) return plain(Error("agent gRPC: not configured"));
  auto channel = makeChannel(*cfg);
  if (!channel.ok()) return plain(channel.error());
  auto stub = pb::AgentControl::NewStub(*channel);
  grpc::ClientContext call;
  // The bound of the whole probe is the call's deadline, so a silent plane
  // ends it as DeadlineExceeded; the caller's context cancels it early.
  call.set_deadline(std::chrono::system_clock::now() + hooks_.probeTimeout);
  auto cancel = ctx.OnCancel([&] { call.TryCancel(); });
  std::unique_ptr<Stream> stream = stub->Stream(&call);
  if (!stream) return plain(Error("open stream: no stream"));

  if (!stream->Write(helloMessage(*cfg, std::nullopt))) {
    grpc::Status s = stream->Finish();
    return wrap("send hello", statusError(s));
  }
  pb::ServerMessage first;
  if (!stream->Read(&first)) {
    grpc::Status s = stream->Finish();
    if (s.ok()) return plain(Error("EOF"));
    return statusError(s);
  }
  if (!first.has_welcome()) {
    call.TryCancel();
    stream->Finish();
    return plain(Error("expected Welcome, got " + std::string(agent::v1::MemberTypeName(first))));
  }
  stream->WritesDone();
  call.TryCancel();  // the probe's connection ends here
  stream->Finish();
  return {};
}

void ControlLink::StartAgentGRPCStreamIfConfigured(const base::Context& runCtx) {
  auto cfg = Config();
  if (!cfg || streamTask_.joinable()) return;
  streamTask_ = std::thread([this, runCtx, c = *cfg] { runAgentGRPCStream(runCtx, c); });
}

void ControlLink::WaitStreamTask() {
  if (streamTask_.joinable()) streamTask_.join();
}

void ControlLink::runAgentGRPCStream(base::Context runCtx, grpcStreamConfig cfg) {
  auto delay = std::chrono::seconds(1);
  while (!runCtx.Cancelled()) {
    // The key may have been rotated by the previous attempt.
    if (auto now = Config()) cfg.hostKey = now->hostKey;
    StatusError e = dialAndServeStream(runCtx, cfg);
    if (runCtx.Cancelled()) return;
    if (!e.ok()) {
      base::Log("[agent-grpc] stream ended: " + e.error.message() + " (reconnect in " +
                std::to_string(delay.count()) + "s)");
    }
    if (!hooks_.wait(runCtx, delay)) return;
    delay = std::min(delay * 2, std::chrono::seconds(30));
  }
}

void ControlLink::setSendHook(SendFunc f, RecordFunc records) {
  std::lock_guard lock(hookMu_);
  sendHook_ = std::move(f);
  recordHook_ = std::move(records);
}

StatusError ControlLink::dialAndServeStream(const base::Context& runCtx, const grpcStreamConfig& cfg) {
  auto channel = makeChannel(cfg);
  if (!channel.ok()) return plain(channel.error());
  auto stub = pb::AgentControl::NewStub(*channel);
  grpc::ClientContext call;
  auto cancelCall = runCtx.OnCancel([&] { call.TryCancel(); });
  auto live = std::make_shared<LiveStream>(*stub, call);
  SendFunc send = [live](const pb::AgentMessage& m) { return live->Send(m, true); };

  int64_t generation = LastAppliedGeneration();
  if (Error e = send(helloMessage(cfg, generation)); !e.ok()) {
    return wrap("send hello", statusError(live->Finish()));
  }
  setSendHook(send, [live](pb::AgentMessage m, bool more) { return live->Send(std::move(m), false, more); });
  base::Log("[agent-grpc] connected to " + cfg.serverAddr + " as " + base::Quote(cfg.agentName));

  base::Context attempt = runCtx.WithCancelChild();
  std::thread heartbeat([this, attempt, send] {
    do {
      pb::AgentMessage m;
      auto* hb = m.mutable_heartbeat();
      hb->set_unix_time(unixNow());
      hb->set_host_info_json(hooks_.hostInfoJSON());
      send(m);
    } while (attempt.WaitFor(hooks_.heartbeatInterval));
  });

  StatusError result;
  pb::ServerMessage m;
  while (true) {
    if (!live->Read(m)) {
      attempt.Cancel();
      heartbeat.join();
      setSendHook(nullptr, nullptr);
      grpc::Status s = live->Finish();
      if (!s.ok()) result = statusError(s);
      return result;
    }
    Error end;
    if (!dispatch(m, send, end)) {
      result = plain(end);
      break;
    }
  }
  attempt.Cancel();
  heartbeat.join();
  setSendHook(nullptr, nullptr);
  // The agent ends this stream itself (a key rotation): half-close and let
  // the plane finish the call, so the last answer written (the rotation's
  // acknowledgement) is delivered rather than cut off by a cancel. A plane
  // that keeps the call open is cut off after a short grace.
  live->HalfClose();
  {
    base::Context grace = runCtx.WithTimeout(hooks_.closeGrace);
    auto cut = grace.OnCancel([&] { call.TryCancel(); });
    pb::ServerMessage rest;
    while (live->Read(rest)) {
    }
  }
  live->Finish();
  return result;
}

bool ControlLink::dispatch(const ServerMessage& m, const SendFunc& send, base::Error& end) {
  if (m.has_welcome()) {
    base::Log("[agent-grpc] welcome: agent_id=" + m.welcome().agent_id() +
              " heartbeat=" + std::to_string(m.welcome().heartbeat_seconds()) + "s");
    if (hooks_.reportSecurityDataStatus) startTask([this, send] { hooks_.reportSecurityDataStatus(send); });
  } else if (m.has_bundle()) {
    handleBundleUpdate(m.bundle(), send);
  } else if (m.has_key_rotation()) {
    const auto& k = m.key_rotation();
    base::Log("[agent-grpc] key rotation received command_id=" + k.command_id());
    if (!k.new_host_key().empty()) {
      std::lock_guard lock(cfgMu_);
      if (cfg_) cfg_->hostKey = k.new_host_key();
      std::lock_guard env(envMu);
      ::setenv("QUARN_HOST_KEY", k.new_host_key().c_str(), 1);
    }
    send(ackMessage(k.command_id(), true, ""));
    end = Error("key rotation applied — reconnecting");
    return false;
  } else if (m.has_ping()) {
    pb::AgentMessage hb;
    hb.mutable_heartbeat()->set_unix_time(unixNow());
    send(hb);
  } else if (m.has_fetch_security_data()) {
    // A command whose task cannot start is still answered, once.
    const auto& cmd = m.fetch_security_data();
    if (hooks_.handleFetchSecurityData &&
        !startTask([this, cmd, send] { hooks_.handleFetchSecurityData(cmd, send); })) {
      send(ackMessage(cmd.command_id(), false, "cannot start task"));
    }
  } else if (m.has_self_update()) {
    const auto& cmd = m.self_update();
    if (hooks_.handleSelfUpdate && !startTask([this, cmd, send] { hooks_.handleSelfUpdate(cmd, send); })) {
      send(ackMessage(cmd.command_id(), false, "cannot start task"));
    }
  }
  return true;
}

void ControlLink::handleBundleUpdate(const agent::v1::BundleUpdate& cmd, const SendFunc& send) {
  if (cmd.bundle_json().empty()) {
    // Every command with an id gets exactly one answer.
    if (!cmd.command_id().empty()) send(ackMessage(cmd.command_id(), false, "empty bundle_json"));
    return;
  }
  auto decoded = bundle::DecodeBundle(cmd.bundle_json());
  if (!decoded.ok()) {
    base::Log("[agent-grpc] decode bundle: " + decoded.error().message());
    send(ackMessage(cmd.command_id(), false, decoded.error().message()));
    return;
  }
  bundle::Bundle b = std::move(*decoded);
  if (cmd.generation() != 0) b.Generation = cmd.generation();
  int64_t generation = b.Generation;
  hooks_.applyBundle(std::move(b));
  {
    std::lock_guard lock(cfgMu_);
    lastGeneration_ = generation;
  }
  send(ackMessage(cmd.command_id(), true, ""));
}

void ControlLink::drainTelemetryQueue(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto r = queue_->Pop(std::chrono::milliseconds(200));
    if (!r) continue;
    RecordFunc hook;
    {
      std::lock_guard lock(hookMu_);
      hook = recordHook_;
    }
    if (!hook) continue;  // no stream up: dropped
    pb::AgentMessage m;
    *m.mutable_decision() = decisionEvent(std::move(*r));
    // While more events wait, each may stay in gRPC's buffer until the last
    // of the run goes out: one flush for many events.
    hook(std::move(m), queue_->Size() > 0);
  }
}

ControlLink& ProcessLink() {
  static ControlLink* link = new ControlLink();
  return *link;
}

base::Error EnableAgentGRPCStream(const std::string& serverAddr, const std::string& serverName,
                                  const std::string& certPath, const std::string& keyPath, const std::string& caPath,
                                  const std::string& agentName, const std::string& hostKey) {
  return ProcessLink().EnableAgentGRPCStream(serverAddr, serverName, certPath, keyPath, caPath, agentName, hostKey);
}
void SetSecurityDataDir(std::string dir) { ProcessLink().SetSecurityDataDir(std::move(dir)); }
StatusError PerformInitialHandshake(const base::Context& ctx) { return ProcessLink().PerformInitialHandshake(ctx); }
void StartAgentGRPCStreamIfConfigured(const base::Context& runCtx) {
  ProcessLink().StartAgentGRPCStreamIfConfigured(runCtx);
}
void emitDecisionGRPC(decision::decisionRecord r) { decision::DecisionQueue().Push(std::move(r)); }

}  // namespace quarn::agent::controlstream
