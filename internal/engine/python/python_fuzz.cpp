// Feeds arbitrary bytes to the Python-injection detector; any crash, sanitizer
// report, overlong run or inconsistent verdict is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/python/python.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = quarn::engine::AnalyzePySemantic(in, "POST", "/x", "", nullptr);
  if (r.Raw.size() != size) __builtin_trap();
  if (r.Evidence.size() > 24) __builtin_trap();
  if (r.BlockHit && !r.SoftHit) __builtin_trap();
  if (r.Evidence.empty() != r.TopSignal.empty()) __builtin_trap();
  if (r.Evidence.empty() != r.Severity.empty()) __builtin_trap();
  for (size_t i = 1; i < r.Evidence.size(); ++i) {
    if (r.Evidence[i - 1].Weight < r.Evidence[i].Weight) __builtin_trap();
  }
  (void)quarn::engine::pySignalToMatchDetail(r.TopSignal);
  return 0;
}
