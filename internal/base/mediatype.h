// Media-type parsing for Content-Type and Content-Disposition values:
// `type/subtype; key=value; key="quoted value"`. Pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::base {

struct MediaType {
  std::string type;                           // lower case, e.g. "multipart/form-data"
  std::map<std::string, std::string> params;  // keys lower case, values as sent (quotes removed)
};

// The type is the text before the first ";", trimmed and lower-cased; it is a
// token, or two tokens joined by "/". Each parameter is "; key=value" with a
// token key (lower-cased) and a token or quoted-string value (a backslash in
// a quoted string escapes the special character after it). White space
// around the parts and trailing semicolons are allowed. Errors: no type
// ("mime: no media type"), a malformed type, a malformed parameter
// ("mime: invalid media parameter") and a key given twice
// ("mime: duplicate parameter name").
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace quarn::base
