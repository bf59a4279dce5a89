#include "cmd/quarn-waf-agent/root.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <iostream>
#include <thread>

#include "cmd/quarn-waf-agent/fetchdata.h"
#include "internal/agent/control/channel/channel.h"
#include "internal/agent/control/commands/commands.h"
#include "internal/agent/control/stream/stream.h"
#include "internal/agent/api/handler.h"
#include "internal/agent/proxy/block_response.h"
#include "internal/agent/proxy/bundle_apply.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/restart/facility.h"
#include "internal/agent/restart/notify.h"
#include "internal/agent/restart/pidfile.h"
#include "internal/agent/runtime/hooks.h"
#include "internal/agent/runtime/listener.h"
#include "internal/agent/service/run.h"
#include "internal/base/context.h"
#include "internal/base/log.h"

namespace quarn::cmd {
namespace {

using base::Error;

constexpr const char* kShort = "Server-driven per-host WAF agent";
constexpr const char* kLong =
    "quarn-waf-agent connects to the Quarn control plane over mTLS gRPC\n"
    "and applies the routing/upstream configuration pushed from the dashboard.\n"
    "The agent never runs in \"static\" mode — listen ports and upstream targets\n"
    "are exclusively managed from the UI.";

// How long requests in flight may take once the agent stops.
constexpr std::chrono::seconds kExitDrainBound{10};
// How long the old copy of a hand-over lets them run while the new copy
// serves: long enough for downloads, bounded so that streams that never end
// do not keep one old copy, rule engine and all, alive per reload.
constexpr std::chrono::minutes kHandOverDrainBound{10};

// Signals reach the watcher through a pipe: the handler only writes the
// signal's number. The pipe is never closed: a signal after the watcher has
// ended only fills it.
int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(signalPipe[1], &b, 1);
  (void)n;
  errno = saved;
}

void capture(int sig) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

// The signal watcher of runAgent, from its first step to its end. SIGUSR2
// is captured at once: until upgrades are enabled (the restart facility
// exists) it is ignored with a log line. SIGINT, SIGTERM and SIGHUP keep
// their default action until stopping is enabled; then the first of them
// stops the run and later ones do nothing more.
class signalWatcher {
 public:
  signalWatcher() {
    if (signalPipe[0] < 0) {
      if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
      ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    }
    thread_ = std::thread([this] { loop(); });
    capture(SIGUSR2);
  }
  ~signalWatcher() { Finish(); }
  // Ends the watcher; signals that come later find no action.
  void Finish() {
    if (!thread_.joinable()) return;
    unsigned char zero = 0;
    ssize_t n = ::write(signalPipe[1], &zero, 1);
    (void)n;
    thread_.join();
  }
  signalWatcher(const signalWatcher&) = delete;
  signalWatcher& operator=(const signalWatcher&) = delete;

  void EnableUpgrades(std::function<void()> request) {
    std::lock_guard lock(mu_);
    upgrade_ = std::move(request);
  }
  void EnableStop(std::function<void()> stop) {
    {
      std::lock_guard lock(mu_);
      stop_ = std::move(stop);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) capture(sig);
  }

 private:
  void loop() {
    bool stopped = false;
    unsigned char b;
    while (true) {
      ssize_t n = ::read(signalPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || b == 0) return;  // 0: the end of runAgent
      std::function<void()> action;
      {
        std::lock_guard lock(mu_);
        action = b == SIGUSR2 ? upgrade_ : stop_;
      }
      if (b == SIGUSR2) {
        if (!action) {
          base::Log(std::string(agent::restart::kTag) +
                    "upgrade requested (SIGUSR2) before start-up finished — ignored");
          continue;
        }
        action();
      } else if (action && !stopped) {
        stopped = true;
        base::Log("[quarn-waf-agent] shutdown signal — stopping");
        action();
      }
    }
  }

  std::mutex mu_;
  std::function<void()> upgrade_, stop_;
  std::thread thread_;
};

int64_t availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// Set once readiness was reported (by a bundle or the fallback).
std::atomic<bool> readyReported{false};

std::string tagged(std::string_view text) { return std::string(agent::restart::kTag) + std::string(text); }

bool isCancellation(const Error& e) {
  return e.message() == "context canceled" || e.message().ends_with(": context canceled");
}

}  // namespace

Error runAgent(agentFlags& f) {
  signalWatcher signals;
  agent::controlchannel::RouteGRPCLog();

  // 1-2. Flags, paths, and the hand-off through the environment.
  f.envFallback();
  if (Error e = f.requireSet(); !e.ok()) return e;
  if (Error e = f.validatePaths(); !e.ok()) return e;
  // A second agent with the same PID file stops here, before it binds or
  // dials anything; this one holds the lock for the rest of its life.
  auto pidLock = agent::restart::LockPIDFile(f.pidFile);
  if (!pidLock.ok()) return pidLock.error();
  std::shared_ptr<agent::restart::PIDFileLock> startLock = std::move(*pidLock);
  f.exportEnv();

  // 3-6. The control stream's settings and the start-up probe.
  std::string serverName = serverNameFor(f.grpcServer, f.grpcServerName);
  if (Error e = agent::controlstream::EnableAgentGRPCStream(f.grpcServer, serverName, f.clientCert, f.clientKey,
                                                            f.caCert, f.agentName, f.hostKey);
      !e.ok()) {
    return e.wrap("agent gRPC stream init");
  }
  agent::controlstream::SetSecurityDataDir(securityDataDir(f.crsDefaultDir));
  {
    auto probe = agent::controlstream::PerformInitialHandshake(base::Context());
    if (!probe.ok()) {
      if (probe.code == 3 || probe.code == 7 || probe.code == 16) {
        std::string text = probe.error.message();
        // The status text alone, as the control plane wrote it.
        if (auto at = text.find(" desc = "); at != std::string::npos) text = text.substr(at + 8);
        return Error("control-plane rejected agent: " + text);
      }
      return probe.error.wrap("initial handshake failed");
    }
  }

  // 7. The restart facility, stopped on every way out from here.
  agent::restart::Options ro;
  ro.upgradeTimeout = std::chrono::seconds(60);
  ro.pidFile = f.pidFile;
  ro.open = [](const std::string& address) -> base::Result<int> {
    auto ln = agent::runtime::ListenTCPPlain(address);
    if (!ln.ok()) return ln.error();
    return ln->Release();
  };
  auto created = agent::restart::Facility::Create(std::move(ro));
  if (!created.ok()) return created.error().wrap("restart facility init");
  std::shared_ptr<agent::restart::Facility> facility(std::move(*created));

  // 8. Hooks: listeners through the facility, readiness to the facility and
  // the service manager.
  agent::runtime::SetListenHook(
      [facility](const std::string&, const std::string& address) -> base::Result<agent::runtime::Listener> {
        auto fd = facility->Listen(address);
        if (!fd.ok()) return fd.error();
        return agent::runtime::Listener(*fd);
      });
  // A listener that bundle intake closes leaves the hand-over set.
  agent::proxy::SetListenerClosedHook([facility](const std::string& address) { facility->Forget(address); });
  agent::proxy::InstallInlineProxyStarter();
  // The agent API's module endpoint answers blocks with the proxy's pages.
  agent::api::SetBlockPageBuilder([](int64_t score, const std::vector<std::string>& categories,
                                     std::string_view method, std::string_view detail,
                                     const engine::ChallengeConfig* cfg, std::string_view cwe, std::string_view message) {
    auto page = agent::proxy::buildBlockResponse(score, categories, method, detail, cfg, cwe, message);
    return agent::api::BlockPage{std::string(page.contentType), std::move(page.body)};
  });
  // The service manager learns the new main process before the facility
  // lets the previous one go: told the other way round, it could see its
  // main process exit first and stop the service. Once the facility has
  // written the PID file, its own lock holds it and the start-up lock goes.
  agent::runtime::SetReadyHook([facility, startLock = std::move(startLock)]() mutable {
    readyReported.store(true);
    agent::restart::notifySystemd("READY=1\nMAINPID=" + std::to_string(::getpid()) + "\n");
    if (Error e = facility->Ready(); !e.ok()) {
      base::Log(tagged("ready signal failed: " + e.message()));
    } else {
      startLock.reset();
    }
  });

  // 9-10. Signal tasks: SIGUSR2 upgrades (one pending at most), the first
  // SIGINT, SIGTERM or SIGHUP stops; all stay captured afterwards.
  base::Context run = base::Context::WithCancel();
  std::mutex upMu;
  std::condition_variable upCv;
  bool upgradePending = false, tasksDone = false;
  std::thread upgrader([&] {
    std::unique_lock lock(upMu);
    while (true) {
      upCv.wait(lock, [&] { return upgradePending || tasksDone; });
      if (tasksDone) return;
      lock.unlock();
      base::Log(tagged("upgrade requested (SIGUSR2) — spawning new process"));
      if (Error e = facility->Upgrade(); !e.ok()) {
        base::Log(tagged("upgrade failed: " + e.message() + "; this process keeps serving"));
      }
      lock.lock();
      upgradePending = false;
    }
  });
  signals.EnableUpgrades([&] {
    std::lock_guard lock(upMu);
    upgradePending = true;  // a queue of one: later ones fold into it
    upCv.notify_one();
  });
  // Ended by the first stop signal, also after a hand-over (see the way out).
  base::Context stopSignal = base::Context::WithCancel();
  signals.EnableStop([&] {
    stopSignal.Cancel();
    run.Cancel();
  });
  std::thread exitWatcher([&] {
    facility->WaitExit();
    run.Cancel();
  });

  // 11. Readiness after 20 s at the latest, for a first start. The new copy
  // of a hand-over is ready only with a bundle applied: without one by the
  // upgrade timeout its previous process stops it and serves on.
  std::thread readyFallback([&] {
    if (!run.WaitFor(std::chrono::seconds(20))) return;
    if (facility->HandOver()) {
      if (!readyReported.load()) base::Log(tagged("no bundle yet — a hand-over completes only once one is applied"));
      return;
    }
    if (readyReported.exchange(true)) return;
    base::Log(tagged("ready timeout — no bundle yet, signaling ready"));
    agent::runtime::SignalReady();
  });

  // 12-14. The start-up record, the stream task and the runtime.
  agent::runtime::Config cfg;
  cfg.Mode = "local";
  cfg.Sensitivity = "balanced";
  cfg.ProjectID = "agent-local";
  cfg.PoolSize = availableProcessors();
  cfg.MaxPayloadBytes = 10485760;
  cfg.ConnectTimeout = std::chrono::milliseconds(700);
  cfg.RWTimeout = std::chrono::milliseconds(300);
  cfg.FailOpen = true;
  cfg.AgentName = f.agentName;
  cfg.HostKey = f.hostKey;
  cfg.IPRepLevel1File = f.iprepLevel1File;
  cfg.IPRepLevel2File = f.iprepLevel2File;
  agent::controlcommands::Install(agent::controlstream::ProcessLink());
  agent::controlstream::StartAgentGRPCStreamIfConfigured(run);
  Error result = agent::service::Run(run, cfg);
  if (isCancellation(result)) result = {};

  // The way out: stop the tasks of this command and the facility. After a
  // stop signal or a hand-over the per-route ports close at once (a new
  // copy keeps its own sockets). After a stop signal the requests in flight
  // get a bounded time to be answered before the process ends. After a
  // hand-over the new copy serves, and those requests (a long download, a
  // stream) run to their end, up to kHandOverDrainBound or until a stop
  // signal gives them the stop's bound.
  const bool handedOver = facility->ExitRequested() && !stopSignal.Cancelled();
  run.Cancel();
  facility->Stop();
  if (result.ok()) {
    if (handedOver) agent::proxy::WaitPerRouteRequests(stopSignal.WithTimeout(kHandOverDrainBound));
    agent::proxy::DrainPerRouteListeners(kExitDrainBound);
  }
  exitWatcher.join();
  readyFallback.join();
  {
    std::lock_guard lock(upMu);
    tasksDone = true;
    upCv.notify_one();
  }
  upgrader.join();
  signals.Finish();
  agent::controlstream::ProcessLink().WaitStreamTask();
  return result;
}

int Main(int argc, char** argv) {
  CLI::App app{std::string(kShort) + "\n\n" + kLong, "quarn-waf-agent"};
  agentFlags flags;
  flags.Register(app);
  fetchDataFlags fetchFlags;
  CLI::App* fetchData = registerFetchData(app, fetchFlags);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << app.help();
    std::cerr << "quarn-waf-agent: " << e.what() << "\n";
    return 1;
  }
  Error e = fetchData->parsed() ? runAgentFetchData(fetchFlags) : runAgent(flags);
  if (e.ok()) return 0;
  std::cerr << "Error: " << e.message() << "\n" << app.help();
  std::cerr << "quarn-waf-agent: " << e.message() << "\n";
  return 1;
}

}  // namespace quarn::cmd
