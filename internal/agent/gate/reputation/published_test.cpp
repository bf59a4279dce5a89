#include "internal/agent/gate/reputation/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/agent/gate/reputation/goodbot.h"
#include "internal/testsupport/httpstub/logcapture.h"

namespace quarn::agent::gate::reputation {
namespace {

using testsupport::httpstub::LogCapture;

// A state whose parts must agree: every element holds the generation and
// the size follows from it. A reader that saw half of two states, or a
// freed one, would find a mismatch (or ASan would).
struct state {
  uint64_t generation;
  std::vector<uint64_t> items;
  explicit state(uint64_t g) : generation(g), items(g % 97 + 1, g) {}
};

TEST(PublishedStateTest, ReadersDuringPublishesSeeOnlyWholeStates) {
  publishedState<state> cell(std::make_unique<state>(0));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      uint64_t n = 0;
      while (!done.load(std::memory_order_relaxed)) {
        cell.Read([&](const state* s) {
          if (s == nullptr || s->items.size() != s->generation % 97 + 1) {
            ++bad;
            return;
          }
          for (uint64_t v : s->items) {
            if (v != s->generation) ++bad;
          }
          if (s->generation < last) ++bad;  // never back to an older state
          last = s->generation;
        });
        ++n;
      }
      reads += n;
    });
  }
  for (uint64_t g = 1; g <= 3000; ++g) {
    cell.Publish(std::make_unique<state>(g));
    if (g % 500 == 0) std::this_thread::yield();
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  // With no reader left, the next publish frees every retired state.
  cell.Publish(std::make_unique<state>(3001));
  EXPECT_EQ(cell.RetiredForTest(), 0u);
  cell.Read([](const state* s) { EXPECT_EQ(s->generation, 3001u); });
}

TEST(PublishedStateTest, AStateReadNowIsNotFreedByAPublish) {
  publishedState<state> cell(std::make_unique<state>(1));
  publishedState<state> other(std::make_unique<state>(50));
  cell.Read([&](const state* outer) {
    cell.Publish(std::make_unique<state>(2));
    EXPECT_EQ(cell.RetiredForTest(), 1u);  // still read here
    // A nested read of another state keeps the outer one guarded.
    other.Read([&](const state* inner) {
      cell.Publish(std::make_unique<state>(3));
      EXPECT_EQ(inner->generation, 50u);
    });
    EXPECT_EQ(outer->generation, 1u);
    EXPECT_EQ(outer->items.size(), 2u);
  });
  cell.Publish(std::make_unique<state>(4));
  EXPECT_EQ(cell.RetiredForTest(), 0u);
}

TEST(PublishedStateTest, CheckerUnderConcurrentPublishes) {
  // Two bundle sets that share one network: a lookup answers from a whole
  // set (never a freed or half-built one), so the shared network is always
  // found and an address in neither set never is.
  LogCapture log;  // 2,000 "loaded" lines
  goodBotIPChecker bots(GoodBotSettings{});
  const std::vector<std::string> a = {"10.0.0.0/8", "100.64.0.0/10", "192.0.2.0/24"};
  const std::vector<std::string> b = {"100.64.0.0/10", "172.16.0.0/12", "198.51.100.0/24"};
  bots.LoadFromCIDRs(a);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> sawA{0}, sawB{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        if (!bots.IsGoodBotIP("100.64.1.1")) ++bad;
        if (bots.IsGoodBotIP("203.0.113.1")) ++bad;
        if (bots.IsGoodBotIP("10.1.2.3")) sawA.fetch_add(1, std::memory_order_relaxed);
        if (bots.IsGoodBotIP("172.16.1.1")) sawB.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) bots.LoadFromCIDRs(i % 2 ? a : b);
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(sawA.load() + sawB.load(), 0);
  EXPECT_TRUE(bots.IsGoodBotIP("10.1.2.3"));  // the last load was a
  EXPECT_FALSE(bots.IsGoodBotIP("172.16.1.1"));
}

}  // namespace
}  // namespace quarn::agent::gate::reputation
