#include "internal/base/hop_headers.h"

#include <array>

#include "internal/base/text.h"

namespace quarn::base {

bool IsHopByHopOrFramingHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
      "te",         "trailer",    "transfer-encoding", "upgrade",           "content-length"};
  if (name.size() < 2 || name.size() > 19) return false;
  for (std::string_view n : kNames) {
    if (EqualFold(name, n)) return true;
  }
  return false;
}

}  // namespace quarn::base
