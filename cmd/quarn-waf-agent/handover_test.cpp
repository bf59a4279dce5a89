// The built executable serving traffic while it stops or hands its
// listeners over to a new copy of itself (SIGUSR2). The test process is a
// child subreaper, so every copy becomes its child once the previous one has
// exited: each is reaped, and killed in teardown, by its PID.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "cmd/quarn-waf-agent/test_agent.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::cmd {
namespace {

using namespace testsupport_agent;
namespace stub = testsupport::httpstub;

// New connections, one request each, in a loop until stopped; every outcome
// other than a 200 is kept by kind. Each request names its own client
// address (loopback peers are trusted to forward one), so the flood limit
// per address never turns the loop into blocks however fast it runs.
class Traffic {
 public:
  explicit Traffic(int port) : port_(port) {
    thread_ = std::thread([this] {
      for (uint32_t n = 1; !stop_; ++n) {
        const std::string client = "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
                                   "." + std::to_string(n & 255);
        Answer a = Get(port_, "/", 30s, "X-Forwarded-For: " + client + "\r\n");
        std::lock_guard lock(mu_);
        if (a.status == 200 && a.body == "ok") {
          ++ok_;
        } else {
          ++failures_[a.status != 0 ? "status " + std::to_string(a.status)
                                    : a.err != 0 ? std::string(std::strerror(a.err)) : "closed without an answer"];
        }
      }
    });
  }
  ~Traffic() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int ok() const {
    std::lock_guard lock(mu_);
    return ok_;
  }
  std::string failures() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [kind, n] : failures_) out += kind + " x" + std::to_string(n) + "; ";
    return out;
  }
  // Waits until n more answers than now were 200s.
  bool WaitMore(int n, std::chrono::milliseconds limit) const {
    const int want = ok() + n;
    auto until = std::chrono::steady_clock::now() + limit;
    while (ok() < want) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  int port_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  int ok_ = 0;
  std::map<std::string, int> failures_;
  std::thread thread_;
};

class HandOverTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    origin_.Set("/", stub::Server::Body("ok"));
    port_ = FreeLoopbackPort();
    plane_->SetAfterWelcome({cp::MakeBundle(
        "bundle-1", 0,
        R"({"generation": 3, "apps": [{"app_id": "shop", "listen_host": "127.0.0.1", "listen_port": )" +
            std::to_string(port_) + R"(, "upstream": "http://127.0.0.1:)" + std::to_string(origin_.port()) +
            R"(", "mode": "block"}]})")});
  }
  void TearDown() override {
    for (pid_t p : copies_) {
      ::kill(p, SIGKILL);
      WaitExit(p, 30s);
    }
    origin_.Stop();
    AgentTest::TearDown();
  }

  // One small rule file: every copy starts quickly (the traffic here is
  // clean; blocking is covered elsewhere).
  std::vector<std::string> withPIDFile() {
    auto f = with(flags(), "--crs-rules-glob", "rules/REQUEST-901-INITIALIZATION.conf");
    f.push_back("--pid-file");
    f.push_back(pidFile().string());
    return f;
  }
  fs::path pidFile() const { return dir_ / "agent.pid"; }
  pid_t pidInFile() const { return static_cast<pid_t>(std::atoi(readAll(pidFile()).c_str())); }
  // Waits until the PID file names a process other than `other` (a ready
  // copy writes it); that process is remembered for teardown.
  pid_t waitForPIDOtherThan(pid_t other, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pid_t p = pidInFile();
      if (p > 0 && p != other) {
        copies_.insert(p);
        return p;
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  stub::Server origin_;
  int port_ = 0;
  std::set<pid_t> copies_;
};

TEST_F(HandOverTest, SIGUSR2UnderLoadLosesNoConnectionAndCarriesARotatedKey) {
  auto first = start(withPIDFile(), {"QUARN_HOST_KEY=key-1"});
  ASSERT_EQ(waitForPIDOtherThan(0, 180s), first->pid()) << first->Stderr();
  ASSERT_TRUE(plane_->WaitFor([&] { return plane_->OpenConnections() == 1; }, 60s));

  // A key rotated on the stream lives in the environment the next copy gets.
  ASSERT_TRUE(plane_->Push(cp::MakeKeyRotation("rot-1", "key-2")));
  ASSERT_TRUE(plane_->WaitFor(
      [&] {
        for (const auto& r : plane_->Received())
          if (r.message.has_ack() && r.message.ack().command_id() == "rot-1") return true;
        return false;
      },
      60s));

  Traffic traffic(port_);
  ASSERT_TRUE(traffic.WaitMore(20, 60s)) << traffic.failures();

  const int connectionsBefore = plane_->Connections();
  first->Signal(SIGUSR2);
  EXPECT_EQ(first->Wait(180s), 0) << first->Stderr();
  const pid_t second = waitForPIDOtherThan(first->pid(), 10s);
  ASSERT_GT(second, 0);
  EXPECT_EQ(::kill(second, 0), 0);
  EXPECT_TRUE(traffic.WaitMore(20, 60s)) << traffic.failures();

  // The new copy introduced itself with the rotated key.
  int newHellos = 0;
  for (const auto& r : plane_->Received()) {
    if (r.connection <= connectionsBefore || !r.message.has_hello()) continue;
    ++newHellos;
    EXPECT_EQ(r.message.hello().host_key(), "key-2");
  }
  EXPECT_GE(newHellos, 2);  // its probe and its stream

  // The new copy hands over again.
  ASSERT_EQ(::kill(second, SIGUSR2), 0);
  EXPECT_EQ(WaitExit(second, 180s), 0) << first->Stderr();
  const pid_t third = waitForPIDOtherThan(second, 10s);
  ASSERT_GT(third, 0);
  EXPECT_TRUE(traffic.WaitMore(20, 60s)) << traffic.failures();

  traffic.Stop();
  EXPECT_EQ(traffic.failures(), "");
  ASSERT_EQ(::kill(third, SIGTERM), 0);
  EXPECT_EQ(WaitExit(third, 60s), 0) << first->Stderr();
}

TEST_F(HandOverTest, FailedAndRepeatedUpgradesLeaveOneServingCopy) {
  auto first = start(withPIDFile());
  ASSERT_EQ(waitForPIDOtherThan(0, 180s), first->pid()) << first->Stderr();
  ASSERT_TRUE(plane_->WaitFor([&] { return plane_->OpenConnections() == 1; }, 60s));
  Traffic traffic(port_);
  ASSERT_TRUE(traffic.WaitMore(10, 60s)) << traffic.failures();

  // A new copy the plane refuses exits before it is ready: this one serves on.
  const int refused = plane_->Connections() + 1;  // the new copy's probe
  plane_->SetHelloReplyFor(refused, cp::HelloReply::End(grpc::PERMISSION_DENIED, "agent disabled"));
  first->Signal(SIGUSR2);
  ASSERT_TRUE(first->WaitStderr("exited before it was ready (status 1)", 180s)) << first->Stderr();
  EXPECT_TRUE(first->StderrHas("[restart] upgrade failed: "));
  EXPECT_TRUE(traffic.WaitMore(10, 60s)) << traffic.failures();
  EXPECT_EQ(pidInFile(), first->pid());

  // A storm of requests folds into one hand-over: one new copy starts.
  const int before = plane_->Connections();
  for (int i = 0; i < 20; ++i) first->Signal(SIGUSR2);
  EXPECT_EQ(first->Wait(180s), 0) << first->Stderr();
  const pid_t second = waitForPIDOtherThan(first->pid(), 10s);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(traffic.WaitMore(10, 60s)) << traffic.failures();
  int hellos = 0;  // the new copy's probe and stream, nothing more
  for (const auto& r : plane_->Received())
    if (r.connection > before && r.message.has_hello()) ++hellos;
  EXPECT_EQ(hellos, 2);

  traffic.Stop();
  EXPECT_EQ(traffic.failures(), "");
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  EXPECT_EQ(WaitExit(second, 60s), 0) << first->Stderr();
}

TEST_F(HandOverTest, StopSignalLetsAStartedRequestFinish) {
  origin_.Set("/slow", stub::Server::Hold(stub::Server::Body("slow answer")));
  auto a = start(withPIDFile());
  ASSERT_EQ(waitForPIDOtherThan(0, 180s), a->pid()) << a->Stderr();

  Answer slow;
  std::thread client([&] { slow = Get(port_, "/slow", 60s); });
  struct Join {
    std::thread& t;
    stub::Server& origin;
    ~Join() {
      origin.Release();
      t.join();
    }
  } join{client, origin_};
  ASSERT_TRUE(origin_.WaitForRequests("/slow", 1));

  a->Signal(SIGTERM);
  ASSERT_TRUE(a->WaitStderr("[quarn-waf-agent] shutdown signal — stopping", 30s)) << a->Stderr();
  // The port closes at once while the request is still held.
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !refused && std::chrono::steady_clock::now() < until;) {
    Answer b = Get(port_, "/", 5s);
    refused = b.err == ECONNREFUSED;
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(a->Wait(200ms), -1);  // still answering the held request

  origin_.Release();
  client.join();
  client = std::thread([] {});
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "slow answer");
  EXPECT_EQ(a->Wait(60s), 0) << a->Stderr();
}

}  // namespace
}  // namespace quarn::cmd
