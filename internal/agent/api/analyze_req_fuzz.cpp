// Arbitrary payloads into the local executor's JSON analysis: always an
// answer that is a JSON object with an action.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/agent/api/analyze.h"
#include "internal/agent/runtime/executor.h"
#include "internal/base/json.h"
#include "internal/engine/tables/tables.h"

namespace {

const quarn::agent::runtime::localExecutor& executor() {
  static const auto* e = [] {
    if (!quarn::engine::BuildEngineTables().ok()) std::abort();
    ::setenv("QUARN_CRS_SETUP_FILE", "", 1);
    ::setenv("QUARN_CRS_RULES_GLOB", "", 1);
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", "", 1);
    auto built = quarn::agent::runtime::buildLocalExecutor(quarn::agent::runtime::Config{});
    if (!built.ok()) std::abort();
    return new quarn::agent::runtime::localExecutor(std::move(built.value()));
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  std::string answer = quarn::agent::api::Analyze(executor(), payload);
  auto doc = quarn::base::ParseJSON(answer);
  if (!doc.ok() || !doc->is_object() || !doc->contains("action")) std::abort();
  return 0;
}
