/*
 * Checks Context through its public methods alone: how an end spreads down a chain of contexts,
 * what each end reports through Err, and when waits and callbacks react. Limits of an hour stand
 * for a time no test reaches, so a context with such a limit can end here only through a Cancel.
 * Limits of a few milliseconds are there to run out.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  struct Case {
    const char* name;
    int cancel;  // 0 root, 1 child, 2 grandchild
    bool root, child, grandchild;
  };
  // Each row cancels one level and lists which levels must then be ended. Cancelling the child (1)
  // ends child and grandchild, while the root runs on.
  const Case cases[] = {
      {"root", 0, true, true, true},
      {"child", 1, false, true, true},
      {"grandchild", 2, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context root = Context::WithCancel();
    Context child = root.WithCancelChild();
    // The hour never passes, so the grandchild must report a plain cancel below, not a deadline.
    Context grand = child.WithTimeout(1h);
    const Context* all[] = {&root, &child, &grand};
    for (auto* x : all) EXPECT_FALSE(x->Cancelled());
    all[c.cancel]->Cancel();
    all[c.cancel]->Cancel();  // idempotent
    EXPECT_EQ(root.Cancelled(), c.root);
    EXPECT_EQ(child.Cancelled(), c.child);
    EXPECT_EQ(grand.Cancelled(), c.grandchild);
    // The grandchild is the last of the chain, so it has ended in every row and needs no
    // condition.
    EXPECT_EQ(grand.Err().message(), "context canceled");
  }
  // A child made from a context already cancelled starts cancelled.
  Context done = Context::WithCancel();
  done.Cancel();
  EXPECT_TRUE(done.WithCancelChild().Cancelled());
  EXPECT_TRUE(done.WithTimeout(1h).Cancelled());
}

TEST(Context, BackgroundIsNeverCancelled) {
  Context bg;
  bg.Cancel();
  EXPECT_FALSE(bg.Cancelled());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Token().stop_possible());
  int ran = 0;
  // The handle stays in scope to the end of the test, so a count of 0 cannot come from an early
  // unregistration.
  auto cb = bg.OnCancel([&] { ++ran; });
  EXPECT_TRUE(bg.WaitFor(1ms));
  EXPECT_EQ(ran, 0);
  // A child of the background context still has its own Cancel.
  Context child = bg.WithCancelChild();
  child.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(bg.Cancelled());
}

TEST(Context, WaitForEndsEarlyOnCancel) {
  Context ctx = Context::WithCancel();
  EXPECT_TRUE(ctx.WaitFor(1ms)) << "the time passed";
  std::thread canceller([&] {
    // The pause lets the main thread get into its wait first. Should the cancel win, WaitFor still
    // returns false.
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.WaitFor(1h));
  // Ten minutes lies far above the 20 ms pause and far below the hour, so a slow machine does not
  // fail the check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10min);
  canceller.join();
  EXPECT_FALSE(ctx.WaitFor(1h)) << "already cancelled: returns at once";
  ctx.Wait();  // returns at once
}

TEST(Context, TimeoutEndsChildWithDeadlineError) {
  Context parent = Context::WithCancel();
  Context t = parent.WithTimeout(30ms);
  EXPECT_TRUE(t.Err().ok());
  t.Wait();
  EXPECT_TRUE(t.Cancelled());
  EXPECT_EQ(t.Err().message(), "context deadline exceeded");
  EXPECT_FALSE(parent.Cancelled());
  // Children of a timed-out context report the deadline too.
  EXPECT_EQ(t.WithCancelChild().Err().message(), "context deadline exceeded");
  // A limit of zero has run out on creation, so no Wait is needed before Err.
  Context zero = parent.WithTimeout(0s);
  EXPECT_EQ(zero.Err().message(), "context deadline exceeded");
  // Cancelled before its deadline: a plain cancel.
  Context early = parent.WithTimeout(1h);
  parent.Cancel();
  EXPECT_EQ(early.Err().message(), "context canceled");
}

TEST(Context, StopCallbacksRunOnceAndUnregister) {
  Context ctx = Context::WithCancel();
  // Atomic because the callbacks run on thread t, which calls Cancel.
  std::atomic<int> ran{0}, removed{0};
  auto keep = ctx.OnCancel([&] { ++ran; });
  {
    auto gone = ctx.OnCancel([&] { ++removed; });
  }
  auto reset = ctx.OnCancel([&] { ++removed; });
  reset.Reset();
  Context child = ctx.WithCancelChild();
  auto onChild = child.OnCancel([&] { ++ran; });
  std::thread t([&] { ctx.Cancel(); });
  t.join();
  ctx.Cancel();
  // One run each for keep and onChild; the second Cancel adds none.
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(removed.load(), 0);
  // Registered after the end: runs at once, on this thread.
  bool now = false;
  auto late = ctx.OnCancel([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(Context, ManyTimeoutsFireAndDroppedOnesDoNotLeak) {
  Context root = Context::WithCancel();
  // i % 7 gives limits of 0 to 6 ms, so some have run out on creation and others are dropped while
  // still pending.
  for (int i = 0; i < 200; ++i) (void)root.WithTimeout(std::chrono::milliseconds(i % 7));  // dropped at once
  std::vector<Context> kept;
  // Limits of 1 to 5 ms, ten contexts for each; root is not cancelled, so a deadline is the only
  // possible end.
  for (int i = 0; i < 50; ++i) kept.push_back(root.WithTimeout(std::chrono::milliseconds(1 + i % 5)));
  for (auto& k : kept) {
    k.Wait();
    EXPECT_EQ(k.Err().message(), "context deadline exceeded");
  }
}

}  // namespace
}  // namespace quarn::base
