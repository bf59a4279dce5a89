// Header names that belong to one connection rather than to the message:
// a proxy or gateway that frames the body itself never passes them on.
// Pure and thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace quarn::base {

// Connection, Keep-Alive, Proxy-Connection, Proxy-Authenticate,
// Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade and
// Content-Length, in any case.
bool IsHopByHopOrFramingHeader(std::string_view name);

// Adds to `names` the field names that one `Connection` header value lists
// (comma-separated, trimmed of blanks, empty members skipped): those fields
// belong to the connection too. The views point into `value`.
void AppendConnectionOptions(std::string_view value, std::vector<std::string_view>& names);

// A hop-by-hop or framing header, or one that a `Connection` header named.
bool IsConnectionScopedHeader(std::string_view name, const std::vector<std::string_view>& connectionOptions);

}  // namespace quarn::base
