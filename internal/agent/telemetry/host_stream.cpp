/*
 * Keeps one two-way gRPC stream open to the control server, over which the host sends heartbeats
 * and telemetry and receives commands. EnableEBPFGRPCStream stores the settings and
 * StartEBPFGRPCStreamIfConfigured starts the thread that dials, serves and reconnects until its
 * context ends. While connected, that thread reads and dispatches messages, and three ticker
 * threads and background tasks write through one shared Sender. The registered managers are
 * guarded by mu_ and used through copies; streamMu_ guards the thread itself. StartHostStreamStep
 * puts the calls in their order: register, enable, start.
 */
#include "internal/agent/telemetry/host_stream.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/v1/agent_control.grpc.pb.h"
#include "internal/agent/control/channel/channel.h"
#include "internal/agent/control/hostinfo.h"
#include "internal/agent/telemetry/trace_source.h"
#include "internal/base/duration.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/base/version.h"

namespace quarn::agent::telemetry {
namespace {

using base::Error;
namespace pb = agent::v1;
using Stream = grpc::ClientReaderWriter<pb::AgentMessage, pb::ServerMessage>;

constexpr std::string_view kTag = "[ebpf-grpc] ";
constexpr const char* kNotSupported = "not supported on the host-telemetry stream";

void logLine(const std::string& s) { base::Log(std::string(kTag) + s); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One attempt's stream behind its send lock. Sends after the attempt ended
// fail instead of touching a stream that is gone.
struct Sender {
  // A gRPC stream allows one Write at a time beside one Read. The tickers, the reading thread and
  // the tasks all write, so each Write has to hold this.
  std::mutex mu;  // the send lock
  // Borrowed from the attempt that opened it; null once Close has run.
  Stream* stream = nullptr;

  Error Send(const pb::AgentMessage& m) {
    std::lock_guard lock(mu);
    if (!stream) return Error("stream closed");
    if (!stream->Write(m)) return Error("send: stream broken");
    return {};
  }
  // Takes the same lock as Send and so waits for a Write in progress. After it returns, copies of
  // the send function held by late tasks get an error instead of reaching the stream.
  void Close() {
    std::lock_guard lock(mu);
    stream = nullptr;
  }
};

// Text goes through SanitizeUTF8 because protobuf string fields must hold valid UTF-8, and names
// and keys come from the host's configuration.
pb::AgentMessage helloMessage(const ebpfGRPCStreamConfig& cfg) {
  pb::AgentMessage m;
  auto* h = m.mutable_hello();
  h->set_agent_name(base::SanitizeUTF8(cfg.agentName));
  h->set_agent_version(base::SanitizeUTF8("quarn-host-agent/" + std::string(base::BuildVersion())));
  h->set_hostname(base::SanitizeUTF8(cfg.hostname));
  h->set_host_key(base::SanitizeUTF8(cfg.hostKey));
  return m;
}

// A task that ticks every interval (the first tick one interval after the
// start) until its context ends.
template <class F>
void everyTick(const base::Context& ctx, std::chrono::nanoseconds interval, F&& onTick) {
  using clock = std::chrono::steady_clock;
  // Deadlines are kept as points in time, so the work of a tick does not shift the next one. With
  // a 10 s interval, a tick at 10 s that takes 3 s is followed by one at 20 s; one that runs until
  // 35 s is followed by one at 45 s.
  auto next = clock::now() + interval;
  while (true) {
    auto left = next - clock::now();
    if (left > clock::duration::zero() && !ctx.WaitFor(left)) return;
    // Needed for the case where the deadline has already passed and the wait above, which would
    // notice the end, was skipped.
    if (ctx.Cancelled()) return;
    onTick();
    next += interval;
    // A tick that took longer than the interval does not queue up more.
    if (auto now = clock::now(); next < now) next = now + interval;
  }
}

}  // namespace

// Telemetry travels as an acknowledgement with a fixed command id: the payload sits in the error
// field while ok is true, so a receiver has to go by the id.
pb::AgentMessage telemetryMessage(const PushPayload& p) {
  pb::AgentMessage m;
  auto* a = m.mutable_ack();
  a->set_command_id("ebpf:telemetry");
  a->set_ok(true);
  // The writer replaces invalid UTF-8, so the text needs no cleaning.
  a->set_error(PayloadText(p));
  return m;
}

void sendEBPFTelemetry(const SendFunc& send, const PushPayload& p) {
  pb::AgentMessage m;
  try {
    m = telemetryMessage(p);
  } catch (const std::exception&) {
    return;  // an encoding failure sends nothing
  }
  // The result is dropped, so a payload that could not be sent is not tried again here.
  send(m);
}

// The lambda reads o_ because o has been moved from by then. This needs o_ to be declared before
// updates_ in the class, as members are initialised in the order of their declaration.
HostStream::HostStream(HostStreamOptions o) : o_(std::move(o)), updates_([this] {
  controlcommands::Options u = o_.selfUpdate;
  u.logTag = std::string(kTag);
  return u;
}()) {
  if (!o_.wait) {
    o_.wait = [](const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
  }
  if (!o_.hostInfoJSON) {
    o_.hostInfoJSON = [] { return control::HostInfoJSON(control::CollectHostInfo("ebpf")); };
  }
}

HostStream::~HostStream() {
  // The stream thread goes first, since it is the one that starts tasks. Nothing is cancelled
  // here: unless the context given to the stream has ended, this join blocks.
  WaitStreamTask();
  tasks_.Wait();
}

// False means that fn will not run; the reason has been logged, and the caller answers the server
// if it has to.
bool HostStream::startTask(std::function<void()> fn) {
  if (Error e = tasks_.Start(std::move(fn)); !e.ok()) {
    logLine(e.message());
    return false;
  }
  return true;
}

void HostStream::SetEBPFManagers(std::shared_ptr<ebpf::Manager> mgr, std::shared_ptr<ebpf::trace::TraceManager> tracer) {
  // Built before the lock is taken, and before tracer is moved from below.
  auto source = TracerSource(tracer);
  std::lock_guard lock(mu_);
  reg_.mgr = std::move(mgr);
  reg_.tracer = std::move(tracer);
  reg_.traceSource = std::move(source);
}

void HostStream::SetEBPFGeoEnricher(std::shared_ptr<GeoIPEnricher> enricher) {
  std::lock_guard lock(mu_);
  reg_.geo = std::move(enricher);
}

void HostStream::SetEBPFPushClientRef(std::shared_ptr<PushClient> client) {
  std::lock_guard lock(mu_);
  reg_.push = std::move(client);
}

// The copy holds shared pointers, so what it names stays alive for the user even if another one is
// registered meanwhile, and mu_ is not held during slow work.
HostStream::registry HostStream::snapshot() const {
  std::lock_guard lock(mu_);
  return reg_;
}

HostTargets HostStream::targets() {
  // Taken anew for each bundle, so a bundle meets the managers registered at that moment and not
  // those from the time of connecting.
  registry r = snapshot();
  HostTargets t;
  t.dataplane = ManagerTables(r.mgr);
  t.tracer = r.tracer;
  t.geo = r.geo;
  t.spawn = [this](std::function<void()> job) { startTask(std::move(job)); };
  t.now = o_.now;
  return t;
}

// Reads the key files once, here; reconnects use the stored contents. On an error cfg_ is left as
// it was, and mu_ is taken only after the file reads.
base::Error HostStream::EnableEBPFGRPCStream(const std::string& serverAddr, const std::string& serverName,
                                             const std::string& certPath, const std::string& keyPath,
                                             const std::string& caPath, const std::string& agentName,
                                             const std::string& hostKey) {
  if (serverAddr.empty()) return Error("ebpf grpc: serverAddr required");
  auto pem = controlchannel::ReadPEMFiles(certPath, keyPath, caPath);
  if (!pem.ok()) return pem.error();
  ebpfGRPCStreamConfig cfg;
  cfg.serverAddr = serverAddr;
  cfg.serverName = serverName;
  cfg.certPEM = std::move(pem->certPEM);
  cfg.keyPEM = std::move(pem->keyPEM);
  cfg.caPEM = std::move(pem->caPEM);
  cfg.hostname = controlchannel::HostName();
  // Without a name, a host called web1 becomes web1@ebpf.
  cfg.agentName = agentName.empty() ? cfg.hostname + "@ebpf" : agentName;
  cfg.hostKey = hostKey;
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
  return {};
}

std::optional<ebpfGRPCStreamConfig> HostStream::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void HostStream::StartEBPFGRPCStreamIfConfigured(const base::Context& runCtx) {
  auto cfg = Config();
  if (!cfg) return;
  std::lock_guard lock(streamMu_);
  if (stream_.joinable()) {
    // A stream still running makes a second start a no-op. A finished thread is still joinable and
    // must be joined, because assigning to a joinable std::thread ends the process.
    if (!streamDone_->load(std::memory_order_acquire)) return;
    stream_.join();
  }
  // Each thread gets its own flag and shares its ownership, so a new start cannot reset the flag
  // of an older thread.
  streamDone_ = std::make_shared<std::atomic<bool>>(false);
  // The configuration is copied in, so a later EnableEBPFGRPCStream does not change a stream that
  // is running.
  stream_ = std::thread([this, runCtx, c = *cfg, done = streamDone_] {
    runEBPFGRPCStream(runCtx, c);
    done->store(true, std::memory_order_release);
  });
}

// Holds streamMu_ while joining, so a start attempted meanwhile waits until the stream has ended.
void HostStream::WaitStreamTask() {
  std::lock_guard lock(streamMu_);
  if (stream_.joinable()) stream_.join();
}

void HostStream::runEBPFGRPCStream(base::Context runCtx, ebpfGRPCStreamConfig cfg) {
  std::chrono::nanoseconds delay = std::chrono::seconds(1);
  while (!runCtx.Cancelled()) {
    Error e = dialAndServeEBPFStream(runCtx, cfg);
    // Checked before logging, so a shutdown is not reported as a lost stream.
    if (runCtx.Cancelled()) return;
    if (!e.ok()) logLine("stream ended: " + e.message() + " (reconnect in " + base::FormatDuration(delay) + ")");
    if (!o_.wait(runCtx, delay)) return;
    // The waits run 1, 2, 4, 8, 16 and then 30 seconds. A stream that ended without an error is
    // not logged but waits just the same.
    delay = std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(30));
  }
}

// One connection from dialling to the final status. It returns ok only when the server closed the
// call with an OK status; in other cases the error text ends up in the reconnect log line.
base::Error HostStream::dialAndServeEBPFStream(const base::Context& runCtx, const ebpfGRPCStreamConfig& cfg) {
  auto channel =
      controlchannel::MakeChannel({cfg.serverAddr, cfg.serverName, cfg.certPEM, cfg.keyPEM, cfg.caPEM});
  if (!channel.ok()) return channel.error();
  auto stub = pb::AgentControl::NewStub(*channel);
  grpc::ClientContext call;
  // A blocked Read ends when the run does.
  auto cancelCall = runCtx.OnCancel([&] { call.TryCancel(); });
  std::unique_ptr<Stream> stream = stub->Stream(&call);
  if (!stream) return Error("open stream: no stream");

  // Shared, because tasks started by dispatch keep a copy of send and may outlive this function;
  // the stream itself does not.
  auto sender = std::make_shared<Sender>();
  sender->stream = stream.get();
  SendFunc send = [sender](const pb::AgentMessage& m) { return sender->Send(m); };
  if (Error e = send(helloMessage(cfg)); !e.ok()) {
    sender->Close();
    // Write only says that it failed. Finish gives the status with the actual reason, such as a
    // rejected certificate.
    return Error(controlchannel::StatusText(stream->Finish())).wrap("send hello");
  }
  logLine("connected to " + cfg.serverAddr + " as " + base::Quote(cfg.agentName));

  // The collector is settled here for the whole connection; a push client registered later is
  // picked up at the next one.
  registry r = snapshot();
  std::shared_ptr<PushClient> collector = r.push;
  if (!collector) {
    // Only for its collectors: never started, so its container enricher
    // has no container list.
    collector = std::make_shared<PushClient>("", "", "", r.mgr, r.traceSource, o_.collectOptions);
  }

  base::Context heartbeatCtx = runCtx.WithCancelChild();
  base::Context fastCtx = runCtx.WithCancelChild();
  base::Context mediumCtx = runCtx.WithCancelChild();
  auto beat = [this, send] {
    pb::AgentMessage m;
    auto* hb = m.mutable_heartbeat();
    hb->set_unix_time(unixNow());
    try {
      hb->set_host_info_json(o_.hostInfoJSON());
    } catch (const std::exception&) {
      // sent without the facts
    }
    send(m);
  };
  // The first heartbeat goes out before anything else is read or sent.
  beat();
  // The first tick comes one interval from now, which is why the first beat is sent by hand above.
  std::thread heartbeat([heartbeatCtx, beat, interval = o_.heartbeatInterval] { everyTick(heartbeatCtx, interval, beat); });
  std::thread fast([this, fastCtx, send, collector] {
    everyTick(fastCtx, o_.fastInterval, [&] {
      PushPayload p;
      collector->collectFast(p);
      // The fast round is skipped when it found nothing; the medium round below is sent each time.
      if (!p.metrics && p.events.empty() && p.trace_events.empty() && p.enforcement.empty()) return;
      sendEBPFTelemetry(send, p);
    });
  });
  std::thread medium([this, mediumCtx, send, collector] {
    everyTick(mediumCtx, o_.mediumInterval, [&] {
      PushPayload p;
      collector->collectMedium(p);
      sendEBPFTelemetry(send, p);
    });
  });

  // Reused for each message, so a task that runs on after dispatch needs its own copy of what it
  // uses.
  pb::ServerMessage m;
  while (stream->Read(&m)) dispatch(m, send);

  // All three are cancelled before the first join, so that they wind down side by side. The joins
  // must come before the function returns, as destroying a joinable thread ends the process.
  mediumCtx.Cancel();
  fastCtx.Cancel();
  heartbeatCtx.Cancel();
  medium.join();
  fast.join();
  heartbeat.join();
  // No Write may be in flight while the call completes.
  sender->Close();
  grpc::Status s = stream->Finish();
  if (s.ok()) return {};
  return Error(controlchannel::StatusText(s));
}

// Runs on the reading thread, so a slow branch delays the next message; status reports and
// self-updates therefore go to tasks. A message of a kind not listed here is ignored.
void HostStream::dispatch(const pb::ServerMessage& m, const SendFunc& send) {
  auto ack = [&](const std::string& id, bool ok, const std::string& error) {
    // Without a command id the server could not match the answer, so none is sent.
    if (!id.empty()) send(controlstream::ackMessage(id, ok, error));
  };
  if (m.has_welcome()) {
    logLine("welcome: agent_id=" + m.welcome().agent_id() +
            " heartbeat=" + std::to_string(m.welcome().heartbeat_seconds()) + "s");
    startTask([this, send] { reportHostSecurityDataStatus(send); });
  } else if (m.has_ping()) {
    // A ping is answered with the time alone; the host facts go with the regular heartbeats.
    pb::AgentMessage hb;
    hb.mutable_heartbeat()->set_unix_time(unixNow());
    send(hb);
  } else if (m.has_bundle()) {
    const auto& b = m.bundle();
    if (b.bundle_json().empty()) {
      ack(b.command_id(), false, "empty bundle_json");
      return;
    }
    // On the receiving task: the next message is read once this is applied.
    Error e = applyEBPFBundle(targets(), b.bundle_json());
    ack(b.command_id(), e.ok(), e.message());
  } else if (m.has_self_update()) {
    const auto& cmd = m.self_update();
    // Without an id the outcome is only logged.
    SendFunc answer = cmd.command_id().empty() ? SendFunc([](const pb::AgentMessage&) { return Error(); }) : send;
    // cmd is a reference into m, but the capture copies it, so the task is unaffected when the
    // next Read overwrites the message.
    if (!startTask([this, cmd, answer] { handleHostSelfUpdate(cmd, answer); })) {
      // The task that would have answered does not exist, so the refusal is sent from here.
      ack(cmd.command_id(), false, "cannot start task");
    }
  } else if (m.has_key_rotation()) {
    ack(m.key_rotation().command_id(), false, kNotSupported);
  } else if (m.has_fetch_security_data()) {
    ack(m.fetch_security_data().command_id(), false, kNotSupported);
  }
}

// Sends a document of the form {"geoip-country":...} as an acknowledgement with a fixed id, once
// after each welcome. An exception is caught here and logged, so it cannot leave the task.
void HostStream::reportHostSecurityDataStatus(const SendFunc& send) const {
  try {
    std::string doc = "{\"geoip-country\":";
    controlcommands::AppendComponentInfoJSON(doc, controlcommands::componentInfo(o_.statusPath, false));
    doc += '}';
    send(controlstream::ackMessage("secdata:status", true, doc));
  } catch (const std::exception& e) {
    logLine(std::string("security-data status: ") + e.what());
  }
}

void HostStream::handleHostSelfUpdate(const pb::SelfUpdate& cmd, const SendFunc& send) const {
  updates_.handleSelfUpdate(cmd, send);
}

HostStream& ProcessHostStream() {
  // Created on first use and never deleted, so no destructor runs at exit that would wait for the
  // stream thread and its tasks.
  static HostStream* stream = new HostStream();
  return *stream;
}

void SetEBPFManagers(std::shared_ptr<ebpf::Manager> mgr, std::shared_ptr<ebpf::trace::TraceManager> tracer) {
  ProcessHostStream().SetEBPFManagers(std::move(mgr), std::move(tracer));
}
void SetEBPFGeoEnricher(std::shared_ptr<GeoIPEnricher> enricher) {
  ProcessHostStream().SetEBPFGeoEnricher(std::move(enricher));
}
void SetEBPFPushClientRef(std::shared_ptr<PushClient> client) {
  ProcessHostStream().SetEBPFPushClientRef(std::move(client));
}
base::Error EnableEBPFGRPCStream(const std::string& serverAddr, const std::string& serverName,
                                 const std::string& certPath, const std::string& keyPath, const std::string& caPath,
                                 const std::string& agentName, const std::string& hostKey) {
  return ProcessHostStream().EnableEBPFGRPCStream(serverAddr, serverName, certPath, keyPath, caPath, agentName,
                                                  hostKey);
}
void StartEBPFGRPCStreamIfConfigured(const base::Context& runCtx) {
  ProcessHostStream().StartEBPFGRPCStreamIfConfigured(runCtx);
}

// True means that the stream thread was started, not that a connection exists: dialling happens in
// the background and failures there lead to retries. False means that no stream was started, for
// want of a server or key files or because reading them failed.
bool StartHostStreamStep(const base::Context& runCtx, const HostStreamStepConfig& cfg,
                         std::shared_ptr<ebpf::Manager> mgr, std::shared_ptr<ebpf::trace::TraceManager> tracer,
                         std::shared_ptr<PushClient> push, HostStream& stream) {
  if (cfg.GRPCServer.empty()) return false;
  if (cfg.GRPCClientCert.empty() || cfg.GRPCClientKey.empty() || cfg.GRPCCACert.empty()) {
    base::Log(
        "WARNING: grpc-server configured but missing grpc-client-cert, grpc-client-key or grpc-ca-cert; gRPC "
        "disabled");
    return false;
  }
  // Registered before the start, since the stream takes its collector as soon as it connects.
  stream.SetEBPFManagers(std::move(mgr), std::move(tracer));
  // A null client leaves the registered one alone; with none at all, each connection builds its
  // own collector.
  if (push) stream.SetEBPFPushClientRef(std::move(push));
  std::string name = cfg.AgentName;
  if (name.empty()) {
    // If HOSTNAME is unset too, the name stays empty and EnableEBPFGRPCStream forms one from the
    // host name.
    if (const char* h = std::getenv("HOSTNAME")) name = h;
  }
  Error e = stream.EnableEBPFGRPCStream(cfg.GRPCServer, cfg.GRPCServerName, cfg.GRPCClientCert, cfg.GRPCClientKey,
                                        cfg.GRPCCACert, name, cfg.HostKey);
  if (!e.ok()) {
    base::Log("WARNING: eBPF gRPC stream init failed: " + e.message() + " (falling back to HTTP push)");
    return false;
  }
  stream.StartEBPFGRPCStreamIfConfigured(runCtx);
  base::Log("eBPF gRPC stream started \u2192 " + cfg.GRPCServer);
  return true;
}

}  // namespace quarn::agent::telemetry
