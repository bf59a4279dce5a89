// Closing per-route listeners while a slow origin holds requests: the ports
// are free at once, and the wait for the requests is bounded, both when a
// bundle drops a listener and when all of them shut down.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "internal/agent/proxy/bundle_apply.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/proxy/test_client.h"
#include "internal/agent/proxy/test_origin.h"
#include "internal/agent/runtime/executor.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::proxy {
namespace {

using namespace std::chrono_literals;
using testing::OK;
using testing::Recorded;
using testing::Reply;
using testing::TestOrigin;

// An origin whose "/slow" answer waits until Release (or 60 s).
class HoldingOrigin {
 public:
  HoldingOrigin()
      : origin_([this](const Recorded& r) {
          if (r.target == "/slow") {
            std::unique_lock lock(mu_);
            ++held_;
            cv_.notify_all();
            cv_.wait_for(lock, 60s, [&] { return released_; });
          }
          return OK("done " + r.target);
        }) {}
  ~HoldingOrigin() { Release(); }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitHeld(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return held_ >= n; });
  }
  bool held() {
    std::lock_guard lock(mu_);
    return held_ > 0 && !released_;
  }
  std::string url() const { return origin_.url(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  TestOrigin origin_;  // last: its threads stop before the state above goes
};

// The acceptor's own descriptor closes on the server's I/O thread: a
// bounded wait for the refusal.
bool refusedSoon(int port) {
  for (int i = 0; i < 250; ++i) {
    int fd = testing::connectTo(port, "127.0.0.1");
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Sends GET target on a new connection from its own thread; Result is what
// came back before the close ("" for nothing).
class SlowClient {
 public:
  SlowClient(int port, std::string target) {
    thread_ = std::thread([this, port, target] {
      int fd = testing::connectTo(port, "127.0.0.1");
      if (fd < 0) return;
      timeval tv{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req = "GET " + target + " HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; "
                        "rv:120.0) Gecko/20100101 Firefox/120.0\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got_.append(buf, static_cast<size_t>(n));
      ::close(fd);
    });
  }
  ~SlowClient() { Join(); }
  const std::string& Result() {
    Join();
    return got_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string got_;
  std::thread thread_;
};

class ListenerDrainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(engine::BuildEngineTables().ok());
    // The setup file alone: enough to forward, quick to build.
    ::setenv("QUARN_CRS_DEFAULT_DIR", (std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0").c_str(), 1);
    ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
    ::setenv("QUARN_CRS_RULES_GLOB", "no-such-dir/*.conf", 1);
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", "", 1);
    auto e = runtime::buildLocalExecutor(runtime::Config{});
    ASSERT_TRUE(e.ok()) << e.error().message();
    exec_ = new std::shared_ptr<const runtime::localExecutor>(
        std::make_shared<const runtime::localExecutor>(std::move(*e)));
  }
  static void TearDownTestSuite() {
    delete exec_;
    exec_ = nullptr;
  }
  std::shared_ptr<runtime::ExecutorHolder> holder() { return std::make_shared<runtime::ExecutorHolder>(*exec_); }

  static bundle::Bundle oneApp(int port, const std::string& upstream) {
    bundle::BundleApp a;
    a.AppID = "shop";
    a.ListenHost = "127.0.0.1";
    a.ListenPort = port;
    a.Upstream = upstream;
    a.Mode = "block";
    bundle::Bundle b;
    b.Apps = {a};
    return b;
  }

  static std::shared_ptr<const runtime::localExecutor>* exec_;
};
std::shared_ptr<const runtime::localExecutor>* ListenerDrainTest::exec_ = nullptr;

TEST_F(ListenerDrainTest, DroppedListenerFreesThePortAndWaitsOnlyUntilTheBound) {
  HoldingOrigin origin;
  auto made = newInlineProxy(base::Context(), "", holder(), "", "", testing::offline());
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto proxy = *made;
  const int port = testing::freePort();
  applyBundle(*proxy, oneApp(port, origin.url()));

  SlowClient client(port, "/slow");
  ASSERT_TRUE(origin.WaitHeld());
  applyBundle(*proxy, bundle::Bundle{}, 300ms);
  EXPECT_TRUE(refusedSoon(port));
  // The request is waited for in the background, until the bound.
  for (int i = 0; i < 500 && proxy->drainsInFlight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proxy->drainsInFlight(), 0);
  EXPECT_TRUE(origin.held());  // it stopped waiting while the request was held
  origin.Release();
  EXPECT_EQ(client.Result(), "");  // cut at the bound, without an answer
}

// A bundle that drops five applications whose requests are stuck returns at
// once: the five ports refuse new clients at once, their requests are cut
// together after one bound (not five one after another), and another
// bundle applied meanwhile, as the control stream would, is not held up.
TEST_F(ListenerDrainTest, DroppedListenersDrainInParallelWithoutHoldingIntake) {
  HoldingOrigin origin;
  auto made = newInlineProxy(base::Context(), "", holder(), "", "", testing::offline());
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto proxy = *made;
  bundle::Bundle five;
  std::vector<int> ports;
  for (int i = 0; i < 5; ++i) {
    ports.push_back(testing::freePort());
    five.Apps.push_back(oneApp(ports.back(), origin.url()).Apps[0]);
    five.Apps.back().AppID = "app" + std::to_string(i);
  }
  applyBundle(*proxy, five);
  std::vector<std::unique_ptr<SlowClient>> clients;
  for (int port : ports) clients.push_back(std::make_unique<SlowClient>(port, "/slow"));
  ASSERT_TRUE(origin.WaitHeld(5));

  constexpr auto kBound = 1s;
  const auto before = std::chrono::steady_clock::now();
  applyBundle(*proxy, bundle::Bundle{}, kBound);
  const auto applied = std::chrono::steady_clock::now() - before;
  for (int port : ports) EXPECT_TRUE(refusedSoon(port)) << port;
  // The next bundle, applied while the drains run, is not held up.
  const int again = testing::freePort();
  const auto second = std::chrono::steady_clock::now();
  applyBundle(*proxy, oneApp(again, origin.url()), kBound);
  const auto secondTook = std::chrono::steady_clock::now() - second;
  for (auto& c : clients) EXPECT_EQ(c->Result(), "");  // each cut at the bound
  // A drain ends just after its last connection is cut (its client may see
  // the cut first).
  for (int i = 0; i < 200 && proxy->drainsInFlight() > 0; ++i) std::this_thread::sleep_for(10ms);
  const auto drained = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(proxy->drainsInFlight(), 0);
  EXPECT_TRUE(origin.held());
  std::cout << "[ measure  ] 5 dropped listeners, bound " << kBound.count() << " s: apply returned after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(applied).count() << " ms, next apply "
            << std::chrono::duration_cast<std::chrono::milliseconds>(secondTook).count() << " ms, all cut after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(drained).count() << " ms\n";
  EXPECT_LT(applied, kBound);
  EXPECT_LT(secondTook, kBound);
  EXPECT_LT(drained, 3 * kBound);  // one after another would take five
  origin.Release();
  proxy->shutdownPerRoutes();
}

TEST_F(ListenerDrainTest, ShutdownClosesEveryPortAndBoundsTheWaitTogether) {
  HoldingOrigin origin;
  auto made = newInlineProxy(base::Context(), "", holder(), "", "", testing::offline());
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto proxy = *made;
  const int p1 = testing::freePort(), p2 = testing::freePort();
  bundle::Bundle b = oneApp(p1, origin.url());
  b.Apps.push_back(oneApp(p2, origin.url()).Apps[0]);
  b.Apps[1].AppID = "other";
  applyBundle(*proxy, b);

  SlowClient first(p1, "/slow"), second(p2, "/slow");
  ASSERT_TRUE(origin.WaitHeld(2));
  const auto before = std::chrono::steady_clock::now();
  proxy->shutdownPerRoutes(300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_TRUE(origin.held());
  EXPECT_TRUE(proxy->perRoutes.empty());
  EXPECT_TRUE(refusedSoon(p1));
  EXPECT_TRUE(refusedSoon(p2));
  origin.Release();
  EXPECT_EQ(first.Result(), "");
  EXPECT_EQ(second.Result(), "");
}

}  // namespace
}  // namespace quarn::agent::proxy
