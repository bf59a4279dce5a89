#include "internal/agent/control/stream/stream.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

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

// One attempt's stream behind its send lock. Sends after the attempt ended
// fail instead of touching a stream that is gone.
struct Sender {
  std::mutex mu;  // the send lock
  Stream* stream = nullptr;

  // buffered: the message may wait in gRPC's buffer for the next unbuffered
  // send (the drain uses it while more events are queued).
  Error Send(const pb::AgentMessage& m, bool buffered = false) {
    std::lock_guard lock(mu);
    if (!stream) return Error("stream closed");
    grpc::WriteOptions options;
    if (buffered) options.set_buffer_hint();
    if (!stream->Write(m, options)) return Error("send: stream broken");
    return {};
  }
  void Close() {
    std::lock_guard lock(mu);
    stream = nullptr;
  }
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

void ControlLink::setSendHook(SendFunc f, SendFunc buffered) {
  std::lock_guard lock(hookMu_);
  sendHook_ = std::move(f);
  bufferedHook_ = std::move(buffered);
}

StatusError ControlLink::dialAndServeStream(const base::Context& runCtx, const grpcStreamConfig& cfg) {
  auto channel = makeChannel(cfg);
  if (!channel.ok()) return plain(channel.error());
  auto stub = pb::AgentControl::NewStub(*channel);
  grpc::ClientContext call;
  auto cancelCall = runCtx.OnCancel([&] { call.TryCancel(); });
  std::unique_ptr<Stream> stream = stub->Stream(&call);
  if (!stream) return plain(Error("open stream: no stream"));

  auto sender = std::make_shared<Sender>();
  sender->stream = stream.get();
  SendFunc send = [sender](const pb::AgentMessage& m) { return sender->Send(m); };

  int64_t generation = LastAppliedGeneration();
  if (Error e = send(helloMessage(cfg, generation)); !e.ok()) {
    sender->Close();
    return wrap("send hello", statusError(stream->Finish()));
  }
  setSendHook(send, [sender](const pb::AgentMessage& m) { return sender->Send(m, true); });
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
    if (!stream->Read(&m)) {
      // Finish after the heartbeat stopped writing: gRPC wants no Write in
      // flight while the call completes.
      attempt.Cancel();
      heartbeat.join();
      setSendHook(nullptr, nullptr);
      sender->Close();
      grpc::Status s = stream->Finish();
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
  sender->Close();
  // The agent ends this stream itself (a key rotation): half-close and let
  // the plane finish the call, so the last answer written (the rotation's
  // acknowledgement) is delivered rather than cut off by a cancel. A plane
  // that keeps the call open is cut off after a short grace.
  stream->WritesDone();
  {
    base::Context grace = runCtx.WithTimeout(hooks_.closeGrace);
    auto cut = grace.OnCancel([&] { call.TryCancel(); });
    pb::ServerMessage rest;
    while (stream->Read(&rest)) {
    }
  }
  stream->Finish();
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
    // While more events wait, each may stay in gRPC's buffer until the last
    // of the run goes out: one flush for many events.
    bool more = queue_->Size() > 0;
    SendFunc hook;
    {
      std::lock_guard lock(hookMu_);
      hook = more ? bufferedHook_ : sendHook_;
    }
    if (!hook) continue;  // no stream up: dropped
    pb::AgentMessage m;
    *m.mutable_decision() = decisionEvent(std::move(*r));
    hook(m);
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
