// ParseMediaType on arbitrary bytes: never crashes; a success has a
// lower-case type and lower-case keys, and parses again to the same result
// when re-assembled with quoted values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/base/mediatype.h"
#include "internal/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = quarn::base::ParseMediaType(in);
  if (!r.ok()) return 0;
  if (quarn::base::ToLowerASCII(r->type) != r->type) std::abort();
  std::string again = r->type;
  for (const auto& [k, v] : r->params) {
    if (quarn::base::ToLowerASCII(k) != k || k.empty()) std::abort();
    again += "; " + k + "=\"";
    for (char c : v) {
      if (c == '"' || c == '\\') again.push_back('\\');
      again.push_back(c);
    }
    again += "\"";
  }
  auto r2 = quarn::base::ParseMediaType(again);
  if (!r2.ok() || r2->type != r->type || r2->params != r->params) std::abort();
  return 0;
}
