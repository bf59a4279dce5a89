// Header names that belong to one connection rather than to the message:
// a proxy or gateway that frames the body itself never passes them on.
// Pure and thread-safe.
#pragma once

#include <string_view>

namespace quarn::base {

// Connection, Keep-Alive, Proxy-Connection, Proxy-Authenticate,
// Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade and
// Content-Length, in any case.
bool IsHopByHopOrFramingHeader(std::string_view name);

}  // namespace quarn::base
