/*
 * Checks which blocks the allocator keeps and hands out again, through Kept and by comparing
 * addresses. Kept blocks belong to one thread and one object type, so the counts hold only if this
 * thread has kept no Big block before.
 */
#include "internal/base/recycling_allocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace quarn::base {
namespace {

struct Big {
  char bytes[1500];
};
using Alloc = RecyclingAllocator<Big>;

TEST(RecyclingAllocator, KeepsABoundedNumberOfBlocksPerThread) {
  Alloc a;
  Big* p = a.allocate(1);
  a.deallocate(p, 1);
  ASSERT_EQ(Alloc::Kept(), 1u);
  EXPECT_EQ(a.allocate(1), p);
  EXPECT_EQ(Alloc::Kept(), 0u);

  std::vector<Big*> many;
  // These 19 blocks and p make 20 to free: 16 are kept and 4 go back.
  for (size_t i = 0; i < Alloc::kKept + 3; ++i) many.push_back(a.allocate(1));
  many.push_back(p);
  for (Big* b : many) a.deallocate(b, 1);
  EXPECT_EQ(Alloc::Kept(), Alloc::kKept);

  // A block freed on another thread stays with that thread, which gives it
  // back when it ends.
  Big* mine = a.allocate(1);
  std::thread([&] {
    a.deallocate(mine, 1);
    EXPECT_EQ(Alloc::Kept(), 1u);
  }).join();
  EXPECT_EQ(Alloc::Kept(), Alloc::kKept - 1);

  // Arrays are not kept.
  Big* two = a.allocate(2);
  a.deallocate(two, 2);
  EXPECT_EQ(Alloc::Kept(), Alloc::kKept - 1);
}

TEST(RecyclingAllocator, ServesSharedObjects) {
  // allocate_shared rebinds the allocator to its own block type, so blocks kept for Big are not
  // used here.
  auto first = std::allocate_shared<Big>(Alloc());
  first->bytes[0] = 'x';
  const void* block = first.get();
  first.reset();
  auto second = std::allocate_shared<Big>(Alloc());
  EXPECT_EQ(static_cast<const void*>(second.get()), block);
}

}  // namespace
}  // namespace quarn::base
