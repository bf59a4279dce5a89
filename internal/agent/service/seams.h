// The parts of Run that later pieces of the agent fill in, one named call
// each. Until a piece exists its call starts nothing (null / false), and Run
// goes on as if the record did not ask for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/runtime/config.h"
#include "internal/agent/runtime/error_queue.h"
#include "internal/agent/runtime/executor_holder.h"
#include "internal/agent/service/run.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::ebpf {
class Manager;
}
namespace quarn::ebpf::trace {
class TraceManager;
}

namespace quarn::agent::service {

// The remote-analysis connection pool (framed socket protocol and
// remote-analysis pool). Closed on every way out of Run.
class UpstreamPool {
 public:
  virtual ~UpstreamPool() = default;
  virtual std::string Addr() const = 0;
  // Drains the idle queue and closes each connection.
  virtual void Close() = 0;
};

// Step 4: the remote settings and the pool built from them (payload limit,
// the two timeouts, an idle queue of cfg.PoolSize). Null: no pool.
base::Result<std::shared_ptr<UpstreamPool>> buildUpstreamPool(const runtime::Config& cfg);

// Steps 5 to 10: dataplane manager, GeoIP enricher, tracer, push client and
// host-telemetry stream (host dataplane pieces). Each is started only when
// its switch is set, and logs its own lines. The routers of the host API
// (step 11) are built over Dataplane() and Tracer().
//
// Run's way out calls EndTasks, StopTracer, then StopDataplane. Destroying
// the components ends and joins their tasks, then releases the managers, so
// a task they own must never hold the components themselves.
class HostComponents {
 public:
  virtual ~HostComponents() = default;
  // The managers, owned by the components; null when not started (switch
  // off or start failed). Valid (stopped after the Stop calls) until the
  // components are destroyed.
  virtual ebpf::Manager* Dataplane() = 0;
  virtual ebpf::trace::TraceManager* Tracer() = 0;
  // Ends the tasks that read the managers (GeoIP enricher, push client,
  // host-telemetry stream) without waiting, so none of them outlives Run
  // when Run ends on a failure while its context still runs.
  virtual void EndTasks() = 0;
  virtual void StopTracer() = 0;     // logs "trace stop error: %v" on failure
  virtual void StopDataplane() = 0;  // logs "eBPF stop error: %v" on failure
};
std::shared_ptr<HostComponents> startHostComponents(const base::Context& ctx, const runtime::Config& cfg,
                                                    const std::shared_ptr<runtime::ErrorQueue>& errors);

// Settings of the agent HTTP API server of step 12.
inline constexpr std::string_view kAgentServerName = "quarn-agent";
inline constexpr std::chrono::seconds kAgentReadTimeout{30};
inline constexpr std::chrono::seconds kAgentWriteTimeout{0};  // none
inline constexpr std::chrono::seconds kAgentIdleTimeout{120};
inline constexpr bool kAgentMemorySaving = true;
inline constexpr bool kAgentDefaultContentType = false;  // no default Content-Type
inline constexpr bool kAgentParseMultipart = false;      // multipart bodies not parsed ahead

// What the agent HTTP API and the framed socket analyse with.
struct ServeParams {
  base::Context ctx;  // the run context
  std::shared_ptr<runtime::ExecutorHolder> exec;  // null without a local executor
  std::shared_ptr<UpstreamPool> pool;             // null without a pool
  std::string mode;                               // normalised
  bool failOpen = false;
  std::shared_ptr<HostComponents> host;  // the routers' components; may be null
  std::shared_ptr<runtime::ErrorQueue> errors;
};

// Step 12 (agent HTTP API): one server (the settings above, agentHandler
// over the routers, exec, pool, mode and failOpen) serving every listener:
// a task per listener that logs "agent http listening on %s" with its
// endpoint and Puts a serve failure other than "listener closed" into
// errors; one task that shuts the server down without a deadline when ctx
// ends. The server serves a dup of each descriptor: Run closes the
// listeners themselves on its way out.
base::Error serveAgentAPI(const ServeParams& p, const std::vector<httpListener>& listeners);

// The framed analysis socket, opened by step 13.
class FramedSocket {
 public:
  virtual ~FramedSocket() = default;
  virtual void RemoveSocketFile() = 0;
  virtual void Close() = 0;
};
// Step 13: opens cfg.BinarySocketPath (trimmed) and starts its task, which
// logs "agent binary listening on %s" and Puts a failure other than
// "listener closed" into errors. Null: not opened.
base::Result<std::shared_ptr<FramedSocket>> startFramedSocket(const ServeParams& p, const runtime::Config& cfg);

}  // namespace quarn::agent::service
