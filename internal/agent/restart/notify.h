// Readiness for the service manager: one datagram to NOTIFY_SOCKET.
#pragma once

#include <string_view>

#include "internal/base/result.h"

namespace quarn::agent::restart {

// Sends state ("READY=1\n...") to the socket NOTIFY_SOCKET names; a leading
// "@" names an abstract socket. An unset or empty NOTIFY_SOCKET, or an empty
// state, does nothing and succeeds.
base::Error notifySystemd(std::string_view state);

}  // namespace quarn::agent::restart
