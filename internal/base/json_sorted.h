// The compact document writer with sorted keys, for documents that are
// re-written as a whole (field rules), and the plain decimal text of a
// number. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace quarn::base {

// Deepest nesting of arrays and objects that AppendSortedCompactJSON writes.
inline constexpr size_t kMaxJSONWriteDepth = 1000;

// Appends the whole document v in compact form with the object keys of every
// level in ascending byte order. Integers are written with their exact
// digits, other numbers as AppendJSONFloat writes them. Strings escape the
// quotation mark, the backslash, newline, carriage return and tab with a
// backslash, every other control character and "<", ">", "&", U+2028, U+2029
// as \u00XX / \u20XX, and write each invalid UTF-8 byte as U+FFFD. Fails,
// leaving out unspecified, on a number that is not finite ("json: unsupported
// value: NaN", "+Inf", "-Inf") and on nesting deeper than kMaxJSONWriteDepth
// ("json: nesting deeper than 1000").
Error AppendSortedCompactJSON(std::string& out, const Json& v);

// A string literal, quotes included, as AppendSortedCompactJSON writes it
// (where AppendJSONString writes "\b" and "\f", this writes \u0008 and
// \u000c).
void AppendCompactJSONString(std::string& out, std::string_view s);

// v in plain decimal notation with the fewest significant digits that read
// back as v, never an exponent: 42, 0.1, 1e21 as a one and 21 zeros, 2^64 as
// 18446744073709552000. AppendJSONFloat uses it between 1e-6 and 1e21.
void AppendPlainDecimal(std::string& out, double v);

}  // namespace quarn::base
