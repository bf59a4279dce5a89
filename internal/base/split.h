// Lists written as separated text ("crs, ,ja3 "). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::base {

// s split at every sep, each part trimmed of White_Space (TrimSpace), empty
// parts dropped, so a blank text gives no parts.
std::vector<std::string> SplitTrimmed(std::string_view s, char sep);

}  // namespace quarn::base
