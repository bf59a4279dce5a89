// libFuzzer target: the whole detector on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/xss/xss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = quarn::engine::InitXSSTables().ok();
  if (!ready) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  quarn::engine::XSSSemanticResult r = quarn::engine::AnalyzeXSSSemantic(in, "POST", "/x", "", nullptr);
  if (r.BlockHit && !r.SoftHit) __builtin_trap();
  (void)quarn::engine::xssSignalToMatchDetail(r.TopSignal);
  return 0;
}
