/*
 * Keeps the process-wide hooks in function-local statics, built on first use, and falls back to
 * plain behaviour where none is set. Only their construction is synchronised, so a setter must not
 * run while another thread may read.
 */
#include "internal/agent/runtime/hooks.h"

#include <mutex>
#include <utility>

#include "internal/agent/runtime/inline_proxy.h"

namespace quarn::agent::runtime {

namespace {

ListenHook& listenHook() {
  static ListenHook h;
  return h;
}
ReadyHook& readyHook() {
  static ReadyHook h;
  return h;
}
InlineProxyStarter& starter() {
  static InlineProxyStarter s;
  return s;
}

}  // namespace

void SetListenHook(ListenHook hook) { listenHook() = std::move(hook); }
void SetReadyHook(ReadyHook hook) { readyHook() = std::move(hook); }

base::Result<Listener> listenTCP(std::string_view address) {
  if (const auto& h = listenHook()) return h("tcp", std::string(address));
  return ListenTCPPlain(address);
}

void SignalReady() {
  // call_once: concurrent first callers wait until the hook has run.
  static std::once_flag once;
  // The flag is used up even when no hook is installed: one set after the first call never runs.
  std::call_once(once, [] {
    if (const auto& h = readyHook()) h();
  });
}

void SetInlineProxyStarter(InlineProxyStarter s) { starter() = std::move(s); }
const InlineProxyStarter& inlineProxyStarter() { return starter(); }

}  // namespace quarn::agent::runtime
