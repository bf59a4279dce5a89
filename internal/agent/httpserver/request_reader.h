// Reading one request from bytes with the server's limits and checks: the
// same parser set-up and the same answers the server gives on bad input.
// The server reads its connections with it; tests and the fuzz target feed
// it buffers. Pure apart from allocation; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/agent/httpserver/server.h"

namespace quarn::agent::httpserver {

struct ReadOutcome {
  // 0: `request` holds a whole request; 400, 413, 431 or 501: the answer the
  // server gives before closing; -1: the bytes end before the request does.
  int status = -1;
  Request request;           // method, target, version, headers and body; for 413 the head only
  std::size_t consumed = 0;  // bytes of the request (status 0 only)
};

// Reads the first request of `bytes` with settings' bodyLimit, headerLimit
// and preCheckMultipart.
ReadOutcome ReadRequest(std::string_view bytes, const Settings& settings);

}  // namespace quarn::agent::httpserver
