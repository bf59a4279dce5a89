// Fuzz target: the multipart preview over any content type and body. The
// first line of the input is the content type, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/proxy/request_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view type = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::string out = quarn::agent::proxy::buildMultipartPreview(type, body);
  // At most 20 entries of a bounded size, or the fallback text.
  if (out.size() > 20 * (256 + 2 * size + 16)) __builtin_trap();
  return 0;
}
