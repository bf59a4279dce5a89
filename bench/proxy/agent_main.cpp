// Bench-only program: the agent's Run with the static inline proxy
// (ProxyListen, ProxyUpstream), the global executor over the rule set and
// the built-in rule map; optionally also the agent HTTP API on a TCP address
// (ListenAddr) and the framed analysis socket (BinarySocketPath), served by
// the same Run. Runs until SIGINT or SIGTERM.
//
// For the slow-analysis case a request whose User-Agent holds "bench-slow"
// spins 20 ms inside its analysis (in the flood limiter's store, which every
// request of the built-in rule map passes).
//   quarn-bench-proxy-agent <listen host:port> <upstream URL> <crs dir> [<api host:port> <framed socket>]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <thread>

#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/runtime/inline_proxy.h"
#include "internal/agent/service/run.h"
#include "internal/domain/types.h"
#include "internal/base/context.h"
#include "internal/engine/tables/tables.h"

namespace {

class SlowMarkedStore : public quarn::domain::RateLimitStore {
 public:
  explicit SlowMarkedStore(std::shared_ptr<quarn::domain::RateLimitStore> inner) : inner_(std::move(inner)) {}
  bool Allow(const std::string& scope, const std::string& key, int64_t limit, int64_t windowSec) override {
    if (key.find("bench-slow") != std::string::npos) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    return inner_->Allow(scope, key, limit, windowSec);
  }
  bool AllowLogin(const std::string& scope, const std::string& key, int64_t limit, int64_t windowSec,
                  int64_t lockoutSec) override {
    return inner_->AllowLogin(scope, key, limit, windowSec, lockoutSec);
  }
  void Unblock(const std::string& scope, const std::string& key) override { inner_->Unblock(scope, key); }

 private:
  std::shared_ptr<quarn::domain::RateLimitStore> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s <listen host:port> <upstream URL> <crs dir> [<api host:port> <framed socket>]\n",
                 argv[0]);
    return 2;
  }
  ::setenv("QUARN_CRS_DEFAULT_DIR", argv[3], 1);
  ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
  ::setenv("QUARN_CRS_RULES_GLOB", "rules/*.conf", 1);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto ctx = quarn::base::Context::WithCancel();
  std::thread([set, ctx] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.Cancel();
  }).detach();

  if (auto e = quarn::engine::BuildEngineTables(); !e.ok()) {
    std::fprintf(stderr, "quarn-bench-proxy-agent: %s\n", e.message().c_str());
    return 1;
  }
  quarn::agent::runtime::SetInlineProxyStarter([](const quarn::agent::runtime::InlineProxyParams& p) {
    auto e = *p.exec->Load();
    if (e.cfg.RateLimitStore) e.cfg.RateLimitStore = std::make_shared<SlowMarkedStore>(e.cfg.RateLimitStore);
    p.exec->Publish(std::make_shared<const quarn::agent::runtime::localExecutor>(std::move(e)));
    return quarn::agent::proxy::startInlineProxy(p);
  });
  quarn::agent::runtime::Config cfg;
  cfg.Mode = "local";
  cfg.ProxyListen = argv[1];
  cfg.ProxyUpstream = argv[2];
  if (argc == 6) {
    cfg.ListenAddr = argv[4];
    cfg.BinarySocketPath = argv[5];
  }
  quarn::base::Error err = quarn::agent::service::Run(ctx, cfg);
  if (!err.ok()) {
    std::fprintf(stderr, "quarn-bench-proxy-agent: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
