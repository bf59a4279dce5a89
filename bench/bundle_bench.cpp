// Bundle intake: the time one bundle takes to apply to the inline proxy,
// for 1 and 200 applications that each bring their own rule-map document
// (a per-application executor each). Host-routed applications measure the
// executors and the route table; applications with their own listen port add
// the per-route listeners (opened by the first apply, then swapped in place).
// The global executor runs over the full rule set, as in production.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/agent/bundle/bundle.h"
#include "internal/agent/proxy/bundle_apply.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/proxy/test_client.h"
#include "internal/agent/runtime/executor.h"
#include "internal/base/log.h"
#include "internal/engine/rulemap/rulemap.h"
#include "internal/engine/tables/tables.h"

namespace {

using namespace quarn;

std::shared_ptr<agent::runtime::ExecutorHolder> holder() {
  static std::shared_ptr<const agent::runtime::localExecutor> exec = [] {
    if (!engine::BuildEngineTables().ok()) std::abort();
    ::setenv("QUARN_CRS_DEFAULT_DIR", QUARN_SHARED_DIR "/crs/v4.9.0", 1);
    ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
    ::setenv("QUARN_CRS_RULES_GLOB", "rules/*.conf", 1);
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", "", 1);
    auto e = agent::runtime::buildLocalExecutor(agent::runtime::Config{});
    if (!e.ok()) std::abort();
    return std::make_shared<const agent::runtime::localExecutor>(std::move(*e));
  }();
  return std::make_shared<agent::runtime::ExecutorHolder>(exec);
}

agent::bundle::Bundle bundleOf(int apps, bool ownPorts) {
  agent::bundle::Bundle b;
  b.Generation = 1;
  for (int i = 0; i < apps; ++i) {
    agent::bundle::BundleApp a;
    a.AppID = "app-" + std::to_string(i);
    a.ListenHost = ownPorts ? "127.0.0.1" : "app-" + std::to_string(i) + ".example";
    a.ListenPort = ownPorts ? agent::proxy::testing::freePort() : 0;
    a.Upstream = "http://127.0.0.1:9";
    a.Mode = "block";
    // Each application's own copy of the full rule-map document.
    a.RulesJSON = std::string(engine::builtinRuleMapJSON);
    a.Sensitivity = 1 + i % 3;
    b.Apps.push_back(std::move(a));
  }
  return b;
}

void apply(benchmark::State& state, bool ownPorts) {
  base::SetLogSinkForTest([](std::string_view) {});
  auto proxy = agent::proxy::newInlineProxy(base::Context(), "", holder(), "", "", agent::proxy::testing::offline());
  if (!proxy.ok()) std::abort();
  const auto b = bundleOf(static_cast<int>(state.range(0)), ownPorts);
  agent::proxy::applyBundle(**proxy, b);  // listeners open once, outside the timing
  for (auto _ : state) agent::proxy::applyBundle(**proxy, b);
  state.counters["apps"] = static_cast<double>(state.range(0));
  state.counters["listeners"] = static_cast<double>((*proxy)->perRoutes.size());
  (*proxy)->shutdownPerRoutes(std::chrono::seconds(1));
  base::SetLogSinkForTest(nullptr);
}

void BM_ApplyHostRoutedApps(benchmark::State& state) { apply(state, false); }
void BM_ApplyAppsWithOwnListeners(benchmark::State& state) { apply(state, true); }

BENCHMARK(BM_ApplyHostRoutedApps)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyAppsWithOwnListeners)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
