// Holds the quick JSON event reader to the full one: whatever text the quick
// reader takes, the full one takes too, with the same events.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/json.h"
#include "internal/base/json_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quarn::base::JSONEventLog quick, full;
  if (!quarn::base::TryParseJSONEventsFast(text, quick)) return 0;
  if (!quarn::base::ParseJSONEvents(text, full).ok() || quick.out != full.out) __builtin_trap();
  return 0;
}
