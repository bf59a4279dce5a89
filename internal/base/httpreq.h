// A heuristic for texts that are a raw HTTP request rather than a value
// inside one. Detectors that judge values (shell commands, outbound URLs) use
// it to stay off whole request dumps, whose header lines look like attacks.
#pragma once

#include <string_view>

#include "internal/base/result.h"

namespace quarn::base {

// Compiles the request-line pattern once (thread-safe, idempotent); returns
// the compile error of the built-in pattern, the same on every call.
Error InitHTTPRequestTables();

// True for a text of 20 bytes or more that starts with a request line
// ("GET /x HTTP/1.1"), or that holds CR LF together with an HTTP version
// marker or a common header name ("host:", "cookie:", ...).
bool LooksLikeHTTPRequest(std::string_view text);

}  // namespace quarn::base
