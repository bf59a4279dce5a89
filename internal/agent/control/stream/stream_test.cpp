/*
 * Drives a ControlLink against a test control plane and checks both what the plane received and
 * what the link did with the plane's commands. A test builds the link with link(), gives it
 * settings with enable(), then either probes once with PerformInitialHandshake or starts the
 * stream task and waits for numbered connections and messages. The stream tests end by cancelling
 * the run and then calling WaitStreamTask, in that order. Hooks called by the link record into the
 * fixture, so the applied bundles and reconnect delays are shared under mu_.
 */
#include "internal/agent/control/stream/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/testsupport/controlplane/controlplane.h"
#include "internal/testsupport/httpstub/logcapture.h"

namespace quarn::agent::controlstream {
namespace {

namespace cp = testsupport::controlplane;
using namespace std::chrono_literals;

// The link keeps a pointer to queue_, and its default hooks capture the fixture, so the link must
// be gone before those members are destroyed. TearDown sees to that.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = cp::ControlPlane::Start();
    ASSERT_TRUE(p.ok()) << p.error().message();
    plane_ = std::move(*p);
  }
  void TearDown() override {
    // A failed assertion returns before the test's own cancel: end the run
    // here so the link's tasks stop.
    run_.Cancel();
    // Reset by hand because members are destroyed in reverse order: left to the destructor, link_
    // would outlive queue_, mu_ and the vectors that its hooks use. The plane is shut down after
    // its client is gone.
    link_.reset();
    plane_->Shutdown();
  }

  // The log lines so far that contain part.
  int countLog(const std::string& part) const { return static_cast<int>(log_.Matching(part).size()); }

  // A link with recording hooks; `waits` collects the reconnect delays.
  ControlLink& link(LinkHooks h = {}) {
    // Defaults fill only the hooks a test left empty, so a test can replace one and keep the
    // others recording.
    if (!h.applyBundle) {
      h.applyBundle = [this](bundle::Bundle b) {
        std::lock_guard lock(mu_);
        applied_.push_back(std::move(b));
      };
    }
    if (!h.hostInfoJSON) h.hostInfoJSON = [] { return std::string(R"({"hostname":"test"})"); };
    if (!h.wait) {
      // Notes the delay the link asked for, in whole seconds, but really waits 20 ms, so a 30 s
      // backoff costs the test almost nothing. Waiting on ctx keeps the run's cancel in play. The
      // lock is released before the wait, or a test reading waits_ would be held up by it.
      h.wait = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
        {
          std::lock_guard lock(mu_);
          waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        }
        return ctx.WaitFor(std::chrono::milliseconds(20));
      };
    }
    // Set without a check, unlike the hooks above: the link drains the fixture's queue whatever
    // the test passed in.
    h.queue = &queue_;
    link_ = std::make_unique<ControlLink>(std::move(h));
    return *link_;
  }

  // With otherCA the client certificate and key come from the other pair while the CA file stays
  // the plane's own, so the client's identity is what differs, not its trust in the plane.
  base::Error enable(ControlLink& l, const std::string& key = "hk_old", bool otherCA = false) {
    const auto& pki = plane_->pki();
    return l.EnableAgentGRPCStream(plane_->address(), "localhost", otherCA ? pki.other_client_cert : pki.client_cert,
                                   otherCA ? pki.other_client_key : pki.client_key, pki.ca_cert, "agent-1", key);
  }

  // Connections are numbered from 1, and conn 0 stands for the messages of all connections
  // together. The result is a copy, so a test can index it while more messages arrive.
  std::vector<agent::v1::AgentMessage> received(agent::v1::AgentMessage::KindCase kind, int conn = 0) {
    std::vector<agent::v1::AgentMessage> out;
    for (const auto& r : conn ? plane_->ReceivedOn(conn) : plane_->Received()) {
      if (r.message.kind_case() == kind) out.push_back(r.message);
    }
    return out;
  }
  // Waits for at least n messages, not exactly n: periodic heartbeats may already have gone past
  // the count. Tests that need an exact number check the size afterwards.
  bool waitKind(agent::v1::AgentMessage::KindCase kind, size_t n, int conn = 0) {
    return plane_->WaitFor([&] { return received(kind, conn).size() >= n; }, 10s);
  }

  // First, so it outlives what the test starts.
  testsupport::httpstub::LogCapture log_;
  // Tests start the stream with a copy of this context, and cancelling either one ends the same
  // run.
  base::Context run_ = base::Context::WithCancel();
  std::unique_ptr<cp::ControlPlane> plane_;
  std::unique_ptr<ControlLink> link_;
  decision::Queue queue_;
  std::mutex mu_;
  std::vector<bundle::Bundle> applied_;
  // Reconnect delays in seconds, in the order the link asked for them.
  std::vector<int64_t> waits_;
};

// Each refused call has one bad argument and usable ones around it, so the message shows which
// check stopped it.
TEST_F(StreamTest, EnableChecksInOrder) {
  ControlLink& l = link();
  const auto& pki = plane_->pki();
  EXPECT_EQ(l.EnableAgentGRPCStream("", "", pki.client_cert, pki.client_key, pki.ca_cert, "a", "").message(),
            "agent gRPC: serverAddr required");
  EXPECT_EQ(l.EnableAgentGRPCStream("x:1", "", pki.client_cert, pki.client_key, pki.ca_cert, "", "").message(),
            "agent gRPC: agent_name required");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with". Only the prefix is compared because the rest of the message gives the reason for the
  // failed read.
  EXPECT_EQ(l.EnableAgentGRPCStream("x:1", "", "/nonexistent/c.pem", pki.client_key, pki.ca_cert, "a", "")
                .message()
                .rfind("read client cert /nonexistent/c.pem: ", 0),
            0u);
  EXPECT_EQ(l.EnableAgentGRPCStream("x:1", "", pki.client_cert, "/nonexistent/k.pem", pki.ca_cert, "a", "")
                .message()
                .rfind("read client key /nonexistent/k.pem: ", 0),
            0u);
  EXPECT_EQ(l.EnableAgentGRPCStream("x:1", "", pki.client_cert, pki.client_key, "/nonexistent/ca.pem", "a", "")
                .message()
                .rfind("read CA /nonexistent/ca.pem: ", 0),
            0u);
  // None of the five refused calls may leave a partial configuration behind, and a handshake
  // without one fails before it needs a server.
  EXPECT_FALSE(l.Config());
  EXPECT_EQ(l.PerformInitialHandshake(base::Context()).error.message(), "agent gRPC: not configured");
  ASSERT_TRUE(enable(l).ok());
  auto cfg = l.Config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->version.rfind("quarn-waf-agent/", 0), 0u);
  // The config holds the PEM text itself, not the path that was passed in.
  EXPECT_EQ(cfg->certPEM, pki.client_pem);
}

TEST_F(StreamTest, ProbeOutcomes) {
  // The silent plane in the last case uses up the whole probe timeout, so a short one keeps the
  // test quick.
  ControlLink& l = link(LinkHooks{.probeTimeout = 1s});
  ASSERT_TRUE(enable(l).ok());
  // Welcome: success, and the Hello carries no generation.
  StatusError ok = l.PerformInitialHandshake(base::Context());
  EXPECT_TRUE(ok.ok()) << ok.error.message();
  auto hellos = received(agent::v1::AgentMessage::kHello);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].hello().agent_name(), "agent-1");
  EXPECT_EQ(hellos[0].hello().host_key(), "hk_old");
  EXPECT_EQ(hellos[0].hello().agent_kind(), "waf");
  EXPECT_EQ(hellos[0].hello().bundle_generation(), 0);
  // Connection 1 is the probe above. The name comes from the client certificate the plane was
  // shown, not from the Hello.
  EXPECT_EQ(plane_->PeerCommonName(1), "agent-1");

  // A code of 0 marks a failure that has no gRPC status, such as a wrong first message. It equals
  // grpc::OK, so ok() must not be judged by the code alone.
  struct Case {
    cp::HelloReply reply;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {cp::HelloReply::End(grpc::PERMISSION_DENIED, "agent disabled"), grpc::PERMISSION_DENIED, "agent disabled"},
      {cp::HelloReply::End(grpc::INVALID_ARGUMENT, "bad name"), grpc::INVALID_ARGUMENT, "bad name"},
      {cp::HelloReply::End(grpc::UNAUTHENTICATED, "who"), grpc::UNAUTHENTICATED, "who"},
      {cp::HelloReply::SendFirst(cp::MakePing(1)), 0, "expected Welcome, got Ping"},
      {cp::HelloReply::Silent(), grpc::DEADLINE_EXCEEDED, ""},
  };
  // The link and its settings stay the same through the cases: a failed probe must not spoil the
  // next one.
  for (const auto& c : cases) {
    plane_->SetHelloReply(c.reply);
    StatusError e = l.PerformInitialHandshake(base::Context());
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.code, c.code) << e.error.message();
    EXPECT_NE(e.error.message().find(c.text), std::string::npos) << e.error.message();
  }
}

TEST_F(StreamTest, ProbeRefusesBadKeysAndForeignCertificates) {
  ControlLink& l = link(LinkHooks{.probeTimeout = 5s});
  // Enabling succeeds although the plane will refuse this certificate, because who signed it
  // matters only once a connection is tried.
  ASSERT_TRUE(enable(l, "", /*otherCA=*/true).ok());
  StatusError foreign = l.PerformInitialHandshake(base::Context());
  // The refusal comes from the TLS layer, before the plane can answer with a status of its own, so
  // the client library reports UNAVAILABLE.
  EXPECT_EQ(foreign.code, grpc::UNAVAILABLE) << foreign.error.message();

  std::filesystem::path dir = plane_->pki().dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the link reads it.
  std::ofstream(dir / "garbage.pem") << "not a pem";
  const auto& pki = plane_->pki();
  // Enabling needs the files to be readable but does not parse them, so the garbage key is
  // accepted here and reported by the handshake.
  ASSERT_TRUE(
      l.EnableAgentGRPCStream(plane_->address(), "localhost", pki.client_cert, (dir / "garbage.pem").string(),
                              pki.ca_cert, "agent-1", "")
          .ok());
  EXPECT_EQ(l.PerformInitialHandshake(base::Context()).error.message().rfind("load client keypair: ", 0), 0u);
  // Both files are valid PEM this time, but the key belongs to another certificate.
  ASSERT_TRUE(l.EnableAgentGRPCStream(plane_->address(), "localhost", pki.client_cert, pki.other_client_key,
                                      pki.ca_cert, "agent-1", "")
                  .ok());
  EXPECT_EQ(l.PerformInitialHandshake(base::Context()).error.message(),
            "load client keypair: private key does not match public key");
  // The key pair matches again, which leaves the CA file as the one thing that can fail.
  ASSERT_TRUE(l.EnableAgentGRPCStream(plane_->address(), "localhost", pki.client_cert, pki.client_key,
                                      (dir / "garbage.pem").string(), "agent-1", "")
                  .ok());
  EXPECT_EQ(l.PerformInitialHandshake(base::Context()).error.message(), "append CA: invalid PEM");
}

TEST_F(StreamTest, BundlesPingsHeartbeatsAndStatusReports) {
  // Atomic because the hook raises it from the link's side while the test thread polls it.
  std::atomic<int> reports{0};
  ControlLink& l = link(LinkHooks{.reportSecurityDataStatus = [&](SendFunc) { ++reports; },
                                  .heartbeatInterval = 100ms});
  ASSERT_TRUE(enable(l).ok());
  base::Context run = run_;
  l.StartAgentGRPCStreamIfConfigured(run);
  ASSERT_TRUE(plane_->WaitForConnections(1, 10s));
  // A heartbeat at once, then on the injected interval, with the host facts.
  ASSERT_TRUE(waitKind(agent::v1::AgentMessage::kHeartbeat, 3));
  auto hb = received(agent::v1::AgentMessage::kHeartbeat);
  EXPECT_GT(hb[0].heartbeat().unix_time(), 0);
  EXPECT_TRUE(base::ParseJSON(hb[0].heartbeat().host_info_json()).ok());
  EXPECT_EQ(hb[0].heartbeat().decisions_total(), 0u);
  ASSERT_TRUE(plane_->WaitFor([&] { return reports == 1; }, 10s));

  // Four bundles and a ping cover the ways a bundle can go. For c1 the command carries generation
  // 0, so the 5 in the JSON counts; for c2 the command's 9 wins over the JSON's 5. c3 has an
  // object where apps should be a list and fails to decode.
  plane_->Push(cp::MakeBundle("c1", 0, R"({"generation": 5, "apps": [{"app_id": "a"}]})"));
  plane_->Push(cp::MakeBundle("c2", 9, R"({"generation": 5})"));
  plane_->Push(cp::MakeBundle("c3", 0, R"({"apps": {"app_id": "a"}})"));
  plane_->Push(cp::MakeBundle("c4", 0, ""));
  plane_->Push(cp::MakePing(77));
  // Five commands give four acks, as the ping is answered with a heartbeat instead. Refused
  // bundles are acknowledged too, and the acks keep the order of the commands, so they can be
  // checked by index.
  ASSERT_TRUE(waitKind(agent::v1::AgentMessage::kAck, 4));
  auto acks = received(agent::v1::AgentMessage::kAck);
  EXPECT_EQ(acks[0].ack().command_id(), "c1");
  EXPECT_TRUE(acks[0].ack().ok());
  EXPECT_EQ(acks[1].ack().command_id(), "c2");
  EXPECT_TRUE(acks[1].ack().ok());
  EXPECT_EQ(acks[2].ack().command_id(), "c3");
  EXPECT_FALSE(acks[2].ack().ok());
  EXPECT_NE(acks[2].ack().error().find("apps: "), std::string::npos) << acks[2].ack().error();
  // Only c3 counts as a decode failure in the log; c4 is refused with its own error and without
  // this line.
  EXPECT_EQ(countLog("[agent-grpc] decode bundle: "), 1);
  EXPECT_EQ(acks[3].ack().error(), "empty bundle_json");
  {
    // Read without waiting, so this relies on the link calling the hook before it sends the ack.
    // The two refused bundles must not reach the hook at all.
    std::lock_guard lock(mu_);
    ASSERT_EQ(applied_.size(), 2u);
    EXPECT_EQ(applied_[0].Generation, 5);
    EXPECT_EQ(applied_[1].Generation, 9);
  }
  // The refusals of c3 and c4 leave the generation at the 9 of c2.
  EXPECT_EQ(l.LastAppliedGeneration(), 9);
  // The ping's answer: a heartbeat with the time only.
  ASSERT_TRUE(plane_->WaitFor(
      [&] {
        for (const auto& m : received(agent::v1::AgentMessage::kHeartbeat))
          if (m.heartbeat().host_info_json().empty()) return true;
        return false;
      },
      10s));

  // The next stream's Hello carries the last applied generation, and each
  // Welcome starts one status report.
  plane_->End(grpc::Status(grpc::UNAVAILABLE, "server restart"));
  ASSERT_TRUE(plane_->WaitForConnections(2, 10s));
  // A connection can be counted before its Hello has arrived, so the Hello is waited for
  // separately before it is indexed.
  ASSERT_TRUE(waitKind(agent::v1::AgentMessage::kHello, 1, 2));
  EXPECT_EQ(received(agent::v1::AgentMessage::kHello, 2)[0].hello().bundle_generation(), 9);
  ASSERT_TRUE(plane_->WaitFor([&] { return reports == 2; }, 10s));
  EXPECT_EQ(countLog("stream ended: rpc error: code = Unavailable desc = server restart (reconnect in 1s)"), 1);
  run.Cancel();
  l.WaitStreamTask();
}

TEST_F(StreamTest, KeyRotationReconnectsWithTheNewKey) {
  ControlLink& l = link();
  ASSERT_TRUE(enable(l).ok());
  base::Context run = run_;
  l.StartAgentGRPCStreamIfConfigured(run);
  ASSERT_TRUE(plane_->WaitForConnections(1, 10s));
  plane_->Push(cp::MakeKeyRotation("k1", "hk_new"));
  ASSERT_TRUE(plane_->WaitForConnections(2, 10s));
  ASSERT_TRUE(waitKind(agent::v1::AgentMessage::kHello, 1, 2));
  EXPECT_EQ(received(agent::v1::AgentMessage::kHello, 2)[0].hello().host_key(), "hk_new");
  // The rotation also writes the new key to the process environment. That outlives this test, so
  // the variable is removed at the end, or later tests in the same process would see it.
  EXPECT_STREQ(std::getenv("QUARN_HOST_KEY"), "hk_new");
  // The ack is looked up on connection 1: it has to go out on the old stream before the link drops
  // it.
  auto acks = received(agent::v1::AgentMessage::kAck, 1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].ack().ok());
  EXPECT_EQ(countLog("key rotation applied — reconnecting (reconnect in 1s)"), 1);
  EXPECT_EQ(countLog("hk_new"), 0);  // the key is never logged

  // An empty key is acknowledged, keeps the old one and still reconnects.
  plane_->Push(cp::MakeKeyRotation("k2", ""), 2);
  ASSERT_TRUE(plane_->WaitForConnections(3, 10s));
  ASSERT_TRUE(waitKind(agent::v1::AgentMessage::kHello, 1, 3));
  EXPECT_EQ(received(agent::v1::AgentMessage::kHello, 3)[0].hello().host_key(), "hk_new");
  EXPECT_TRUE(received(agent::v1::AgentMessage::kAck, 2)[0].ack().ok());
  run.Cancel();
  l.WaitStreamTask();
  ::unsetenv("QUARN_HOST_KEY");
}

TEST_F(StreamTest, ReconnectDelaysDoubleToThirtyAndNeverReset) {
  // Every stream ends cleanly at once: the loop still waits, doubling.
  plane_->SetHelloReply(cp::HelloReply::End(grpc::OK, ""));
  ControlLink& l = link();
  ASSERT_TRUE(enable(l).ok());
  base::Context run = run_;
  l.StartAgentGRPCStreamIfConfigured(run);
  // The eight delays add up to 121 s as asked for, but the wait hook spends about 20 ms on each,
  // well inside the 30 s limit.
  ASSERT_TRUE(plane_->WaitFor(
      [&] {
        std::lock_guard lock(mu_);
        return waits_.size() >= 8;
      },
      30s));
  run.Cancel();
  l.WaitStreamTask();
  std::lock_guard lock(mu_);
  // The loop may have asked for more delays before the cancel took effect, so only the first eight
  // are compared.
  std::vector<int64_t> first(waits_.begin(), waits_.begin() + 8);
  // Doubling 16 would give 32, which is capped at 30 and stays there.
  EXPECT_EQ(first, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(countLog("stream ended"), 0);  // clean ends log nothing
}

TEST_F(StreamTest, CancelDuringABlockedReadEndsQuietly) {
  ControlLink& l = link();
  ASSERT_TRUE(enable(l).ok());
  base::Context run = run_;
  l.StartAgentGRPCStreamIfConfigured(run);
  ASSERT_TRUE(plane_->WaitForConnections(1, 10s));
  // Once the first heartbeat is in, the plane has nothing more to send, so the link's read is left
  // blocked.
  ASSERT_TRUE(waitKind(agent::v1::AgentMessage::kHeartbeat, 1));
  auto t0 = std::chrono::steady_clock::now();
  run.Cancel();
  l.WaitStreamTask();
  // The bound catches a cancel that fails to interrupt the read and leaves WaitStreamTask hanging
  // on the plane.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(countLog("stream ended"), 0);
}

TEST_F(StreamTest, DecisionsFlowOnlyWhileAStreamIsUp) {
  // With an hour between heartbeats, the periodic ones stay out of the way of the decisions.
  ControlLink& l = link(LinkHooks{.heartbeatInterval = 1h});
  ASSERT_TRUE(enable(l).ok());
  decision::decisionRecord early;
  early.URI = "/early";
  queue_.Push(early);  // no stream yet: dropped
  // The queue empties although no stream was started: the drain already runs and discards what it
  // cannot send. Otherwise old records would be sent late, after a connect.
  ASSERT_TRUE(plane_->WaitFor([&] { return queue_.Size() == 0; }, 10s));

  base::Context run = run_;
  l.StartAgentGRPCStreamIfConfigured(run);
  ASSERT_TRUE(plane_->WaitForConnections(1, 10s));
  ASSERT_TRUE(waitKind(agent::v1::AgentMessage::kHeartbeat, 1));
  std::this_thread::sleep_for(100ms);  // the send hook is published before the first heartbeat

  decision::decisionRecord r;
  r.AppID = "shop";
  r.Host = "shop.example";
  r.Method = "POST";
  // The broken bytes in this record are a byte that never occurs in UTF-8, a lead byte with
  // nothing after it and a lone continuation byte. A protobuf string field must hold valid UTF-8,
  // so each comes back as U+FFFD, the bytes EF BF BD.
  r.URI = "/q?x=\xff";
  r.RemoteIP = "203.0.113.7";
  r.UserAgent = "ua\xc3";
  r.ContentType = "form";
  r.Action = "block";
  r.Score = 175;
  r.Categories = {"SQLi", "bad\xfe"};
  r.CWE = "CWE-89";
  r.MatchDetail = "sql";
  r.AnalyzeMethod = "semantic";
  r.BodySize = 12;
  r.LatencyUs = 345;
  r.BodyPreview = "a=1\x80";
  queue_.Push(r);
  // Together with r this makes 201 records, far below the queue's 1,024 slots, so none may be lost
  // even if the drain is slow.
  for (int i = 0; i < 200; ++i) queue_.Push(decision::decisionRecord{.Action = "allow"});
  ASSERT_TRUE(waitKind(agent::v1::AgentMessage::kDecision, 201));
  auto events = received(agent::v1::AgentMessage::kDecision);
  // The queue is first in, first out, so the full record is the first event.
  const auto& e = events[0].decision();
  EXPECT_EQ(e.uri(), "/q?x=\xef\xbf\xbd");
  EXPECT_EQ(e.user_agent(), "ua\xef\xbf\xbd");
  EXPECT_EQ(e.categories(1), "bad\xef\xbf\xbd");
  EXPECT_EQ(e.body_preview(), "a=1\xef\xbf\xbd");
  EXPECT_EQ(e.app_id(), "shop");
  EXPECT_EQ(e.host(), "shop.example");
  EXPECT_EQ(e.method(), "POST");
  EXPECT_EQ(e.remote_ip(), "203.0.113.7");
  EXPECT_EQ(e.content_type(), "form");
  EXPECT_EQ(e.action(), "block");
  EXPECT_EQ(e.score(), 175);
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(e.cwe(), "CWE-89");
  EXPECT_EQ(e.match_detail(), "sql");
  EXPECT_EQ(e.analyze_method(), "semantic");
  EXPECT_EQ(e.body_size(), 12);
  EXPECT_EQ(e.latency_us(), 345);
  EXPECT_GT(e.ts_unix(), 1700000000);  // a zero Time is sent as the push time
  for (const auto& m : events) EXPECT_NE(m.decision().uri(), "/early");
  run.Cancel();
  l.WaitStreamTask();
}

TEST_F(StreamTest, AStalledPlaneFillsTheQueueAndTheRestIsDropped) {
  ControlLink& l = link(LinkHooks{.heartbeatInterval = 1h});
  ASSERT_TRUE(enable(l).ok());
  base::Context run = run_;
  l.StartAgentGRPCStreamIfConfigured(run);
  ASSERT_TRUE(plane_->WaitForConnections(1, 10s));
  ASSERT_TRUE(waitKind(agent::v1::AgentMessage::kHeartbeat, 1));
  std::this_thread::sleep_for(100ms);
  plane_->PauseReading();
  decision::decisionRecord big;
  // Large records fill the transport's buffers after few sends; small ones could all fit, and the
  // queue would never back up.
  big.BodyPreview = std::string(60000, 'x');
  // Flow control stops the drain after a few MB; then the queue fills.
  for (int i = 0; i < 20000 && queue_.Size() < decision::Queue::kCapacity; ++i) {
    // The loop stops as soon as the queue is full; 20,000 pushes is the limit if it never fills.
    // The short pause at every 256th push gives the drain time to run into flow control.
    queue_.Push(big);
    if (i % 256 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(queue_.Size(), decision::Queue::kCapacity);
  EXPECT_FALSE(queue_.Push(big));
  // The refused push just above already counts as one drop, whatever the loop dropped before it.
  EXPECT_GT(queue_.Dropped(), 0u);
  // Reading resumes before the cancel, so the end of the test does not hang on a send that is
  // still blocked.
  plane_->ResumeReading();
  run.Cancel();
  l.WaitStreamTask();
}

}  // namespace
}  // namespace quarn::agent::controlstream
