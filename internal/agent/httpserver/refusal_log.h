// The log line of a request the server refuses on its own (bad framing,
// limits, the body budget): one line each, with the client's address and the
// reason, at most kRefusalLinesPerSecond lines a second for the whole
// process, so a client that sends garbage in a loop cannot flood the log.
// Lines over the rate are counted and the count is told on the next line
// that is written. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/httpserver/server.h"

namespace quarn::agent::httpserver {

inline constexpr int kRefusalLinesPerSecond = 10;

// "[http] refused request from <peer>: <reason> (<status>)", plus
// " (<n> more not logged)" when lines were held back since the last one.
void LogRefusal(const Address& peer, int status, std::string_view reason);

// The line LogRefusal writes (without the rate and the count).
std::string RefusalLine(const Address& peer, int status, std::string_view reason);

}  // namespace quarn::agent::httpserver
