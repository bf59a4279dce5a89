/*
 * Checks the temporary-block store against a fake clock, so a block runs out when the test
 * advances time and not by waiting. The cases cover reads of unknown keys, the lifting of blocks
 * that have run out, and which records a sweep may drop. The last test leaves the fixture and has
 * several threads share one store on its default clock.
 */
#include "internal/adapter/blocklist/memory_store.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarn::blocklist {
namespace {

using namespace std::chrono_literals;

class BlockStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  MemoryStore store{clock};
  // Takes the wall reading of the same clock the store uses, so the distance the store carries
  // over to monotonic time is exactly d. A negative d gives an instant already past.
  domain::Instant in(std::chrono::seconds d) { return clock->Now().wall + d; }
};

TEST_F(BlockStoreTest, UnknownKeyReadsEmptyAndCreatesNothing) {
  EXPECT_EQ(store.GetBlockCount("k"), 0);
  // Reading looks the key up without inserting it, which is why Size is still 0 below.
  auto st = store.GetBlockUntil("k");
  EXPECT_FALSE(st.blocked);
  EXPECT_TRUE(domain::IsZero(st.until));
  EXPECT_EQ(store.Size(), 0u);
  store.ClearBlock("never");  // no error
}

TEST_F(BlockStoreTest, RunningBlockThenElapsedResetsCountWhenObserved) {
  store.RecordBlock("k");
  store.RecordBlock("k");
  auto until = in(60s);
  store.SetBlockUntil("k", until);
  EXPECT_EQ(store.GetBlockCount("k"), 2);
  auto st = store.GetBlockUntil("k");
  EXPECT_TRUE(st.blocked);
  EXPECT_EQ(st.until, until);

  clock->Advance(60s);  // at BlockUntil the block has run out
  EXPECT_EQ(store.GetBlockCount("k"), 2) << "an unobserved elapsed block keeps its count";
  EXPECT_FALSE(store.GetBlockUntil("k").blocked);
  EXPECT_EQ(store.GetBlockCount("k"), 0);
  store.RecordBlock("k");
  EXPECT_EQ(store.GetBlockCount("k"), 1);
}

TEST_F(BlockStoreTest, PastInstantAndZeroInstant) {
  store.RecordBlock("k");
  // The distance is -5 s, so the monotonic deadline is already behind the clock: the first read
  // lifts the block and resets the count from 1 to 0.
  store.SetBlockUntil("k", in(-5s));
  EXPECT_FALSE(store.GetBlockUntil("k").blocked);
  EXPECT_EQ(store.GetBlockCount("k"), 0);

  store.RecordBlock("j");
  store.SetBlockUntil("j", in(30s));
  store.SetBlockUntil("j", domain::Instant{});  // lifts the block, keeps the count
  EXPECT_FALSE(store.GetBlockUntil("j").blocked);
  EXPECT_EQ(store.GetBlockCount("j"), 1);
  store.ClearBlock("j");
  EXPECT_EQ(store.GetBlockCount("j"), 0);
}

TEST_F(BlockStoreTest, SweepKeepsEveryRecordThatHoldsState) {
  store.RecordBlock("counted");
  store.SetBlockUntil("blocked", in(100s));
  // Creates a record with count 0 and no block, the one kind a sweep drops, so two of the three
  // records remain.
  store.SetBlockUntil("lifted", domain::Instant{});
  store.Sweep();
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(store.GetBlockCount("counted"), 1);
  EXPECT_TRUE(store.GetBlockUntil("blocked").blocked);
}

TEST(BlockStoreConcurrency, CountsEveryRecordedBlock) {
  MemoryStore store;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) store.RecordBlock("shared");
    });
  // 8 threads of 1000 calls give 8000; an increment made outside the shard's lock could be lost
  // and leave the sum short.
  for (auto& t : ts) t.join();
  EXPECT_EQ(store.GetBlockCount("shared"), 8000);
}

}  // namespace
}  // namespace quarn::blocklist
