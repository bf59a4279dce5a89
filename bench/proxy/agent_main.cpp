// Bench-only program: the agent's Run with the static inline proxy
// (ProxyListen, ProxyUpstream), the global executor over the rule set and
// the built-in rule map. Runs until SIGINT or SIGTERM.
//   quarn-bench-proxy-agent <listen host:port> <upstream URL> <crs dir>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/service/run.h"
#include "internal/base/context.h"
#include "internal/engine/tables/tables.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <listen host:port> <upstream URL> <crs dir>\n", argv[0]);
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
  quarn::agent::proxy::InstallInlineProxyStarter();
  quarn::agent::runtime::Config cfg;
  cfg.Mode = "local";
  cfg.ProxyListen = argv[1];
  cfg.ProxyUpstream = argv[2];
  quarn::base::Error err = quarn::agent::service::Run(ctx, cfg);
  if (!err.ok()) {
    std::fprintf(stderr, "quarn-bench-proxy-agent: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
