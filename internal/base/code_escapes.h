// Decoding helpers shared by the code-injection detectors, whose languages
// write octal escapes and split string literals the same way. Pure and
// thread-safe; one linear pass each.
#pragma once

#include <string>
#include <string_view>

namespace quarn::base {

// Octal escapes: at a backslash with at least two more bytes after it whose
// next byte is an octal digit, up to three octal digits are read; two or more
// digits with a value of at most 255 become that byte. Anything else is copied,
// so "\7" and "\400" stay as written ("\400" is not retried with two digits).
std::string DecodeOctalEscapes(std::string_view text);

// The bytes inside quoted parts: a ' or " opens a part and only the same quote
// closes it; bytes outside the parts are dropped ("'ev' + 'al'" gives "eval").
std::string AssembleQuotedParts(std::string_view text);

}  // namespace quarn::base
