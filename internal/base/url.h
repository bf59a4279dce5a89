// URL escaping and query strings, byte for byte as the common web stacks do it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace quarn::base {

// "%XX" decoded and "+" read as a blank. A "%" not followed by two hex digits
// fails with `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// As QueryUnescape, but "+" stays "+".
Result<std::string> PathUnescape(std::string_view s);

// Escapes s for use in a query (blank as "+").
std::string QueryEscape(std::string_view s);

// Query pairs in order of appearance. A pair that holds ";" is skipped and
// reported ("invalid semicolon separator in query"), as is a pair with a bad
// escape; the first such error is returned beside the pairs that did parse.
struct QueryPairs {
  std::vector<std::pair<std::string, std::string>> pairs;
  Error error;
};
QueryPairs ParseQuery(std::string_view query);

// The URL with the password of its user information replaced by "xxxxx"
// ("https://u:secret@h/x" -> "https://u:xxxxx@h/x"), for messages that cite
// an address. A text without "://" or without a password comes back unchanged.
std::string RedactedURL(std::string_view url);

}  // namespace quarn::base
