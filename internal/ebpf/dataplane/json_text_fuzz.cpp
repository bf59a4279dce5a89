// Fuzzes the JSON text writer against base::Json's dump(): any bytes as a
// text give the same output, or a failure exactly where dump() throws.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/ebpf/dataplane/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string want;
  bool dumped = true;
  try {
    want = quarn::base::Json(text).dump();
  } catch (const std::exception&) {
    dumped = false;
  }
  std::string got;
  quarn::ebpf::JSONText w(got);
  w.String(text);
  if (w.ok() != dumped || (dumped && got != want)) __builtin_trap();
  return 0;
}
