// Test-only: the global executor over the shared rule set and the built-in
// rule map, built once per test binary and shared by the proxy's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/agent/runtime/executor.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::proxy::testing {

inline std::shared_ptr<const runtime::localExecutor> crsExecutor() {
  static std::shared_ptr<const runtime::localExecutor> exec = [] {
    EXPECT_TRUE(engine::BuildEngineTables().ok());
    const std::string crs = std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0";
    ::setenv("QUARN_CRS_DEFAULT_DIR", crs.c_str(), 1);
    ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
    ::setenv("QUARN_CRS_RULES_GLOB", "rules/*.conf", 1);
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", "", 1);
    runtime::Config c;
    auto e = runtime::buildLocalExecutor(c);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return std::make_shared<const runtime::localExecutor>(std::move(*e));
  }();
  return exec;
}

}  // namespace quarn::agent::proxy::testing
