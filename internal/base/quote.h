// "%q" of the log and error texts: a text in double quotes with backslash
// escapes. \" and \\, the C escapes \a \b \f \n \r \t \v, other control bytes
// and DEL as \xhh, bytes that are not valid UTF-8 as \xhh; valid non-ASCII
// characters are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace quarn::base {

std::string Quote(std::string_view s);

}  // namespace quarn::base
