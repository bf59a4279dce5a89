// Content sniffing by the WHATWG MIME-sniffing algorithm: the type a browser
// would give an answer that carries no Content-Type of its own. Pure and
// thread-safe.
#pragma once

#include <string_view>

namespace quarn::base {

// Looks at no more than the first 512 bytes of data and returns a type such
// as "text/html; charset=utf-8", "text/plain; charset=utf-8", "image/png" or,
// when nothing matches and the bytes are not text, "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace quarn::base
