// Bundle intake into the inline proxy: the bundle observer. It turns one
// bundle into the proxy's live state: blocks lifted, good-bot ranges, the
// global executor's rule map and project id, one executor per application
// with its own rules, one listener per application with a listen port, and
// the host route table; then the process is reported ready.
//
// Runs only under the intake's apply lock, so two bundles are never applied
// at once; requests keep reading the previous snapshots meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/agent/bundle/bundle.h"

namespace quarn::agent::proxy {

class inlineProxy;

// How long a dropped listener's requests in flight may take before the rest
// is closed (the port itself is free at once). Dropped listeners drain in
// the background, in parallel; applyBundle does not wait for them.
inline constexpr std::chrono::seconds kListenerDrainBound{10};

// Called with the address of every per-route listener that intake closes, so
// the restart facility stops handing its socket over. Install before Run.
void SetListenerClosedHook(std::function<void(const std::string& address)> hook);

// The listen address of an application: "[host]:port" for a host with a
// colon, "host:port" otherwise, "0.0.0.0" for an empty host.
std::string listenAddress(const std::string& host, int64_t port);

// The observer's work on one bundle. drainBound: see kListenerDrainBound.
void applyBundle(inlineProxy& p, const bundle::Bundle& b,
                 std::chrono::nanoseconds drainBound = kListenerDrainBound);

// Registers the proxy as the bundle observer (the last bundle is replayed).
void registerBundleObserver(const std::shared_ptr<inlineProxy>& p);

}  // namespace quarn::agent::proxy
