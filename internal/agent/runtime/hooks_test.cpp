/*
 * Exercises the process-wide ready and listen hooks, the TCP and unix listeners and the error
 * queue. The hooks outlive a test, so each test that installs one clears it before its captured
 * locals go out of scope. Listener checks mostly bind port 0, read the chosen port back through
 * Addr and connect over loopback. The queue test uses joins and short sleeps to bring about a full
 * queue, a waiting Put and a cancelled Take.
 */
#include "internal/agent/runtime/hooks.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/runtime/error_queue.h"

namespace quarn::agent::runtime {
namespace {

using namespace std::chrono_literals;

// Connects to a loopback TCP listener: proves it accepts.
bool connects(const std::string& addr) {
  auto colon = addr.rfind(':');
  int port = std::stoi(addr.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The ready hook runs once per process: this is the only test that calls SignalReady.
TEST(Hooks, SignalReadyFromSixteenThreadsRunsTheHookOnce) {
  std::atomic<int> runs{0};
  SetReadyHook([&] {
    std::this_thread::sleep_for(5ms);  // widen the window for a second run
    ++runs;
  });
  // Releases the 16 threads together, so that their SignalReady calls overlap the 5 ms sleep in
  // the hook.
  std::latch start(16);
  std::vector<std::thread> threads;
  std::atomic<int> sawRun{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      SignalReady();
      if (runs.load() == 1) ++sawRun;  // every caller returns after the hook ran
    });
  for (auto& t : threads) t.join();
  SignalReady();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(sawRun.load(), 16);
  SetReadyHook(nullptr);
}

TEST(Hooks, ListenTCPGoesThroughTheListenHook) {
  std::vector<std::pair<std::string, std::string>> calls;
  SetListenHook([&](const std::string& network, const std::string& address) -> base::Result<Listener> {
    calls.emplace_back(network, address);
    // The hook ignores the requested address and binds a free loopback port, so port 8443 need not
    // be free; the recorded call shows what listenTCP passed.
    return ListenTCPPlain("127.0.0.1:0");
  });
  auto ln = listenTCP("0.0.0.0:8443");
  // Cleared before the asserts: a failed ASSERT returns from the test, and the hook would still
  // refer to the local calls.
  SetListenHook(nullptr);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "tcp");
  EXPECT_EQ(calls[0].second, "0.0.0.0:8443");
  EXPECT_TRUE(connects(ln->Addr()));

  // Without a hook: a plain listener.
  auto plain = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(connects(plain->Addr()));
  EXPECT_FALSE(plain->IsUnix());
}

TEST(Listener, AddressesAndErrors) {
  auto any = ListenTCPPlain(":0");
  ASSERT_TRUE(any.ok()) << any.error().message();
  auto port = any->Addr().substr(any->Addr().rfind(':') + 1);
  EXPECT_TRUE(connects("127.0.0.1:" + port));

  // A host without IPv6 cannot bind ::1, so a failure here is tolerated.
  auto v6 = ListenTCPPlain("[::1]:0");
  if (v6.ok()) {
    EXPECT_EQ(v6->Addr().rfind("[::1]:", 0), 0u) << v6->Addr();
  }

  auto taken = ListenTCPPlain("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string addr = taken->Addr();
  auto again = ListenTCPPlain(addr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "listen tcp " + addr + ": bind: address already in use");

  // Each entry fails in splitHostPort: no colon, a bare IPv6 host, an empty port, no colon after
  // the bracket.
  for (const char* bad : {"127.0.0.1", "::1:80", "127.0.0.1:", "[::1]80"}) {
    auto r = ListenTCPPlain(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().rfind(std::string("listen tcp ") + bad + ": ", 0), 0u);
    }
  }

  const auto dir = std::filesystem::temp_directory_path() / ("quarn-ln-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto u = ListenUnix((dir / "a.sock").string());
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_TRUE(u->IsUnix());
  EXPECT_EQ(u->Addr(), (dir / "a.sock").string());
  auto missing = ListenUnix((dir / "no" / "a.sock").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "listen unix " + (dir / "no" / "a.sock").string() + ": bind: no such file or directory");
  Listener moved = std::move(u.value());
  EXPECT_TRUE(moved.valid());
  EXPECT_TRUE(moved.Close().ok());
  EXPECT_TRUE(moved.Close().ok());
  std::filesystem::remove_all(dir);
}

TEST(ErrorQueue, PutWaitsOfferDropsCloseReleases) {
  auto q = std::make_shared<ErrorQueue>();
  EXPECT_TRUE(q->Put(base::Error("first")));
  EXPECT_TRUE(q->Offer(base::Error("second")));
  // Two entries fill the queue; Offer reports the drop at once, while the Put below waits.
  EXPECT_FALSE(q->Offer(base::Error("dropped"))) << "full";
  std::atomic<bool> putDone{false};
  std::thread waiter([&] {
    EXPECT_TRUE(q->Put(base::Error("third")));
    putDone = true;
  });
  auto ctx = base::Context::WithCancel();
  auto e = q->Take(ctx);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), "first");
  waiter.join();  // room made: the waiting Put went in
  EXPECT_TRUE(putDone.load());
  EXPECT_EQ(q->Take(ctx)->message(), "second");
  EXPECT_EQ(q->Take(ctx)->message(), "third");

  // Take ends with the context.
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  // The queue is empty by now, so it is the cancel that ends this Take.
  EXPECT_FALSE(q->Take(ctx).has_value());
  canceller.join();

  // Close releases a Put waiting on a full queue.
  EXPECT_TRUE(q->Put(base::Error("a")));
  EXPECT_TRUE(q->Put(base::Error("b")));
  std::thread blocked([&] { EXPECT_FALSE(q->Put(base::Error("c"))); });
  // Gives the thread time to block in Put, so that Close finds a waiter.
  std::this_thread::sleep_for(10ms);
  q->Close();
  blocked.join();
  EXPECT_FALSE(q->Offer(base::Error("d")));
}

}  // namespace
}  // namespace quarn::agent::runtime
