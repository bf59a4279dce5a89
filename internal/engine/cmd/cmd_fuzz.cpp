// Feeds arbitrary bytes to the command-injection detector; any crash,
// sanitizer report or overlong run is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/cmd/cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = quarn::engine::AnalyzeCMDSemantic(in, "POST", "/x", "", nullptr);
  if (r.SoftHit && r.TopSignal.empty()) __builtin_trap();
  if (r.BlockHit && !r.SoftHit) __builtin_trap();
  (void)quarn::engine::cmdSignalToMatchDetail(r.TopSignal);
  return 0;
}
