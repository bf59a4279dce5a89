// HTML escaping of text put into pages: the five characters that can end a
// text or an attribute value. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quarn::base {

// & -> "&amp;", ' -> "&#39;", < -> "&lt;", > -> "&gt;", " -> "&#34;";
// every other byte is kept.
std::string HTMLEscape(std::string_view s);
void AppendHTMLEscaped(std::string& out, std::string_view s);

}  // namespace quarn::base
