// The detector tables are built once per test binary.
#include "internal/agent/runtime/test_support.h"

[[maybe_unused]] static ::testing::Environment* const kTables =
    ::testing::AddGlobalTestEnvironment(new quarn::agent::testsupport::EngineTables);
