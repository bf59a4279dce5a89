// The handlers installed on a control link, through the stream to the
// in-process test control plane.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/agent/control/commands/commands.h"
#include "internal/agent/control/commands/fixtures_test.h"
#include "internal/agent/control/commands/plane_fixture_test.h"
#include "internal/base/json.h"
#include "internal/testsupport/controlplane/controlplane.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::agent::controlcommands {
namespace {

namespace fs = std::filesystem;
namespace cp = testsupport::controlplane;
using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::Server;
using namespace std::chrono_literals;

class StreamCommandsTest : public testing::PlaneTest {
 protected:
  StreamCommandsTest() : PlaneTest("/tmp/stream-commands-XXXXXX") {}
  // The order matters: cancelling lets the stream task end, the wait joins it, and the link goes
  // before the plane it talks to. Without the reset, queue_, declared last, would be destroyed
  // before the link that points to it.
  void TearDown() override {
    if (run_.has_value()) run_->Cancel();
    if (link_) link_->WaitStreamTask();
    link_.reset();
    PlaneTest::TearDown();
  }

  // A link with the command handlers, connected; reconnects at once.
  void start(Options o) {
    controlstream::LinkHooks h;
    h.applyBundle = [](bundle::Bundle) {};
    h.hostInfoJSON = [] { return std::string("{}"); };
    // Ignores the delay asked for and waits 20 ms on the context, so a reconnect test does not sit
    // through a real backoff.
    h.wait = [](const base::Context& ctx, std::chrono::nanoseconds) { return ctx.WaitFor(20ms); };
    h.queue = &queue_;
    link_ = std::make_unique<controlstream::ControlLink>(std::move(h));
    // Handlers go in before the stream starts, so the first welcome already finds them.
    Install(*link_, std::move(o));
    link_->SetSecurityDataDir((dir_ / "sd").string());
    const auto& pki = plane_->pki();
    // A failed assertion leaves just this helper, with run_ still unset; TearDown checks for that.
    ASSERT_TRUE(link_->EnableAgentGRPCStream(plane_->address(), "localhost", pki.client_cert, pki.client_key,
                                             pki.ca_cert, "agent-1", "")
                    .ok());
    run_ = base::Context::WithCancel();
    link_->StartAgentGRPCStreamIfConfigured(*run_);
  }

  std::unique_ptr<controlstream::ControlLink> link_;
  std::optional<base::Context> run_;
  decision::Queue queue_;
};

TEST_F(StreamCommandsTest, StatusPerWelcomeAndFetchesAckedOnTheirOwnStream) {
  Server srv;
  ClosedPort closed;
  // The answer is held back until Release, which keeps the fetch running across the end of its
  // stream.
  srv.Set("/ja3-sf", Server::Hold(Server::Body(std::string(32, 'a') + ",\"n\"\n")));
  srv.Set("/ja3-sslbl", Server::Body(std::string(32, 'b') + ",x,y,Dridex\n"));
  srv.Set("/ua", Server::Body("\"360Spider\"\n"));
  Options o;
  o.sources.ja3Salesforce = srv.URL("/ja3-sf");
  o.sources.ja3SSLBL = srv.URL("/ja3-sslbl");
  o.sources.badUserAgents = srv.URL("/ua");
  // Nothing listens there, so a geoip request made by mistake fails locally.
  o.sources.dbip = closed.URL("/{kind}");
  start(o);

  ASSERT_TRUE(waitAcks("secdata:status", 1, 1));
  auto status = acks("secdata:status", 1);
  EXPECT_TRUE(status[0].ok());
  // The report travels in the ack's error field even though ok is true.
  auto doc = base::ParseJSON(status[0].error());
  ASSERT_TRUE(doc.ok()) << status[0].error();
  EXPECT_EQ((*doc)["ja3"]["path"], (dir_ / "sd/ja3/ja3.txt").string());
  EXPECT_EQ((*doc)["ja3"]["exists"], false);

  // A fetch still running when its stream ends: the answer is lost, not
  // re-routed to the next stream.
  ASSERT_TRUE(plane_->Push(cp::MakeFetchSecurityData("held", "ja3", false), 1));
  // Ending the stream before the request has arrived would not test a fetch in flight.
  ASSERT_TRUE(srv.WaitForRequests("/ja3-sf", 1));
  ASSERT_TRUE(plane_->End(grpc::Status::OK, 1));
  ASSERT_TRUE(plane_->WaitForConnections(2, 30s));
  // The second status shows that the new stream is served, so an answer sent after the release
  // would have somewhere to go wrongly.
  ASSERT_TRUE(waitAcks("secdata:status", 1, 2));
  srv.Release();
  // The next command comes on the new stream and is answered there.
  ASSERT_TRUE(plane_->Push(cp::MakeFetchSecurityData("f2", " ua ,", false), 2));
  // The component list " ua ,", with its spaces and empty last item, must be accepted as plain ua.
  ASSERT_TRUE(waitAcks("f2", 1, 2));
  EXPECT_TRUE(acks("f2", 2)[0].ok()) << acks("f2", 2)[0].error();
  EXPECT_TRUE(fs::exists(dir_ / "sd/user-agents/bot.txt"));
  // The held fetch finished too (it wrote its file), yet nothing arrived.
  auto until = std::chrono::steady_clock::now() + 30s;
  // No ack announces the end of the held fetch, so its output file is polled for, up to 30 s.
  while (!fs::exists(dir_ / "sd/ja3/ja3.txt") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(dir_ / "sd/ja3/ja3.txt"));
  std::this_thread::sleep_for(200ms);  // room for a stray answer to show
  EXPECT_TRUE(acks("held", 0).empty());
  // One status for each connection, and f2 counted over both, so a duplicate on either stream
  // would fail here.
  EXPECT_EQ(acks("secdata:status", 1).size(), 1u);
  EXPECT_EQ(acks("secdata:status", 2).size(), 1u);
  EXPECT_EQ(acks("f2", 0).size(), 1u);
}

TEST_F(StreamCommandsTest, SelfUpdateFromHTTPSReplacesTheTargetAndSignalsLater) {
  // The literal is split because a hex escape takes every hex digit after it: in "\x7fELF" the E
  // would become part of the escape.
  const std::string build = "\x7f" "ELF agent 2.0";
  // The download server presents the plane's certificate, which is why the plane's CA is given as
  // caFile below.
  Server srv({plane_->pki().server_cert, plane_->pki().server_key});
  const fs::path target = stageSelfUpdate(srv, build);

  // The signal hook may run on another thread than the test body, so both sides take the mutex
  // around signalled.
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> signalled;
  Options o;
  o.download.caFile = plane_->pki().ca_cert;
  o.updateTarget = [&]() -> base::Result<std::string> { return target.string(); };
  o.signal = [&] {
    std::lock_guard lock(mu);
    signalled = std::chrono::steady_clock::now();
  };
  start(o);
  ASSERT_TRUE(waitAcks("secdata:status", 1, 1));
  // Taken before the push, so the measured span contains the whole delay between install and
  // signal. Starting at the ack would leave out the time the ack took to arrive and could fall
  // short of 2 s.
  auto pushedAt = std::chrono::steady_clock::now();  // the install comes after this
  ASSERT_TRUE(plane_->Push(cp::MakeSelfUpdate("up", "2.0", srv.URL("/agent"), testing::SHA256Hex(build)), 1));
  ASSERT_TRUE(waitAcks("up", 1, 1));
  EXPECT_TRUE(acks("up", 1)[0].ok()) << acks("up", 1)[0].error();
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(signalled.has_value()) << "acknowledged before the signal";
  }
  // Read once the ack is in: by then the new build must have replaced "old".
  std::ifstream in(target);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), build);
  auto until = std::chrono::steady_clock::now() + 30s;
  // Takes the lock for each look and drops it before the sleep, so the hook is not kept waiting.
  auto fired = [&] {
    std::lock_guard lock(mu);
    return signalled.has_value();
  };
  while (!fired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fired());
  std::lock_guard lock(mu);
  // A lower bound alone: a slow machine can stretch the span but not shorten it below the delay.
  EXPECT_GE(*signalled - pushedAt, 2s);
}

}  // namespace
}  // namespace quarn::agent::controlcommands
