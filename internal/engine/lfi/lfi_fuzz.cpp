// Feeds arbitrary bytes to the path-traversal detector; any crash, sanitizer
// report or overlong run is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/lfi/lfi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = quarn::engine::AnalyzeLFISemantic(in, "GET", "/x", "", nullptr);
  if (r.SoftHit && r.TopSignal.empty()) __builtin_trap();
  if (r.BlockHit && !r.SoftHit) __builtin_trap();
  if (r.Evidence.size() > 16) __builtin_trap();
  (void)quarn::engine::lfiSignalToMatchDetail(r.TopSignal);
  return 0;
}
