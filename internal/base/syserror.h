// The text of a system error number as error messages here carry it:
// strerror's wording with its first letter in lower case
// ("no such file or directory", "address already in use"). Thread-safe.
#pragma once

#include <string>

namespace quarn::base {

std::string ErrnoText(int err);

}  // namespace quarn::base
