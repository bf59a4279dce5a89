// Holds the in-place JSON reader and sorted writer to the tree ones: the
// same texts accepted, and the same bytes (or the same failure) written for
// every accepted text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/json.h"
#include "internal/base/json_tape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quarn::base::JSONTape tape;
  const quarn::base::Error parsed = tape.Parse(text);
  const auto tree = quarn::base::ParseJSON(text);
  if (parsed.ok() != tree.ok()) __builtin_trap();
  if (!tree.ok()) return 0;
  std::string want, got;
  const quarn::base::Error wantErr = quarn::base::AppendSortedCompactJSON(want, *tree);
  const quarn::base::Error gotErr = tape.AppendSortedCompact(got, tape.Root());
  if (wantErr.ok() != gotErr.ok() || (wantErr.ok() && got != want)) __builtin_trap();
  return 0;
}
