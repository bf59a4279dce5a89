// Quoting of texts for messages and log lines, in the "%q" form: the text in
// double quotes with backslash escapes, so that any byte string prints on one
// line and reads back unambiguously. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quarn::base {

// Printable code points (letters, marks, numbers, punctuation, symbols and the
// ASCII space) are kept as they are; \a \b \f \n \r \t \v \\ and \" are written
// in their short forms; every byte that is not part of valid UTF-8 becomes
// \xNN; other ASCII control characters are \xNN, other non-printable code
// points \uNNNN (below U+10000) or \UNNNNNNNN. Hex digits are lower case.
std::string Quote(std::string_view s);

// Appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace quarn::base
