/*
 * Decides which header fields belong to a single connection, from a fixed list and from the names
 * a Connection header adds. AppendConnectionOptions collects those names first, and
 * IsConnectionScopedHeader then checks both sources.
 */
#include "internal/base/hop_headers.h"

#include <array>

#include "internal/base/text.h"

namespace quarn::base {

bool IsHopByHopOrFramingHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
      "te",         "trailer",    "transfer-encoding", "upgrade",           "content-length"};
  // The shortest listed name is "te" (2) and the longest "proxy-authorization" (19); a longer
  // entry needs a higher bound.
  if (name.size() < 2 || name.size() > 19) return false;
  for (std::string_view n : kNames) {
    if (EqualFoldASCII(name, n)) return true;
  }
  return false;
}

void AppendConnectionOptions(std::string_view value, std::vector<std::string_view>& names) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view member = TrimSpace(value.substr(0, comma));
    if (!member.empty()) names.push_back(member);
    // Needed after the last member: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

bool IsConnectionScopedHeader(std::string_view name, const std::vector<std::string_view>& connectionOptions) {
  if (IsHopByHopOrFramingHeader(name)) return true;
  for (std::string_view o : connectionOptions) {
    if (EqualFoldASCII(name, o)) return true;
  }
  return false;
}

}  // namespace quarn::base
