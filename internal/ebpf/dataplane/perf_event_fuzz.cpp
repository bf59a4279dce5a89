// Fuzzes the perf-event path: raw sample -> ParsePerfEvent -> ToEvent -> JSON.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/ebpf/dataplane/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = quarn::ebpf::ParsePerfEvent(std::span<const uint8_t>(data, size));
  if (!d.ok()) return 0;
  auto e = quarn::ebpf::ToEvent(*d);
  auto text = quarn::ebpf::ToJSON(e).dump();
  if (text.empty()) __builtin_trap();
  return 0;
}
