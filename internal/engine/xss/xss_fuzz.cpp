// libFuzzer target: the whole detector on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/xss/xss.h"
#include "internal/engine/xss/xss_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = quarn::engine::InitXSSTables().ok();
  if (!ready) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  quarn::engine::XSSSemanticResult r = quarn::engine::AnalyzeXSSSemantic(in, "POST", "/x", "", nullptr);
  if (r.BlockHit && !r.SoftHit) __builtin_trap();
  (void)quarn::engine::xssSignalToMatchDetail(r.TopSignal);
  // Skipping the parse when nothing in the source could yield a record must
  // never change the records.
  const std::string loc = "payload";
  auto fast = quarn::engine::collectXSSDOMEvidence(r.Normalized, loc);
  auto full = quarn::engine::collectXSSDOMEvidenceAlwaysParsing(r.Normalized, loc);
  if (fast.size() != full.size()) __builtin_trap();
  for (size_t i = 0; i < fast.size(); ++i) {
    if (fast[i].Signal != full[i].Signal || fast[i].Context != full[i].Context) __builtin_trap();
  }
  return 0;
}
