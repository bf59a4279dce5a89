// The build version of this agent: one string set by the build
// (-DQUARN_VERSION=1.4.2 at configure time), "dev" when the build sets none.
// Host facts report it as is; the control stream sends it behind its
// "quarn-waf-agent/" prefix.
#pragma once

#include <string_view>

namespace quarn::base {

std::string_view BuildVersion();

}  // namespace quarn::base
