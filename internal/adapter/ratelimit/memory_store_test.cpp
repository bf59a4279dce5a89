/*
 * Checks the rate store's windows, lock-outs, scope clearing and sweeping on a fake clock, so the
 * edges of a window can be hit to the nanosecond. Most tests spend a bucket's limit, move the
 * clock, and read the bucket's state from whether the next call is allowed. The concurrency test
 * runs on the default clock instead.
 */
#include "internal/adapter/ratelimit/memory_store.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarn::ratelimit {
namespace {

using namespace std::chrono_literals;

class RateStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  MemoryStore store{clock};
};

TEST_F(RateStoreTest, FixedWindow) {
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(store.Allow("flood", "k", 3, 60)) << i;
  EXPECT_FALSE(store.Allow("flood", "k", 3, 60));
  clock->Advance(60s);  // exactly at the window's end: still the old window
  EXPECT_FALSE(store.Allow("flood", "k", 3, 60));
  clock->Advance(1ns);
  EXPECT_TRUE(store.Allow("flood", "k", 3, 60));
  EXPECT_TRUE(store.Allow("flood", "k", 3, 60));
  EXPECT_TRUE(store.Allow("flood", "k", 3, 60));
  EXPECT_FALSE(store.Allow("flood", "k", 3, 60));
}

TEST_F(RateStoreTest, DisabledLimitsLeaveNoBucket) {
  struct Case {
    int64_t limit, window;
  } cases[] = {{0, 60}, {-1, 60}, {3, 0}, {3, -5}};
  // In each case the limit or the window is 0 or less, so both calls return before a bucket is
  // created.
  for (const auto& c : cases) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(store.Allow("s", "k", c.limit, c.window));
      EXPECT_TRUE(store.AllowLogin("s", "k", c.limit, c.window, 300));
    }
  }
  EXPECT_EQ(store.Size(), 0u);
}

TEST_F(RateStoreTest, LoginLockOut) {
  EXPECT_TRUE(store.AllowLogin("login", "u", 2, 60, 300));
  EXPECT_TRUE(store.AllowLogin("login", "u", 2, 60, 300));
  EXPECT_FALSE(store.AllowLogin("login", "u", 2, 60, 300));  // starts the lock-out
  // Five steps of 59 s reach 295 s, inside the 300 s lock-out though the 60 s window is over. The
  // 6 s that follow make 301 s.
  for (int i = 0; i < 5; ++i) {
    clock->Advance(59s);
    EXPECT_FALSE(store.AllowLogin("login", "u", 2, 60, 300));
  }
  clock->Advance(6s);  // 300 s after the lock-out began; the window ended long ago
  EXPECT_TRUE(store.AllowLogin("login", "u", 2, 60, 300));
}

TEST_F(RateStoreTest, LockOutEndingInsideWindowLocksAgain) {
  EXPECT_TRUE(store.AllowLogin("login", "u", 2, 600, 60));
  EXPECT_TRUE(store.AllowLogin("login", "u", 2, 600, 60));
  EXPECT_FALSE(store.AllowLogin("login", "u", 2, 600, 60));
  // The third call locked until 60 s. At 61 s the count goes from 3 to 4, still above 2, which
  // locks until 121 s, so the call at 91 s is refused by the lock-out itself.
  clock->Advance(61s);
  EXPECT_FALSE(store.AllowLogin("login", "u", 2, 600, 60));  // count still above the limit
  clock->Advance(30s);
  EXPECT_FALSE(store.AllowLogin("login", "u", 2, 600, 60));  // locked again
}

TEST_F(RateStoreTest, NoLockOutDeniesUntilWindowEnds) {
  // A lock-out of 0 never sets LockedUntil; the second call is refused by its count alone, 2
  // against a limit of 1.
  EXPECT_TRUE(store.AllowLogin("login", "u", 1, 10, 0));
  EXPECT_FALSE(store.AllowLogin("login", "u", 1, 10, 0));
  clock->Advance(11s);
  EXPECT_TRUE(store.AllowLogin("login", "u", 1, 10, 0));
}

TEST_F(RateStoreTest, UnblockAndClearLoginScope) {
  const std::string scope = "login";
  // The NUL is added as a counted string because one written inside a plain literal would end it
  // there.
  const std::string sub = scope + std::string(1, '\0') + "ip";
  store.Allow(scope, "a", 1, 60);
  store.Allow(sub, "b", 1, 60);
  store.Allow(scope + "x", "c", 1, 60);
  store.Allow("other", "a", 1, 60);
  store.Unblock("never", "seen");
  EXPECT_EQ(store.Size(), 4u);
  // Removes the buckets of "login" and its sub-scope, leaving those of "loginx" and "other".
  store.ClearLoginScope(scope);
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_FALSE(store.Allow(scope + "x", "c", 1, 60)) << "a scope with a further letter stays";
  EXPECT_TRUE(store.Allow(scope, "a", 1, 60)) << "cleared";
  store.Unblock("other", "a");
  EXPECT_TRUE(store.Allow("other", "a", 1, 60));
}

TEST_F(RateStoreTest, SweepDropsOnlyFinishedBuckets) {
  store.Allow("s", "old", 1, 10);
  store.AllowLogin("login", "locked", 1, 10, 1000);
  // The second call passes the limit of 1 and locks until 1000 s. At 20 s the window has ended, so
  // only the lock-out keeps this bucket.
  store.AllowLogin("login", "locked", 1, 10, 1000);
  clock->Advance(20s);
  store.Allow("s", "fresh", 1, 10);
  store.Sweep();
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_FALSE(store.AllowLogin("login", "locked", 1, 10, 1000)) << "a running lock-out survives the sweep";
  EXPECT_FALSE(store.Allow("s", "fresh", 1, 10)) << "a running window survives the sweep";
}

TEST_F(RateStoreTest, FloodOfDistinctKeysIsSweptAsItGrows) {
  for (int i = 0; i < 200000; ++i) {
    store.Allow("flood", "client-" + std::to_string(i), 100, 1);
    // The window is 1 s, so after 2 s the whole batch can be swept. Without sweeps on insertion,
    // all 200000 buckets would remain.
    if (i % 1000 == 999) clock->Advance(2s);  // each batch outlives its window
  }
  EXPECT_LT(store.Size(), 100000u);
}

TEST_F(RateStoreTest, HugeWindowsDoNotOverflow) {
  EXPECT_TRUE(store.Allow("s", "k", 1, INT64_MAX));
  // The deadline must saturate: if it wrapped into the past, this call would open a new window and
  // be allowed.
  EXPECT_FALSE(store.Allow("s", "k", 1, INT64_MAX));
  EXPECT_TRUE(store.AllowLogin("l", "k", 1, INT64_MAX, INT64_MAX));
  EXPECT_FALSE(store.AllowLogin("l", "k", 1, INT64_MAX, INT64_MAX));
  EXPECT_FALSE(store.AllowLogin("l", "k", 1, INT64_MAX, INT64_MAX));
}

TEST(RateStoreConcurrency, ExactlyLimitAllowedAcrossThreads) {
  MemoryStore store;
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (store.Allow("s", "k", 1000, 3600)) ++allowed;
    });
  for (auto& t : ts) t.join();
  // Of 4000 calls exactly 1000 pass, as counting and comparing happen under one lock. The window
  // of an hour keeps the count from restarting during the run.
  EXPECT_EQ(allowed.load(), 1000);
}

}  // namespace
}  // namespace quarn::ratelimit
