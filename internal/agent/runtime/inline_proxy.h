// The seam between Run and the inline proxy. The proxy library provides a
// function of this shape; whoever assembles the agent installs it with
// SetInlineProxyStarter before Run starts (read without a lock afterwards).
//
// Run calls it only when a global executor exists, after the agent HTTP API
// and the framed socket are set up. The starter creates the inline proxy
// (newInlineProxy of the run context, ProxyUpstream, the executor holder and
// the two IP-reputation files) and, when proxyListen is not empty, the static
// proxy listener with its server ("quarn-inline-proxy"; read and write 60 s,
// idle 120 s, 256 MiB bodies, multipart not parsed ahead, no default
// Content-Type) and its serve and shutdown tasks. It returns once they run.
// Its errors end Run unchanged: the creation error, or "proxy listen %s: %w".
// The static listener's serve task Offers a serve failure to errors (never
// waits). Everything the proxy starts ends with ctx; Run does not close the
// per-route listeners.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agent/runtime/error_queue.h"
#include "internal/agent/runtime/executor_holder.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::agent::runtime {

struct InlineProxyParams {
  base::Context ctx;                     // the run context
  std::string proxyListen;               // trimmed ProxyListen; empty: no static listener
  std::string proxyUpstream;             // ProxyUpstream as configured
  std::shared_ptr<ExecutorHolder> exec;  // the global executor, never null
  std::string ipRepLevel1File;
  std::string ipRepLevel2File;
  std::shared_ptr<ErrorQueue> errors;
};

using InlineProxyStarter = std::function<base::Error(const InlineProxyParams&)>;

void SetInlineProxyStarter(InlineProxyStarter starter);
// The installed starter; empty when none is.
const InlineProxyStarter& inlineProxyStarter();

}  // namespace quarn::agent::runtime
