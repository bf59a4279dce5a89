// Names of the member an envelope of the control protocol carries.
//
// The generated accessors (kind_case(), has_hello(), hello() giving the
// default instance when absent) are the way to read the envelopes; these
// helpers only name the member that arrived, for messages such as
// "expected Welcome, got Ping". Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "agent/v1/agent_control.pb.h"

namespace quarn::agent::v1 {

// The type name of the member set in the envelope's `kind` ("Welcome",
// "BundleUpdate", "Hello", ...), or "none" when no member is set.
std::string_view MemberTypeName(const ServerMessage& message);
std::string_view MemberTypeName(const AgentMessage& message);

}  // namespace quarn::agent::v1
