// The built executable, started as a child process against the in-process
// test control plane: start-up checks, the handshake outcomes, readiness and
// the stop signals.
#include <gtest/gtest.h>

#include <regex>

#include "cmd/quarn-waf-agent/test_agent.h"
#include "internal/base/json.h"

namespace quarn::cmd {
namespace {

using namespace testsupport_agent;

TEST_F(AgentTest, StartUpChecksEndWithExitOne) {
  {
    auto a = start({});
    EXPECT_EQ(a->Wait(30s), 1);
    EXPECT_EQ(lastLine(a->Stderr()),
              "quarn-waf-agent: missing required flag(s): --grpc-server, --client-cert, --client-key, --ca-cert, "
              "--agent-name, --crs-default-dir, --crs-setup-file, --crs-rules-glob, --geo-country-db, "
              "--geo-city-db, --geo-asn-db, --bot-ua-file, --bot-ja3-file");
  }
  std::ofstream(dir_ / "empty.mmdb");
  struct Case {
    std::string flag, value, want;
  };
  const Case cases[] = {
      {"--geo-city-db", (dir_ / "empty.mmdb").string(),
       "quarn-waf-agent: --geo-city-db: \"" + (dir_ / "empty.mmdb").string() + "\" is empty"},
      {"--crs-default-dir", kSource + "/testdata/bot/ja3.txt",
       "quarn-waf-agent: --crs-default-dir: \"" + kSource + "/testdata/bot/ja3.txt\" is not a readable directory"},
      {"--crs-rules-glob", "rules/*.none",
       "quarn-waf-agent: --crs-rules-glob: pattern \"" + kShared +
           "/crs/v4.9.0/rules/*.none\" matched no files (err=<nil>)"},
  };
  for (const auto& c : cases) {
    auto a = start(with(flags(), c.flag, c.value));
    EXPECT_EQ(a->Wait(30s), 1) << c.flag;
    EXPECT_EQ(lastLine(a->Stderr()), c.want);
  }
  EXPECT_EQ(plane_->Connections(), 0);  // nothing reached the plane
}

TEST_F(AgentTest, HandshakeOutcomes) {
  plane_->SetHelloReply(cp::HelloReply::End(grpc::PERMISSION_DENIED, "agent disabled"));
  {
    auto a = start(flags());
    EXPECT_EQ(a->Wait(60s), 1);
    EXPECT_EQ(lastLine(a->Stderr()), "quarn-waf-agent: control-plane rejected agent: agent disabled");
  }
  plane_->SetHelloReply(cp::HelloReply::SendFirst(cp::MakePing(5)));
  {
    auto a = start(flags());
    EXPECT_EQ(a->Wait(60s), 1);
    EXPECT_EQ(lastLine(a->Stderr()), "quarn-waf-agent: initial handshake failed: expected Welcome, got Ping");
  }
}

TEST_F(AgentTest, StopBeforeAnyBundleExitsZeroWithoutReadiness) {
  NotifySocket notify(dir_ / "notify.sock");
  auto a = start(flags(), {"NOTIFY_SOCKET=" + (dir_ / "notify.sock").string()});
  ASSERT_TRUE(plane_->WaitForConnections(2, 60s)) << a->Stderr();  // the probe, then the stream
  ASSERT_TRUE(a->WaitStderr("[agent-grpc] connected to", 30s)) << a->Stderr();
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(30s), 0) << a->Stderr();
  EXPECT_TRUE(a->StderrHas("[quarn-waf-agent] shutdown signal — stopping"));
  EXPECT_EQ(notify.Receive(200ms), "");
}

TEST_F(AgentTest, ReadyAfterTwentySecondsWithoutABundle) {
  NotifySocket notify(dir_ / "notify.sock");
  auto a = start(flags(), {"NOTIFY_SOCKET=" + (dir_ / "notify.sock").string()});
  std::string got = notify.Receive(60s);
  EXPECT_EQ(got, "READY=1\nMAINPID=" + std::to_string(a->pid()) + "\n") << a->Stderr();
  EXPECT_TRUE(a->StderrHas("[restart] ready timeout — no bundle yet, signaling ready"));
  a->Signal(SIGINT);
  EXPECT_EQ(a->Wait(30s), 0) << a->Stderr();
}

// gRPC's own lines (a TLS handshake that fails: the CA given does not sign
// the plane's certificate) come in the agent's log format, behind "[grpc] ".
TEST_F(AgentTest, GRPCLogLinesUseTheAgentsFormat) {
  auto a = start(with(flags(), "--ca-cert", plane_->pki().client_cert));
  EXPECT_EQ(a->Wait(60s), 1) << a->Stderr();
  EXPECT_TRUE(lastLine(a->Stderr()).starts_with("quarn-waf-agent: initial handshake failed: ")) << a->Stderr();
  std::stringstream lines(a->Stderr());
  std::string line;
  int grpcLines = 0;
  const std::regex agentFormat(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[grpc\] \S+:\d+ .+)");
  while (std::getline(lines, line)) {
    if (line.find("ssl_transport_security") == std::string::npos && line.find("[grpc]") == std::string::npos) continue;
    ++grpcLines;
    EXPECT_TRUE(std::regex_match(line, agentFormat)) << line;
  }
  EXPECT_GT(grpcLines, 0) << a->Stderr();
}

// A trailing "/" on the CRS directory still makes its parent the
// security-data directory: the status report after the Welcome looks in
// <parent>/crs/coreruleset, not in crs/crs.
TEST_F(AgentTest, StatusReportUsesTheParentOfTheCRSDirectory) {
  fs::create_directories(dir_ / "sd");
  fs::create_directory_symlink(kShared + "/crs/v4.9.0", dir_ / "sd/crs");
  std::ofstream(dir_ / "sd/ja3.marker") << "x";
  auto a = start(with(flags(), "--crs-default-dir", (dir_ / "sd/crs/").string()));
  std::string status;
  ASSERT_TRUE(plane_->WaitFor(
      [&] {
        for (const auto& r : plane_->Received()) {
          if (r.message.has_ack() && r.message.ack().command_id() == "secdata:status") status = r.message.ack().error();
        }
        return !status.empty();
      },
      60s))
      << a->Stderr();
  auto doc = base::ParseJSON(status);
  ASSERT_TRUE(doc.ok()) << status;
  EXPECT_EQ((*doc)["crs"]["path"], (dir_ / "sd/crs/coreruleset").string());
  EXPECT_EQ((*doc)["ja3"]["path"], (dir_ / "sd/ja3/ja3.txt").string());
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(30s), 0) << a->Stderr();
}

// With an application to serve, the agent fetches the crawlers' published
// ranges: from inside the test's own network namespace, through a loopback
// proxy that refuses. The fetch fails on this host, without a name lookup.
TEST_F(AgentTest, CrawlerFetchesStayOnThisHost) {
  testsupport::httpstub::Server origin;
  origin.Set("/", testsupport::httpstub::Server::Body("ok"));
  const int port = FreeLoopbackPort();
  plane_->SetAfterWelcome({cp::MakeBundle(
      "bundle-1", 0,
      R"({"generation": 1, "apps": [{"app_id": "shop", "listen_host": "127.0.0.1", "listen_port": )" +
          std::to_string(port) + R"(, "upstream": "http://127.0.0.1:)" + std::to_string(origin.port()) +
          R"(", "mode": "block"}]})")});
  auto a = start(with(flags(), "--crs-rules-glob", "rules/REQUEST-901-INITIALIZATION.conf"));
  ASSERT_TRUE(a->WaitStderr("[goodbot] fetch Bingbot: ", 120s)) << a->Stderr();
  // The fetches start with the proxy, before the bundle opens the route.
  ASSERT_TRUE(a->WaitStderr("[per-route proxy] listening on 127.0.0.1:" + std::to_string(port), 120s)) << a->Stderr();
  EXPECT_EQ(Get(port, "/").status, 200) << a->Stderr();
  EXPECT_TRUE(a->StderrHas("[goodbot] fetch Googlebot: ")) << a->Stderr();
  EXPECT_FALSE(a->StderrHas("resolve")) << a->Stderr();
  // The agent runs in this binary's namespace, not in the one it started in.
  auto ns = [](const std::string& pid) { return fs::read_symlink("/proc/" + pid + "/ns/net").string(); };
  EXPECT_EQ(ns(std::to_string(a->pid())), ns("self"));
  EXPECT_NE(ns("self"), LoopbackOnlyNetwork::Outside());
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(30s), 0) << a->Stderr();
  // Nothing of the run stays behind in the temporary directory, such as
  // the rule engine's data directory.
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{}) << a->Stderr();
}

}  // namespace
}  // namespace quarn::cmd
