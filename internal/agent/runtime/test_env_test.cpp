// Shared by the runtime tests: the detector tables are built once per binary.
#include <gtest/gtest.h>

#include "internal/engine/tables/tables.h"

namespace {

class EngineTables : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(quarn::engine::BuildEngineTables().ok()); }
};

[[maybe_unused]] ::testing::Environment* const kTables = ::testing::AddGlobalTestEnvironment(new EngineTables);

}  // namespace
