// Cookies of HTTP requests and answers, read and written the way browsers
// and the common web stacks do. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::base {

// The value of the first cookie called `name` in one Cookie header value
// ("a=1; b=2"). Pairs are split at ";" and trimmed of blanks; a pair whose
// name is not a token, or whose value holds a byte a cookie value may not
// hold, is skipped. A value in double quotes loses them. Nothing when the
// header holds no such cookie.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// A cookie value fit for a Set-Cookie line: bytes a value may not hold are
// dropped (controls, DEL and non-ASCII, '"', ';', '\'), and a value holding
// a blank or a comma is put in double quotes.
std::string SanitizeCookieValue(std::string_view value);

}  // namespace quarn::base
