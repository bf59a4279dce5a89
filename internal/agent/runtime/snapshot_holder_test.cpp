/*
 * Checks when SnapshotHolder frees a replaced value, that holders do not see each other's cached
 * values, and that readers racing with Publish never go back to an older one. Value counts its
 * live instances, which makes the moment of release visible; latches fix the order of loads and
 * publishes between threads.
 */
#include "internal/agent/runtime/snapshot_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/runtime/executor_holder.h"

namespace quarn::agent::runtime {
namespace {

struct Value {
  explicit Value(int v, std::atomic<int>* alive = nullptr) : v(v), alive(alive) {
    if (alive) ++*alive;
  }
  ~Value() {
    if (alive) --*alive;
  }
  int v;
  std::atomic<int>* alive;
};

TEST(SnapshotHolder, SnapshotSurvivesPublishAndIsFreedAfterItsLastReader) {
  std::atomic<int> alive{0};
  SnapshotHolder<Value> h(std::make_shared<const Value>(1, &alive));
  {
    auto s1 = h.Load();
    ASSERT_NE(s1, nullptr);
    h.Publish(std::make_shared<const Value>(2, &alive));
    EXPECT_EQ(s1->v, 1) << "a reader keeps its snapshot across a publish";
    // Value 1 lives on in this thread's pin, shared with s1, and value 2 in the holder. The next
    // Load replaces the thread's pin, leaving s1 as the last owner of 1.
    EXPECT_EQ(alive.load(), 2);
    EXPECT_EQ(h.Load()->v, 2);
    EXPECT_EQ(s1->v, 1);
  }
  // The last reader of 1 is gone and this thread has loaded 2 since.
  EXPECT_EQ(alive.load(), 1);

  // Another thread that cached the old value releases it on its next load.
  std::latch loaded(1), published(1), reloaded(1);
  std::thread reader([&] {
    EXPECT_EQ(h.Load()->v, 2);
    loaded.count_down();
    published.wait();
    EXPECT_EQ(h.Load()->v, 3);
    reloaded.count_down();
  });
  loaded.wait();
  h.Publish(std::make_shared<const Value>(3, &alive));
  // This thread also cached 2, so it has to load again before the count can drop to 1.
  EXPECT_EQ(h.Load()->v, 3);
  published.count_down();
  reloaded.wait();
  EXPECT_EQ(alive.load(), 1) << "2 freed once no thread holds it";
  reader.join();
  h.Publish(nullptr);
  // This Load does more than check for null: it replaces the thread's pin, the last owner of 3.
  // The joined reader's cache is already gone.
  EXPECT_EQ(h.Load(), nullptr);
  EXPECT_EQ(alive.load(), 0);
}

TEST(SnapshotHolder, HoldersAreIndependentAndReadersRaceWithPublishes) {
  SnapshotHolder<Value> a(std::make_shared<const Value>(10));
  SnapshotHolder<Value> b(std::make_shared<const Value>(20));
  EXPECT_EQ(a.Load()->v, 10);
  EXPECT_EQ(b.Load()->v, 20);
  {
    // A holder gone and a new one (perhaps at the same address) never reads the old cache.
    auto c = std::make_unique<SnapshotHolder<Value>>(std::make_shared<const Value>(30));
    EXPECT_EQ(c->Load()->v, 30);
    // The thread's cache still has the entry for c. Entries are matched by holder id, not address,
    // so d misses it and reads 40.
    c.reset();
    auto d = std::make_unique<SnapshotHolder<Value>>(std::make_shared<const Value>(40));
    EXPECT_EQ(d->Load()->v, 40);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load()) {
        auto s = a.Load();
        if (s->v < last) ++bad;  // versions only go forward
        last = s->v;
      }
    });
  for (int i = 11; i < 2000; ++i) a.Publish(std::make_shared<const Value>(i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(a.Load()->v, 1999);
  EXPECT_EQ(b.Load()->v, 20);
}

TEST(ExecutorHolder, HoldsExecutors) {
  auto e = std::make_shared<localExecutor>();
  e->cfg.ProjectID = "p1";
  ExecutorHolder h(e);
  // An update copies the executor, changes the copy and publishes it; the original that readers
  // may hold stays as it was.
  auto copy = std::make_shared<localExecutor>(*h.Load());
  copy->cfg.ProjectID = "p2";
  h.Publish(copy);
  EXPECT_EQ(h.Load()->cfg.ProjectID, "p2");
  EXPECT_EQ(e->cfg.ProjectID, "p1");
}

}  // namespace
}  // namespace quarn::agent::runtime
