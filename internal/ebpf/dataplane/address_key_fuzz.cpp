// Fuzzes the address-key parser: any text either fails or gives a key whose
// list text parses back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/ebpf/dataplane/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto k = quarn::ebpf::ParseListKey(text);
  if (!k) return 0;
  auto again = quarn::ebpf::ParseListKey(quarn::ebpf::ListKeyText(*k));
  if (!again || std::memcmp(&*again, &*k, sizeof *k) != 0) __builtin_trap();
  return 0;
}
