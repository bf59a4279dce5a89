// Lexical cleaning of slash-separated paths, as URL paths are compared.
#pragma once

#include <string>
#include <string_view>

namespace quarn::base {

// The shortest path equal to p by purely lexical processing: runs of "/"
// become one, "." elements are dropped, an element other than ".." followed
// by ".." is dropped together with it, ".." elements at the start of a rooted
// path are dropped, a trailing "/" goes except for the root alone; an empty
// result is ".". A backslash is an ordinary byte. Linear time; pure.
std::string CleanPath(std::string_view p);

// The last element of a slash-separated path: trailing slashes are dropped
// first; an empty path gives ".", a path of slashes only gives "/". Pure.
std::string_view PathBase(std::string_view p);

}  // namespace quarn::base
