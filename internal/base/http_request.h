// A heuristic that tells a raw HTTP request apart from an ordinary request
// value. The command-injection and SSRF detectors skip texts that look like a
// whole request (their line ends and header colons would otherwise read as
// shell or URL syntax), and the semantic scan shares the same test.
//
// Pure and thread-safe; the one pattern it uses is compiled once.
#pragma once

#include <string_view>

#include "internal/base/result.h"

namespace quarn::base {

// Builds the request-line pattern once (idempotent, thread-safe); returns the
// error of a pattern that does not compile.
Error InitHTTPRequestTables();

// True for a text of at least 20 bytes that begins with a request line
// ("GET /x HTTP/1.1"), or that holds CR LF together with "HTTP/1." or
// "HTTP/2", or together with a common header name followed by ":" (any case).
bool LooksLikeHTTPRequest(std::string_view text);

}  // namespace quarn::base
