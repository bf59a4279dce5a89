/*
 * Drives Intake with small numbered bundles and records what the observer sees. Log lines are
 * captured by the fixture, and their exact counts show which path Apply took. Replays run on
 * another thread, so the tests poll or sleep for them, while calls made through Apply are finished
 * when it returns.
 */
#include "internal/agent/bundle/intake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/httpstub/logcapture.h"

namespace quarn::agent::bundle {
namespace {

class IntakeTest : public ::testing::Test {
 protected:
  int countLines(const std::string& part) const { return static_cast<int>(log_.Matching(part).size()); }

  ::quarn::testsupport::httpstub::LogCapture log_;
};

// The two empty apps and the two-byte rule text account for "2 apps, sensitivity=0, rules=2B" in
// the expected log lines.
Bundle gen(int64_t g, bool managementOnly = false) {
  Bundle b;
  b.Generation = g;
  b.ManagementOnly = managementOnly;
  b.RulesJSON = "{}";
  b.Apps.resize(2);
  return b;
}

TEST_F(IntakeTest, BundleBeforeObserverIsReplayedOnce) {
  Intake in;
  in.Apply(gen(3));
  EXPECT_EQ(countLines("[waf-bundle] received generation 3 (2 apps, sensitivity=0, rules=2B) — no observer registered yet"), 1);
  std::atomic<int> calls{0};
  std::atomic<int64_t> seen{0};
  in.RegisterObserver([&](const Bundle& b) {
    seen = b.Generation;
    ++calls;
  });
  // Polls for up to about five seconds, 500 waits of 10 ms, and stops as soon as the replay has
  // run.
  for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 3);
  ASSERT_TRUE(in.Last());
  EXPECT_EQ(in.Last()->Generation, 3);
}

TEST_F(IntakeTest, ManagementOnlyBundlesAreNeverKept) {
  Intake in;
  in.Apply(gen(1, true));
  EXPECT_FALSE(in.Last());
  std::atomic<int> calls{0};
  in.RegisterObserver([&](const Bundle&) { ++calls; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 0);  // nothing to replay

  in.Apply(gen(2));
  in.Apply(gen(5, true));
  // No waiting is needed here, because Apply returns only after the observer has; generations 2
  // and 5 make two calls.
  EXPECT_EQ(calls, 2);  // the observer still sees the management bundle
  EXPECT_EQ(in.Last()->Generation, 2);
  EXPECT_EQ(countLines("[waf-bundle] applied generation 2 — 2 apps, sensitivity=0, rules=2B"), 1);
  EXPECT_EQ(countLines("applied generation 5"), 0);
  EXPECT_EQ(countLines("received generation"), 0);
}

TEST_F(IntakeTest, ObserverCallsNeverOverlap) {
  // A replay raced by bundles from the stream: the observer flags any overlap,
  // and the replay never goes back to a generation older than one applied.
  for (int round = 0; round < 20; ++round) {
    Intake in;
    in.Apply(gen(1));
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::mutex mu;
    std::vector<int64_t> order;
    in.RegisterObserver([&](const Bundle& b) {
      // The exchange returns the previous value, so true means another call is still inside. The
      // short sleep after it widens the window in which an overlap would be caught.
      if (inside.exchange(true)) overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::lock_guard lock(mu);
        order.push_back(b.Generation);
      }
      inside = false;
    });
    for (int64_t g = 2; g <= 6; ++g) in.Apply(gen(g));
    for (int i = 0; i < 500; ++i) {
      std::lock_guard lock(mu);
      if (order.size() == 6) break;
      // The mutex is released for the sleep so that the observer can record its call, then taken
      // again because the guard unlocks it at the end of each pass.
      mu.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      mu.lock();
    }
    EXPECT_FALSE(overlapped);
    std::lock_guard lock(mu);
    // Five bundles from the loop and one replay make six. Equal neighbours are fine: a replay that
    // runs after generation 3 gives 2, 3, 3, 4, 5, 6.
    ASSERT_EQ(order.size(), 6u);
    for (size_t i = 1; i < order.size(); ++i) {
      if (order[i] < order[i - 1]) ADD_FAILURE() << "replay applied an older bundle after a newer one";
    }
  }
}

}  // namespace
}  // namespace quarn::agent::bundle
