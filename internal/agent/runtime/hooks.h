// Process hooks: installed once by the command line before Run starts and
// read without a lock afterwards (install them before starting any thread
// that reads them). Either may be absent.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/agent/runtime/listener.h"
#include "internal/base/result.h"

namespace quarn::agent::runtime {

// Opens a listener for (network, address) through the restart facility, so
// that a socket inherited from the previous process is taken over.
using ListenHook = std::function<base::Result<Listener>(const std::string& network, const std::string& address)>;
// Reports the process ready (restart facility, service manager).
using ReadyHook = std::function<void()>;

void SetListenHook(ListenHook hook);
void SetReadyHook(ReadyHook hook);

// A TCP listener on address: through the listen hook (network "tcp") when
// one is installed, else a plain one (ListenTCPPlain). The per-route
// listeners are opened with it.
base::Result<Listener> listenTCP(std::string_view address);

// The first call in the process runs the ready hook (when installed); later
// calls, from any thread, do nothing. Concurrent first calls run it once and
// return after it ran.
void SignalReady();

}  // namespace quarn::agent::runtime
