// The agent's main road in one process: the test control plane pushes a
// bundle over the real control stream, bundle intake opens the
// application's listener in front of a loopback origin, readiness is
// reported once, an SQL injection gets the block page, a clean request is
// forwarded, and both decisions reach the plane. Readiness is reported once
// per process, so this test holds only for the first run in its process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "cmd/quarn-waf-agent/test_agent.h"
#include "internal/agent/control/stream/stream.h"
#include "internal/agent/proxy/bundle_apply.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/runtime/hooks.h"
#include "internal/agent/service/run.h"
#include "internal/base/context.h"
#include "internal/engine/tables/tables.h"
#include "internal/testsupport/controlplane/controlplane.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::cmd {
namespace {

using namespace testsupport_agent;

const std::string kCRS = std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0";

TEST(MainRoad, PushedBundleServesBlocksForwardsAndReports) {
  ASSERT_TRUE(engine::BuildEngineTables().ok());
  ::setenv("QUARN_CRS_DEFAULT_DIR", kCRS.c_str(), 1);
  ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
  ::setenv("QUARN_CRS_RULES_GLOB", "rules/*.conf", 1);
  ::setenv("QUARN_GEO_COUNTRY_DB_PATH", "", 1);

  testsupport::httpstub::Server origin;
  origin.Set("/", testsupport::httpstub::Server::Body("hello from the origin"));
  auto started = cp::ControlPlane::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto plane = std::move(*started);

  const int port = FreeLoopbackPort();
  const std::string bundleJSON = R"({"agent_id": "a1", "generation": 4, "apps": [{"app_id": "shop",
      "listen_host": "127.0.0.1", "listen_port": )" +
                                 std::to_string(port) + R"(, "upstream": "http://127.0.0.1:)" +
                                 std::to_string(origin.port()) + R"(", "mode": "block"}]})";
  plane->SetAfterWelcome({cp::MakeBundle("bundle-1", 0, bundleJSON)});

  std::atomic<int> ready{0};
  agent::runtime::SetReadyHook([&] { ++ready; });
  // The proxy's gate sources point at a closed loopback port: nothing is downloaded.
  agent::runtime::SetInlineProxyStarter([](const agent::runtime::InlineProxyParams& p) {
    return agent::proxy::startInlineProxy(p, agent::proxy::testing::offline());
  });
  auto& link = agent::controlstream::ProcessLink();
  const auto& pki = plane->pki();
  ASSERT_TRUE(link.EnableAgentGRPCStream(plane->address(), "localhost", pki.client_cert, pki.client_key, pki.ca_cert,
                                         "agent-1", "")
                  .ok());

  base::Context run = base::Context::WithCancel();
  link.StartAgentGRPCStreamIfConfigured(run);
  agent::runtime::Config cfg;
  cfg.Mode = "local";
  cfg.Sensitivity = "balanced";
  cfg.ProjectID = "agent-local";
  cfg.FailOpen = true;
  cfg.AgentName = "agent-1";
  base::Error runResult;
  std::thread runner([&] { runResult = agent::service::Run(run, cfg); });
  // Stops everything this test started, also when an assertion fails.
  struct Stop {
    base::Context& run;
    std::thread& runner;
    ~Stop() {
      run.Cancel();
      runner.join();
      // The proxy's listeners shut down on a thread of their own once the
      // run ends: the test is over only when they have.
      agent::proxy::DrainPerRouteListeners(30s);
      agent::controlstream::ProcessLink().WaitStreamTask();
      agent::runtime::SetInlineProxyStarter(nullptr);
    }
  } stop{run, runner};

  ASSERT_TRUE(plane->WaitFor(
      [&] {
        for (const auto& r : plane->Received())
          if (r.message.has_ack() && r.message.ack().command_id() == "bundle-1") return r.message.ack().ok();
        return false;
      },
      120s));
  EXPECT_EQ(link.LastAppliedGeneration(), 4);
  // A bundle that arrives before the proxy exists is replayed to it.
  ASSERT_TRUE(WaitConnects(port, 60s));
  auto attack = Get(port, "/products?id=1%27%20union%20select%201%2C2%2Cpassword%20from%20users--");
  EXPECT_EQ(attack.status, 403);
  EXPECT_NE(attack.body.find("Potential Threat Detected"), std::string::npos) << attack.body;
  auto clean = Get(port, "/");
  EXPECT_EQ(clean.status, 200);
  EXPECT_EQ(clean.body, "hello from the origin");
  EXPECT_EQ(origin.RequestCount("/"), 1u);
  // Readiness follows the listener (the route table comes between).
  for (auto until = std::chrono::steady_clock::now() + 30s; ready == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ready.load(), 1);

  std::vector<agent::v1::WAFDecisionEvent> events;
  EXPECT_TRUE(plane->WaitFor(
      [&] {
        events.clear();
        for (const auto& r : plane->Received())
          if (r.message.has_decision()) events.push_back(r.message.decision());
        return events.size() >= 2;
      },
      60s));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].action(), "block");
  EXPECT_EQ(events[0].app_id(), "shop");
  EXPECT_EQ(events[0].method(), "GET");
  EXPECT_EQ(events[0].uri(), "/products?id=1%27%20union%20select%201%2C2%2Cpassword%20from%20users--");
  EXPECT_EQ(events[0].remote_ip(), "127.0.0.1");
  EXPECT_GT(events[0].score(), 0);
  EXPECT_FALSE(events[0].categories().empty());
  EXPECT_EQ(events[1].action(), "allow");
  EXPECT_EQ(events[1].uri(), "/");
  EXPECT_EQ(events[1].host(), "shop.example");
  EXPECT_NE(events[1].user_agent().find("Firefox"), std::string::npos);
  EXPECT_GT(events[1].ts_unix(), 0);

  run.Cancel();
  runner.join();
  runner = std::thread([] {});  // joined again by the guard
  EXPECT_TRUE(runResult.ok()) << runResult.message();
}

}  // namespace
}  // namespace quarn::cmd
