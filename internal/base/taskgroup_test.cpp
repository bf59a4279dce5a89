#include "internal/base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quarn::base {
namespace {

TEST(TaskGroup, WaitAndTheDestructorJoinEveryJob) {
  std::atomic<int> ran{0};
  auto slow = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran++;
  };
  {
    TaskGroup g;
    ASSERT_TRUE(g.Start(slow).ok());
    // Later starts join the jobs that ended and keep the running ones.
    for (int i = 0; i < 50; i++) ASSERT_TRUE(g.Start([&] { ran++; }).ok());
    g.Wait();
    EXPECT_EQ(ran.load(), 51);
    ASSERT_TRUE(g.Start(slow).ok());
  }
  EXPECT_EQ(ran.load(), 52) << "the destructor returned before a job ended";
}

}  // namespace
}  // namespace quarn::base
