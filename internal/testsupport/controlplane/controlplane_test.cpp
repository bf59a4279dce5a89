/*
 * Runs a synchronous gRPC client against a live ControlPlane on loopback and compares what the
 * client reads with what the plane recorded. The fixture starts a new plane for each test, Stub
 * picks a client identity from that plane's PKI, and Call opens one stream. Replies are scripted
 * before the stream opens, because the plane answers as soon as the Hello arrives. The plane's
 * records change on other threads, so tests wait on a condition before checking state that may lag
 * behind the client. The PKI test at the end works on files in its own directory, without the
 * fixture.
 */
#include "internal/testsupport/controlplane/controlplane.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/v1/agent_control.grpc.pb.h"
#include "internal/base/log.h"

namespace quarn::testsupport::controlplane {
namespace {

using namespace std::chrono_literals;
using agent::v1::AgentControl;

// gRPC core's TLS failure lines are expected here: keep them out of the output.
void QuietLog(std::string_view) {}

class ControlPlaneTest : public ::testing::Test {
 protected:
  // The quiet sink goes in before Start, which routes gRPC's log lines to base::Log. If Start
  // fails, the ASSERT keeps the test body from running with a null plane_, while TearDown still
  // runs.
  void SetUp() override {
    base::SetLogSinkForTest(QuietLog);
    auto plane = ControlPlane::Start();
    ASSERT_TRUE(plane.ok()) << plane.error().message();
    plane_ = std::move(*plane);
  }
  void TearDown() override {
    // The plane goes first, so lines logged during its shutdown still reach QuietLog rather than
    // the default sink.
    plane_.reset();
    base::SetLogSinkForTest(nullptr);
  }

  enum class Client { kOurs, kNoCertificate, kOtherCA };

  // Every identity trusts the plane's own CA, so the server certificate verifies in all three
  // cases and a refusal comes from the server's check of the client. For kNoCertificate the key
  // and chain stay empty. The channel connects lazily, so a bad identity shows up in the first
  // call, not here.
  std::unique_ptr<AgentControl::Stub> Stub(Client who = Client::kOurs) {
    const TestPKI& pki = plane_->pki();
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki.ca_pem;
    if (who == Client::kOurs) {
      ssl.pem_private_key = pki.client_key_pem;
      ssl.pem_cert_chain = pki.client_pem;
    } else if (who == Client::kOtherCA) {
      ssl.pem_private_key = pki.other_client_key_pem;
      ssl.pem_cert_chain = pki.other_client_pem;
    }
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    return AgentControl::NewStub(grpc::CreateCustomChannel(plane_->address(), grpc::SslCredentials(ssl), args));
  }

  static AgentMessage Hello(const std::string& name = "agent-1") {
    AgentMessage m;
    m.mutable_hello()->set_agent_name(name);
    m.mutable_hello()->set_agent_kind("waf");
    return m;
  }

  static AgentMessage Heartbeat(int64_t t, std::string json = "") {
    AgentMessage m;
    m.mutable_heartbeat()->set_unix_time(t);
    m.mutable_heartbeat()->set_host_info_json(std::move(json));
    return m;
  }

  std::unique_ptr<ControlPlane> plane_;
};

// One stream with its own context, as a ClientContext can't be reused for a second call. ctx is
// declared before stream so that it is destroyed after it. The deadline makes a stuck Read or
// Write return false after 60 seconds instead of hanging the test.
struct Call {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<AgentMessage, ServerMessage>> stream;

  explicit Call(AgentControl::Stub& stub) {
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    stream = stub.Stream(&ctx);
  }
};

TEST_F(ControlPlaneTest, HelloIsAnsweredByWelcomeOverMutualTLS) {
  plane_->SetHelloReply(HelloReply::Welcome("id-42", 15));
  plane_->SetAfterWelcome({MakeBundle("b-1", 3, "{}")});
  auto stub = Stub();
  Call call(*stub);
  ASSERT_TRUE(call.stream->Write(Hello()));
  ServerMessage in;
  ASSERT_TRUE(call.stream->Read(&in));
  ASSERT_TRUE(in.has_welcome());
  EXPECT_EQ(in.welcome().agent_id(), "id-42");
  EXPECT_EQ(in.welcome().heartbeat_seconds(), 15u);
  EXPECT_GT(in.welcome().server_time_unix(), 0);
  ASSERT_TRUE(call.stream->Read(&in));
  EXPECT_EQ(in.bundle().command_id(), "b-1");
  EXPECT_EQ(in.bundle().generation(), 3);
  // Half-closes the stream from the client side. The failed Read and the OK status then show that
  // the plane ends the call by itself once the agent has finished sending.
  ASSERT_TRUE(call.stream->WritesDone());
  EXPECT_FALSE(call.stream->Read(&in));
  grpc::Status st = call.stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();

  EXPECT_EQ(plane_->Connections(), 1);
  EXPECT_EQ(plane_->PeerCommonName(1), "agent-1");
  // Finish can return on the client before the plane has counted the call as done, so the count is
  // waited for, not checked at once.
  ASSERT_TRUE(plane_->WaitFor([&] { return plane_->OpenConnections() == 0; }, 30s));
  auto got = plane_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].connection, 1);
  EXPECT_EQ(got[0].message.hello().agent_name(), "agent-1");
}

TEST_F(ControlPlaneTest, RejectionEndsTheCallWithItsStatusAndText) {
  plane_->SetHelloReply(HelloReply::End(grpc::StatusCode::PERMISSION_DENIED, "agent disabled"));
  auto stub = Stub();
  Call call(*stub);
  ASSERT_TRUE(call.stream->Write(Hello()));
  ServerMessage in;
  // The first Read already fails: no Welcome comes before the status, which only Finish delivers.
  EXPECT_FALSE(call.stream->Read(&in));
  grpc::Status st = call.stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "agent disabled");
}

TEST_F(ControlPlaneTest, ClientsWithoutOurCertificateAreRefused) {
  for (Client who : {Client::kNoCertificate, Client::kOtherCA}) {
    SCOPED_TRACE(who == Client::kNoCertificate ? "no certificate" : "other CA");
    auto stub = Stub(who);
    Call call(*stub);
    // The result of Write is not checked, since the refusal may surface here or only in the Read
    // that follows.
    call.stream->Write(Hello());
    ServerMessage in;
    EXPECT_FALSE(call.stream->Read(&in));
    grpc::Status st = call.stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  }
  // Zero connections shows that both clients were turned away in TLS, before any call reached
  // Stream.
  EXPECT_EQ(plane_->Connections(), 0);
  EXPECT_TRUE(plane_->Received().empty());
}

TEST_F(ControlPlaneTest, ScriptPerConnectionPushesAndEnds) {
  plane_->SetHelloReplyFor(1, HelloReply::SendFirst(MakePing(7)));
  plane_->SetHelloReplyFor(2, HelloReply::Silent());
  auto stub = Stub();
  ServerMessage in;
  {
    // Connection 1: a Ping instead of a Welcome, then a push, then an error end.
    Call call(*stub);
    ASSERT_TRUE(call.stream->Write(Hello()));
    ASSERT_TRUE(call.stream->Read(&in));
    EXPECT_EQ(in.ping().nonce(), 7);
    // Without a connection number Push goes to the latest connection, here number 1.
    ASSERT_TRUE(plane_->Push(MakeKeyRotation("k-1", "new-key")));
    ASSERT_TRUE(call.stream->Read(&in));
    EXPECT_EQ(in.key_rotation().new_host_key(), "new-key");
    ASSERT_TRUE(plane_->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"), 1));
    EXPECT_FALSE(call.stream->Read(&in));
    grpc::Status st = call.stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "going away");
    // The client may see the status before the plane marks the connection closed. Push is sure to
    // return false only after that, hence the wait.
    ASSERT_TRUE(plane_->WaitFor([&] { return !plane_->IsOpen(1); }, 30s));
    EXPECT_FALSE(plane_->Push(MakePing(1), 1));
  }
  {
    // Connection 2: silent until the test speaks; then a clean end.
    Call call(*stub);
    ASSERT_TRUE(call.stream->Write(Hello()));
    ASSERT_TRUE(call.stream->Write(Heartbeat(100, "{\"a\":1}")));
    // The count runs over all connections: one Hello from connection 1, then the Hello and the
    // Heartbeat of connection 2, makes 3.
    ASSERT_TRUE(plane_->WaitForMessages(3, 30s));
    ASSERT_TRUE(plane_->Push(MakeSelfUpdate("u-1", "2.0", "http://127.0.0.1:1/x", "ab")));
    ASSERT_TRUE(call.stream->Read(&in));
    EXPECT_TRUE(in.has_self_update()) << in.ShortDebugString();  // nothing was sent before it
    ASSERT_TRUE(plane_->End(grpc::Status::OK));
    EXPECT_FALSE(call.stream->Read(&in));
    EXPECT_TRUE(call.stream->Finish().ok());
  }
  // Connection 3: the default reply again.
  {
    Call call(*stub);
    ASSERT_TRUE(call.stream->Write(Hello("third")));
    ASSERT_TRUE(call.stream->Read(&in));
    EXPECT_TRUE(in.has_welcome());
    // Leaves without a half-close or Finish, so the wait below also covers a call dropped by the
    // client.
    call.ctx.TryCancel();
  }
  ASSERT_TRUE(plane_->WaitFor([&] { return plane_->OpenConnections() == 0; }, 30s));
  EXPECT_EQ(plane_->Connections(), 3);

  auto got = plane_->Received();
  ASSERT_EQ(got.size(), 4u);
  // Arrival order: Hello on 1, Hello and Heartbeat on 2, Hello on 3. That puts the Heartbeat at
  // index 2 and the "third" Hello at index 3.
  int want_conn[] = {1, 2, 2, 3};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].connection, want_conn[i]);
    if (i > 0) {
      EXPECT_GE(got[i].at, got[i - 1].at);
    }
  }
  EXPECT_EQ(got[2].message.heartbeat().host_info_json(), "{\"a\":1}");
  EXPECT_EQ(got[3].message.hello().agent_name(), "third");
  EXPECT_EQ(plane_->ReceivedOn(2).size(), 2u);
}

TEST_F(ControlPlaneTest, PausedReadingBacksUpTheSender) {
  auto stub = Stub();
  Call call(*stub);
  ASSERT_TRUE(call.stream->Write(Hello()));
  ServerMessage in;
  ASSERT_TRUE(call.stream->Read(&in));
  ASSERT_TRUE(plane_->WaitForMessages(1, 30s));
  ASSERT_TRUE(plane_->PauseReading());

  // 128 messages of 256 KiB make 32 MiB, meant to be far more than the flow-control windows and
  // buffers take in while nobody reads.
  constexpr int kMessages = 128;
  const std::string big(256 * 1024, 'x');
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      // A broken stream, for example after the deadline, makes Write return false; leaving the
      // loop then lets join return.
      if (!call.stream->Write(Heartbeat(i, big))) break;
      written.fetch_add(1);
    }
  });
  // Wait until the writer makes no progress any more: it is blocked by flow control.
  int last = -1;
  // Ends after ten samples in a row equal to the one before, about a second without progress.
  // Starting last at -1 keeps the first sample from counting: a writer stuck at 5 gives stable 0
  // on the first 5 and 10 on the eleventh. If all 128 get through, the loop stops at once and the
  // check below fails.
  for (int stable = 0; stable < 10;) {
    std::this_thread::sleep_for(100ms);
    int now = written.load();
    stable = now == last ? stable + 1 : 0;
    last = now;
    if (now == kMessages) break;
  }
  EXPECT_LT(written.load(), kMessages);
  EXPECT_LE(plane_->Received().size(), 2u);  // at most the one read asked before the pause

  ASSERT_TRUE(plane_->ResumeReading());
  writer.join();
  EXPECT_EQ(written.load(), kMessages);
  // The Hello plus 128 heartbeats is 129: nothing written during the pause was lost.
  EXPECT_TRUE(plane_->WaitForMessages(1 + kMessages, 60s));
  call.ctx.TryCancel();
}

TEST(ControlPlanePKI, FilesAreWrittenAndReadBack) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/pki-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto made = LoadOrMakeTestPKI(dir, "edge-7");
  ASSERT_TRUE(made.ok()) << made.error().message();
  for (const auto& key : {made->server_key, made->client_key, made->other_client_key}) {
    struct stat st;
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  // The second call finds ca.pem and loads it. The name passed here has no effect; "edge-7" comes
  // back from the client certificate.
  auto again = LoadOrMakeTestPKI(dir, "ignored");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->agent_name, "edge-7");
  EXPECT_EQ(again->ca_pem, made->ca_pem);
  EXPECT_EQ(again->client_key_pem, made->client_key_pem);
  EXPECT_NE(made->ca_pem, made->other_ca_pem);

  ControlPlaneOptions opt;
  opt.pki_dir = dir;
  auto plane = ControlPlane::Start(opt);
  ASSERT_TRUE(plane.ok());
  EXPECT_EQ((*plane)->pki().client_pem, made->client_pem);
  // The plane is stopped before its PKI directory is deleted. A directory passed in pki_dir is not
  // removed by the plane, so the test does it.
  plane->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::testsupport::controlplane
