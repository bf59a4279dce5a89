// Escaping of values placed inside JSON strings and XML text of answer
// templates (block pages, the IP-reputation answer). Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quarn::base {

// s as a JSON encoder writes a string value, without the enclosing quotes
// (AppendJSONString's rules: "<", ">", "&", U+2028, U+2029 escaped, each
// invalid UTF-8 byte written as U+FFFD).
std::string jsonEscape(std::string_view s);

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;", "\"" -> "&quot;", "'" -> "&apos;".
std::string xmlEscape(std::string_view s);

}  // namespace quarn::base
