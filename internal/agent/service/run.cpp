/*
 * Brings the agent up in stages on the caller's thread and then blocks on a shared error queue.
 * Each stage that succeeds registers its own undo step, so an early return and a normal one unwind
 * through the same path, newest step first. The local executor and the upstream pool are the two
 * analysis back-ends: hybrid mode carries on with one of them missing, but not both. Server and
 * host tasks receive the same queue, and the first error taken from it becomes the result.
 */
#include "internal/agent/service/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "internal/agent/runtime/executor.h"
#include "internal/agent/runtime/inline_proxy.h"
#include "internal/agent/service/seams.h"
#include "internal/base/log.h"
#include "internal/base/syserror.h"
#include "internal/base/text.h"

namespace quarn::agent::service {

namespace {

// Clean-up steps, run in reverse order of registration when Run returns.
class Cleanup {
 public:
  Cleanup() = default;
  // A copy would run the same steps a second time when it was destroyed.
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // A step must not throw: an exception leaving a destructor ends the process.
  ~Cleanup() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

void removeSocketFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

// With both addresses blank the result is ok and the list empty.
base::Result<std::vector<httpListener>> buildListeners(const runtime::Config& cfg) {
  std::vector<httpListener> out;
  const std::string socketPath(base::TrimSpace(cfg.SocketPath));
  if (!socketPath.empty()) {
    // Binding to an existing path fails, so a leftover file goes first. ENOENT just means there
    // was none; another failure, such as a directory at that path, ends the call.
    if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT)
      return base::Error("remove " + socketPath + ": " + base::ErrnoText(errno));
    auto ln = runtime::ListenUnix(socketPath);
    if (!ln.ok()) return ln.error();
    // Owner and group only: any local user could otherwise ask for analyses.
    if (::chmod(socketPath.c_str(), 0660) != 0) {
      // The message is built before closing and unlinking, since either call may overwrite errno.
      base::Error err("chmod " + socketPath + ": " + base::ErrnoText(errno));
      ln->Close();
      removeSocketFile(socketPath);
      return err;
    }
    out.push_back(httpListener{std::move(ln.value()), "unix://" + socketPath, true});
  }
  const std::string listenAddr(base::TrimSpace(cfg.ListenAddr));
  if (!listenAddr.empty()) {
    auto ln = runtime::ListenTCPPlain(listenAddr);
    if (!ln.ok()) {
      // At this point the list holds at most the unix listener; its file is removed too, because
      // closing a unix socket leaves the file behind.
      for (auto& l : out) {
        l.ln.Close();
        if (l.isSocket) removeSocketFile(socketPath);
      }
      return ln.error();
    }
    out.push_back(httpListener{std::move(ln.value()), "http://" + listenAddr, false});
  }
  return out;
}

base::Error Run(const base::Context& ctx, runtime::Config in) {
  // Defaults come before the mode check: an empty mode becomes local, while one made of blanks is
  // kept and then refused.
  const runtime::Config cfg = runtime::applyDefaults(std::move(in));
  auto modeWord = runtime::normalizeMode(cfg.Mode);
  if (!modeWord.ok()) return modeWord.error();
  const std::string mode = modeWord.value();

  // Declared ahead of the back-ends, queue and host, so it is destroyed after them. Steps must
  // therefore capture shared pointers or copies by value; a reference to a later local would
  // dangle.
  Cleanup cleanup;

  std::shared_ptr<runtime::ExecutorHolder> exec;
  if (mode == "local" || mode == "hybrid") {
    auto built = runtime::buildLocalExecutor(cfg);
    if (built.ok()) {
      exec = std::make_shared<runtime::ExecutorHolder>(
          std::make_shared<const runtime::localExecutor>(std::move(built.value())));
    } else if (mode == "local") {
      return built.error();
    } else {
      // exec stays null here, so the pool below has to succeed.
      base::Log("agent local init failed, fallback to proxy mode: " + built.error().message());
    }
  }

  std::shared_ptr<UpstreamPool> pool;
  if (mode == "proxy" || mode == "hybrid") {
    auto p = buildUpstreamPool(cfg);
    if (!p.ok()) {
      if (mode == "proxy" || !exec) return p.error();
      base::Log("agent upstream init failed, fallback to local mode: " + p.error().message());
    } else {
      pool = p.value();
    }
    if (pool) cleanup.Add([pool] { pool->Close(); });
  }

  // Tasks that outlive Run touch only the queue: closing it on the way out
  // releases any task still waiting to report.
  auto errors = std::make_shared<runtime::ErrorQueue>();
  // Registered after the pool's step, so the queue closes before the pool does.
  cleanup.Add([errors] { errors->Close(); });

  auto host = startHostComponents(ctx, cfg, errors);
  if (host) {
    // Reverse order makes these run as EndTasks, StopTracer, StopDataplane: the tasks are told to
    // end before the managers they use stop.
    cleanup.Add([host] { host->StopDataplane(); });
    cleanup.Add([host] { host->StopTracer(); });
    cleanup.Add([host] { host->EndTasks(); });
  }

  ServeParams serve{ctx, exec, pool, mode, cfg.FailOpen, host, errors};
  int started = 0;

  if (!base::TrimSpace(cfg.ListenAddr).empty() || !base::TrimSpace(cfg.SocketPath).empty()) {
    auto built = buildListeners(cfg);
    if (!built.ok()) return built.error();
    // Shared because the clean-up steps outlive this block.
    auto listeners = std::make_shared<std::vector<httpListener>>(std::move(built.value()));
    const std::string socketPath(base::TrimSpace(cfg.SocketPath));
    for (size_t i = 0; i < listeners->size(); ++i) {
      // The file's removal is registered after the close and so runs before it: new clients stop
      // finding the path first.
      cleanup.Add([listeners, i] { (*listeners)[i].ln.Close(); });
      if ((*listeners)[i].isSocket) cleanup.Add([socketPath] { removeSocketFile(socketPath); });
    }
    if (auto err = serveAgentAPI(serve, *listeners); !err.ok()) return err;
    started += static_cast<int>(listeners->size());
  }

  if (!base::TrimSpace(cfg.BinarySocketPath).empty()) {
    auto framed = startFramedSocket(serve, cfg);
    if (!framed.ok()) return framed.error();
    // An ok result may still hold null; then nothing is registered or counted.
    if (auto f = framed.value()) {
      cleanup.Add([f] { f->Close(); });
      cleanup.Add([f] { f->RemoveSocketFile(); });
      ++started;
    }
  }

  if (exec) {
    if (const auto& start = runtime::inlineProxyStarter()) {
      runtime::InlineProxyParams p{ctx,         std::string(base::TrimSpace(cfg.ProxyListen)), cfg.ProxyUpstream, exec,
                                   cfg.IPRepLevel1File, cfg.IPRepLevel2File, errors};
      if (auto err = start(p); !err.ok()) return err;
    }
    // The executor counts even when no starter is set, so local mode runs without any address. The
    // error below is left for runs without an executor.
    ++started;
  }

  if (started == 0)
    return base::Error(
        "no listener configured: agent has no --listen/--socket/--binary-socket and no local WAF execution to drive "
        "bundle listeners");

  base::Log("agent mode=" + mode + " local=" + (exec ? "true" : "false") + " upstream=" + (pool ? "true" : "false"));
  if (pool) base::Log("agent upstream " + pool->Addr() + " (pool=" + std::to_string(cfg.PoolSize) + ")");

  // Blocks until an error arrives or the context ends; the latter gives no value and Run returns
  // an empty error.
  auto first = errors->Take(ctx);
  if (first) return *first;
  return {};
}

}  // namespace quarn::agent::service
