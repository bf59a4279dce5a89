/*
 * Keeps headers in a list searched in order, so a replaced header stays in its first position.
 */
#include "internal/agent/gate/challenge/response.h"

#include <strings.h>

namespace quarn::agent::gate::challenge {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The equal sizes bound the comparison, as the views need not end in a null byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void BufferedResponse::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers_) {
    if (sameName(k, name)) {
      v.assign(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

const std::string* BufferedResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (sameName(k, name)) return &v;
  }
  // A pointer returned above is good only until the headers change.
  return nullptr;
}

}  // namespace quarn::agent::gate::challenge
