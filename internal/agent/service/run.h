// Run: the agent's main loop. Normalises the start-up record, builds the
// analysis back-ends its mode asks for, opens the listeners the record
// names, creates the inline proxy and then waits until its context ends
// (nil) or a server task reports a serve failure (that error). Start-up
// errors return at once, after the clean-up of what was set up so far.
// Servers still shutting down after Run returned own what they touch
// (shared state only), never Run's stack.
#pragma once

#include <string>
#include <vector>

#include "internal/agent/runtime/config.h"
#include "internal/agent/runtime/listener.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::agent::service {

base::Error Run(const base::Context& ctx, runtime::Config cfg);

// One opened listener of the agent HTTP API.
struct httpListener {
  runtime::Listener ln;
  std::string endpoint;  // "unix://<path>" or "http://<address>"
  bool isSocket = false;
};

// The agent HTTP API's listeners: the unix socket (SocketPath trimmed; a
// stale file there is replaced; mode 0660) first, then TCP (ListenAddr
// trimmed). On any failure the listeners already opened are closed and
// the list is empty.
base::Result<std::vector<httpListener>> buildListeners(const runtime::Config& cfg);

}  // namespace quarn::agent::service
