// A minimal read-only HTTP/1.1 client for the container engine's API over
// its unix socket. One call is one GET on a fresh connection, bounded by a
// deadline for the whole exchange and a cap on the body.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::agent::telemetry {

// The Host header of every engine request; the socket decides where a
// request goes, so the name is a placeholder.
inline constexpr std::string_view kDockerHost = "docker";

struct DockerAnswer {
  unsigned status = 0;
  std::string body;
};

// GETs target (path and query) over the unix socket at socketPath.
// Errors: "docker socket: %w" when connecting or sending fails, "read
// response: %w" when the answer cannot be read, is cut by maxBody or does
// not arrive before the deadline.
base::Result<DockerAnswer> DockerGet(const std::string& socketPath, std::string_view target, size_t maxBody,
                                     std::chrono::milliseconds deadline);

}  // namespace quarn::agent::telemetry
