// Ring-buffer samples of any bytes: parsing, conversion and the JSON text
// never fail, and the text is valid UTF-8 JSON.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/ebpf/trace/event_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::ebpf::trace;
  auto raw = ParseRawTraceEvent(std::span<const uint8_t>(data, size));
  if (!raw.ok()) return 0;
  TraceEvent e = ToTraceEvent(*raw, static_cast<int64_t>(size) * 1000003);
  std::string text = ToJSON(e).dump();
  if (!quarn::base::IsValidUTF8(text) || !quarn::base::ParseJSON(text).ok()) std::abort();
  return 0;
}
