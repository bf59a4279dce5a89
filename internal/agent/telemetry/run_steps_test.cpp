/*
 * Checks which inputs make the two step starters return a step, and which log lines each outcome
 * leaves. The push client cases come from a table and need no kernel, while the GeoIP branches
 * past the manager check use a running manager from the kernel fixture. Wherever a step was
 * started, the context is cancelled before the step is destroyed, because its destructor waits for
 * the thread.
 */
#include "internal/agent/telemetry/run_steps.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/ebpf/dataplane/kernel_fixture.h"
#include "internal/testsupport/httpstub/httpstub.h"
#include "internal/testsupport/httpstub/logcapture.h"

namespace quarn::agent::telemetry {
namespace {

using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::LogCapture;

// Uses the URL of a closed port, so a started client has no server to talk to.
TEST(RunSteps, PushClientBranches) {
  ClosedPort closed;
  const std::string url = closed.URL("");
  struct Case {
    const char* name;
    PushStepConfig cfg;
    bool started;
    std::vector<std::string> lines;
  };
  // The config values are positional: server URL, API key, host key, agent name, listen address,
  // then the eBPF and trace switches. The "api key" case thus has key "k", no host key and only
  // the eBPF switch on.
  const std::vector<Case> cases = {
      {"no server url", {"", "k", "h", "", "", true, true}, false, {}},
      {"no key",
       {url, "", "", "", "", true, true},
       false,
       {"WARNING: server URL configured but no QUARN_HOST_KEY / agent API key set; push disabled"}},
      {"key but no switch", {url, "", "h", "", "", false, false}, false, {}},
      {"host key", {url, "", "h", "n", "", false, true}, true, {"agent push client started \u2192 " + url + " (auth=host-key)"}},
      {"api key", {url, "k", "", "", "", true, false}, true,
       {"agent push client started \u2192 " + url + " (auth=api-key (legacy))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    base::Context ctx = base::Context::WithCancel();
    PushOptions o;
    // A socket path that does not exist and a stubbed host info keep the client independent of the
    // machine running the test.
    o.containers.socketPath = "/nonexistent/quarn-test/docker.sock";
    o.hostInfo = [](std::string_view) { return control::HostInfo{}; };
    auto step = StartPushClientStep(ctx, c.cfg, nullptr, nullptr, o);
    EXPECT_EQ(step != nullptr, c.started);
    if (step) {
      EXPECT_EQ(step->client->HostKey, c.cfg.HostKey);
      EXPECT_EQ(step->client->AgentName, c.cfg.AgentName);
    }
    std::vector<std::string> lines;
    // The client thread may already be logging its own "[push]" lines, so they are dropped and
    // only the step's lines are compared.
    for (const auto& l : log.Lines())
      if (l.rfind("[push]", 0) != 0) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
    ctx.Cancel();
    step.reset();  // joins the task
  }
}

TEST(RunSteps, GeoIPEnricherNeedsARunningManager) {
  LogCapture log;
  EXPECT_EQ(StartGeoIPEnricherStep(base::Context(), nullptr, "x", {}), nullptr);
  // The manager lives on the stack, so the shared_ptr gets a deleter that does nothing. It was
  // never started, which must give the same silent null as having no manager.
  ebpf::Manager stopped(nullptr, {});
  EXPECT_EQ(StartGeoIPEnricherStep(base::Context(), std::shared_ptr<ebpf::Manager>(&stopped, [](ebpf::Manager*) {}),
                                   "x", {}),
            nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

class GeoStep : public ebpf::testing::KernelTest {};

TEST_F(GeoStep, Branches) {
  ebpf::Manager& m = Started(Config());
  std::shared_ptr<ebpf::Manager> mgr(&m, [](ebpf::Manager*) {});
  const std::string db = std::string(QUARN_SHARED_DIR) + "/testdata/mmdb/GeoIP2-Country-Test.mmdb";
  {
    LogCapture log;
    std::shared_ptr<GeoIPEnricher> registered;
    // The padding around the path checks the trimming: the expected log line holds the bare path.
    auto step = StartGeoIPEnricherStep(ctx_, mgr, "  " + db + " ", [&](const auto& e) { registered = e; });
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(registered, step->enricher);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"eBPF GeoIP enricher active (MaxMind db: " + db + ")"});
    // This must precede the end of the block, where the step's destructor joins the thread. The
    // later blocks pass a fresh context, since this one is now cancelled.
    ctx_.Cancel();
  }
  {
    LogCapture log;
    EXPECT_EQ(StartGeoIPEnricherStep(base::Context(), mgr, "/nonexistent/country.mmdb", {}), nullptr);
    ASSERT_EQ(log.Lines().size(), 1u);
    // Only the prefix is compared, as the rest is the error text of the failed open.
    EXPECT_EQ(log.Lines()[0].rfind("eBPF GeoIP enricher disabled: cannot open /nonexistent/country.mmdb: ", 0), 0u);
  }
  {
    LogCapture log;
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", " ", 1);
    // Both the argument and the environment value are a single space, which trimming turns into no
    // path.
    EXPECT_EQ(StartGeoIPEnricherStep(base::Context(), mgr, " ", {}), nullptr);
    ::unsetenv("QUARN_GEO_COUNTRY_DB_PATH");
    // (loading the configuration file may log lines of its own)
    EXPECT_EQ(log.Matching("eBPF GeoIP"), std::vector<std::string>{"eBPF GeoIP enricher disabled: no MaxMind DB configured (set "
                                                    "QUARN_GEO_COUNTRY_DB_PATH or --geoip-db)"});
  }
}

}  // namespace
}  // namespace quarn::agent::telemetry
