// HTTP header names in their canonical form. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quarn::base {

// "content-type" -> "Content-Type": the first letter and every letter after a
// "-" upper case, the rest lower case. A name holding a byte outside the HTTP
// token set (a space, a control character, a separator) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace quarn::base
