// The pool against Debian's php-fpm, over its unix socket and over TCP.
#include <gtest/gtest.h>

#include <future>

#include "internal/agent/fastcgi/pool.h"
#include "internal/agent/fastcgi/test_php_fpm.h"

namespace quarn::agent::fastcgi {
namespace {

using namespace std::chrono_literals;
using testing::PhpFpm;

// Matches the text only where a newline follows, so the value has to end there: "METHOD=GET" is
// not found in "METHOD=GETX". The start is not anchored, so a longer line that ends in the text
// counts as well.
bool has(const std::string& body, const std::string& line) { return body.find(line + "\n") != std::string::npos; }

// Adds up the values under every spelling of the name, so one value under "Content-Type" and one
// under "content-type" give 2, as two values under a single key would.
int countFold(const FCGIResponse& r, std::string_view name) {
  int n = 0;
  for (const auto& [k, v] : r.Headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) n += static_cast<int>(v.size());
  }
  return n;
}

// Gives each test a php-fpm of its own, so one test can stop and restart it without disturbing the
// others. A skip or a failed start in SetUp keeps the test body from running.
class PhpFpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PhpFpm::Available()) GTEST_SKIP() << "php-fpm8.2 is not installed";
    fpm_ = std::make_unique<PhpFpm>();
    ASSERT_TRUE(fpm_->Start()) << fpm_->log();
  }
  // The directory and index passed here are not empty, so they take precedence over any root or
  // index in the upstream's query. The limit becomes the pool's maxConns.
  std::shared_ptr<FCGIPool> pool(const std::string& upstream, int limit = 4) {
    auto p = ParseFCGIUpstream(upstream, fpm_->dir, "echo.php", limit);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return *p;
  }
  std::unique_ptr<PhpFpm> fpm_;
};

TEST_F(PhpFpmTest, EchoOverUnixAndTCP) {
  for (const std::string& upstream : {fpm_->unixUpstream(), fpm_->tcpUpstream()}) {
    SCOPED_TRACE(upstream);
    auto p = pool(upstream);
    auto get = p->Do("GET", "/echo.php?a=1&b=2", "app.test", "203.0.113.7",
                     {{"User-Agent", {"t/1"}}, {"Proxy", {"http://bad"}}, {"X-Two", {"1", "2"}}}, "");
    ASSERT_TRUE(get.ok()) << get.error().message();
    EXPECT_EQ(get->Status, 200);
    EXPECT_TRUE(has(get->Body, "METHOD=GET")) << get->Body;
    EXPECT_TRUE(has(get->Body, "SCRIPT_FILENAME=" + fpm_->dir + "/echo.php"));
    EXPECT_TRUE(has(get->Body, "SCRIPT_NAME=/echo.php"));
    EXPECT_TRUE(has(get->Body, "QUERY_STRING=a=1&b=2"));
    EXPECT_TRUE(has(get->Body, "REMOTE_ADDR=203.0.113.7"));
    EXPECT_TRUE(has(get->Body, "HTTP_USER_AGENT=t/1"));
    EXPECT_TRUE(has(get->Body, "HTTP_X_TWO=1, 2"));
    // PHP code may take HTTP_PROXY for its outgoing proxy setting, so a client's Proxy header must
    // not reach the script under that name.
    EXPECT_EQ(get->Body.find("HTTP_PROXY"), std::string::npos);

    // A path that is no script goes to the index.
    auto pretty = p->Do("GET", "/blog/post/7", "app.test", "203.0.113.7", {}, "");
    ASSERT_TRUE(pretty.ok()) << pretty.error().message();
    EXPECT_TRUE(has(pretty->Body, "SCRIPT_NAME=/echo.php"));

    // The body is 3011 bytes (5 + 3000 + 6), and %27 must come back still encoded, which shows
    // that the form is passed on as raw bytes.
    std::string form = "name=" + std::string(3000, 'n') + "&x=%27";
    auto post = p->Do("POST", "/echo.php", "app.test", "203.0.113.7",
                      {{"Content-Type", {"application/x-www-form-urlencoded"}}}, form);
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_TRUE(has(post->Body, "METHOD=POST"));
    EXPECT_NE(post->Body.find("BODY=" + form), std::string::npos);
  }
}

TEST_F(PhpFpmTest, StatusRepeatedHeadersAndStderr) {
  auto p = pool(fpm_->unixUpstream());
  auto st = p->Do("GET", "/echo.php?cue=status", "h", "", {}, "");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Status, 404);
  // One value across all spellings: the answer must not carry a second content type beside the
  // script's.
  EXPECT_EQ(countFold(*st, "content-type"), 1);
  EXPECT_EQ(st->Body, "missing");

  auto rep = p->Do("GET", "/echo.php?cue=repeat", "h", "", {}, "");
  ASSERT_TRUE(rep.ok()) << rep.error().message();
  EXPECT_EQ(rep->Headers["X-Multi"], (std::vector<std::string>{"a", "b"}));

  auto err = p->Do("GET", "/echo.php?cue=stderr", "h", "", {}, "");
  ASSERT_TRUE(err.ok()) << err.error().message();
  EXPECT_TRUE(has(err->Body, "METHOD=GET"));
  EXPECT_EQ(err->Body.find("eeee"), std::string::npos);
}

TEST_F(PhpFpmTest, ManyRequestsOverOneConnection) {
  auto p = pool(fpm_->tcpUpstream());
  // Do returns once the callback has run, and the pool puts the connection back before that, so
  // each round finds it idle and the dial count stays at 1.
  for (int i = 0; i < 30; ++i) {
    auto r = p->Do("GET", "/echo.php?i=" + std::to_string(i), "h", "", {}, "");
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(p->Dials(), 1);
  EXPECT_EQ(p->OpenConnections(), 1);
}

// The sleepers hold both slots for 6.5 seconds, longer than the third request is willing to wait,
// so its wait ends in the exhaustion error and not in a connection handed over.
TEST_F(PhpFpmTest, LimitOfTwoHeldBySleepersFailsTheThirdAfterFiveSeconds) {
  auto p = pool(fpm_->unixUpstream(), 2);
  std::promise<void> done[2];
  for (auto& d : done) {
    p->DoAsync({"GET", "/echo.php?cue=sleep&ms=6500", "h", "", {}, ""}, [&d](base::Result<FCGIResponse> r) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      d.set_value();
    });
  }
  // DoAsync returns before its coroutine has taken a slot; without this wait the third request
  // could get one of the two itself.
  for (int i = 0; i < 500 && p->OpenConnections() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  auto third = p->Do("GET", "/echo.php", "h", "", {}, "");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), "fcgi pool exhausted (max 2 conns)");
  EXPECT_GE(waited, 4900ms);
  // The callbacks refer to promises on this stack frame, so the test has to outlast both sleepers.
  for (auto& d : done) d.get_future().wait();
}

// php-fpm serves a kept-alive connection with one worker until it closes and
// takes a new one from its listen queue only then: more requests at once than
// it has workers must not leave some of them queued until the read timeout.
TEST_F(PhpFpmTest, MoreRequestsThanWorkersAreAllServed) {
  for (const std::string& upstream : {fpm_->unixUpstream(), fpm_->tcpUpstream()}) {
    // With 16 slots for 12 requests none waits inside the pool; those beyond the 4 workers queue
    // at php-fpm, which is the case under test.
    auto p = pool(upstream, 16);
    PoolTimings t;
    // Twelve requests of 200 ms on 4 workers need about three rounds, or 600 ms, so 4 seconds is
    // ample unless a request is left stuck in the queue.
    t.read = 4s;
    p->SetTimingsForTest(t);
    // The second burst starts with whatever connections the first one left idle.
    for (int burst = 0; burst < 2; ++burst) {
      SCOPED_TRACE(upstream + " burst " + std::to_string(burst));
      constexpr int kAtOnce = 12;  // the fixture's php-fpm has 4 workers a pool
      std::promise<base::Result<FCGIResponse>> got[kAtOnce];
      for (int i = 0; i < kAtOnce; ++i) {
        p->DoAsync({"GET", "/echo.php?cue=sleep&ms=200&i=" + std::to_string(i), "h", "", {}, ""},
                   [&got, i](base::Result<FCGIResponse> r) { got[i].set_value(std::move(r)); });
      }
      for (int i = 0; i < kAtOnce; ++i) {
        auto r = got[i].get_future().get();
        ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
        // Answers may finish in any order; the number in the query shows that each callback got
        // its own.
        EXPECT_TRUE(has(r->Body, "QUERY_STRING=cue=sleep&ms=200&i=" + std::to_string(i)));
      }
    }
  }
}

TEST_F(PhpFpmTest, RestartBetweenRequestsStillServes) {
  for (const std::string& upstream : {fpm_->unixUpstream(), fpm_->tcpUpstream()}) {
    SCOPED_TRACE(upstream);
    auto p = pool(upstream);
    ASSERT_TRUE(p->Do("GET", "/echo.php", "h", "", {}, "").ok());
    // The connection must be idle before the restart, so that the next request meets one whose
    // server end is gone, drops it and dials again: two dials, one open.
    ASSERT_EQ(p->IdleConnections(), 1);
    fpm_->Stop();
    ASSERT_TRUE(fpm_->Start()) << fpm_->log();
    auto r = p->Do("GET", "/echo.php?after=restart", "h", "", {}, "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(has(r->Body, "QUERY_STRING=after=restart"));
    EXPECT_EQ(p->Dials(), 2);
    EXPECT_EQ(p->OpenConnections(), 1);
  }
}

TEST_F(PhpFpmTest, OutputOverSixtyFourMiBFails) {
  auto p = pool(fpm_->unixUpstream());
  auto big = p->Do("GET", "/echo.php?cue=big&mb=65", "h", "", {}, "");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "fcgi: response larger than 67108864 bytes");
  // The rest of the oversized answer is still unread on that connection, so it is closed and its
  // slot given back instead of going to idle.
  EXPECT_EQ(p->OpenConnections(), 0);
  auto fine = p->Do("GET", "/echo.php?cue=big&mb=3", "h", "", {}, "");
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  // 3 MiB is 3145728 bytes, at least 192 reads of the 16384-byte buffer, so this also checks that
  // the pieces are joined without loss.
  EXPECT_EQ(fine->Body.size(), size_t{3} << 20);
}

// With a limit of 1 the second dial can succeed only if the expired connection gives up its slot
// first.
TEST_F(PhpFpmTest, IdleOverSixtySecondsIsNotReused) {
  auto p = pool(fpm_->unixUpstream(), 1);
  auto clock = std::make_shared<base::FakeClock>();
  // Set before the first request so that the time stamped on the returned connection and the later
  // age check come from the same clock.
  p->SetClockForTest(clock);
  ASSERT_TRUE(p->Do("GET", "/echo.php", "h", "", {}, "").ok());
  clock->Advance(61s);
  ASSERT_TRUE(p->Do("GET", "/echo.php", "h", "", {}, "").ok());
  EXPECT_EQ(p->Dials(), 2);
  EXPECT_EQ(p->OpenConnections(), 1);
}

}  // namespace
}  // namespace quarn::agent::fastcgi
