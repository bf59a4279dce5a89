// Bench-only program: the agent's Run with the static inline proxy
// (ProxyListen, ProxyUpstream), the global executor over the rule set and
// the built-in rule map; optionally also the agent HTTP API on a TCP address
// (ListenAddr) and the framed analysis socket (BinarySocketPath), served by
// the same Run. Runs until SIGINT or SIGTERM.
//
// For the slow-analysis case a request whose User-Agent holds "bench-slow"
// spins 20 ms in its rule-engine run, the analysis stage whose cost has no
// bound and which runs on the analysis workers (the policy checks and the
// semantic scan of a small request run on its connection's loop). The
// slow stream asks for /slow, a path whose semantic scan is off here, so
// that its requests reach the rule engine: with the built-in rule map a
// clean scan would skip the engine and the spin with it.
//   quarn-bench-proxy-agent <listen host:port> <upstream URL> <crs dir> [<api host:port> <framed socket>]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/runtime/inline_proxy.h"
#include "internal/agent/service/run.h"
#include "internal/domain/types.h"
#include "internal/base/context.h"
#include "internal/engine/rulemap/path_exceptions.h"
#include "internal/engine/tables/tables.h"

namespace {

class SlowMarkedRuleEngine : public quarn::domain::WAFAnalyzer {
 public:
  explicit SlowMarkedRuleEngine(std::shared_ptr<quarn::domain::WAFAnalyzer> inner) : inner_(std::move(inner)) {}
  quarn::base::Result<std::vector<int64_t>> Analyze(const quarn::base::Context& ctx,
                                                    const quarn::domain::IncomingRequest& req) override {
    if (req.UserAgent.find("bench-slow") != std::string::npos) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    return inner_->Analyze(ctx, req);
  }

 private:
  std::shared_ptr<quarn::domain::WAFAnalyzer> inner_;
};

// The slow stream's path, analysed by the rule engine alone.
std::shared_ptr<const std::vector<quarn::engine::PathExceptionConfig>> withSlowPath(
    const std::shared_ptr<const std::vector<quarn::engine::PathExceptionConfig>>& current) {
  std::vector<quarn::engine::PathExceptionConfig> list = current ? *current : std::vector<quarn::engine::PathExceptionConfig>{};
  quarn::engine::PathExceptionConfig slow;
  slow.Path = "/slow";
  slow.Match = "exact";
  slow.DisableSemantic = true;
  slow.Comment = "bench: the slow stream reaches the rule engine";
  quarn::engine::preparePathException(slow);
  list.push_back(std::move(slow));
  quarn::engine::sortPathExceptions(list);
  return std::make_shared<const std::vector<quarn::engine::PathExceptionConfig>>(std::move(list));
}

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
    if (e.cfg.WAF) e.cfg.WAF = std::make_shared<SlowMarkedRuleEngine>(e.cfg.WAF);
    e.cfg.PathExceptions = withSlowPath(e.cfg.PathExceptions);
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
