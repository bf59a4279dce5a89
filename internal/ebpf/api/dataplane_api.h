// APIHandler: the local REST routes of the XDP/TC dataplane under /api/ebpf.
// Each route turns a request into one or a few operations of the dataplane
// Manager and answers in JSON; lists are `[]` when empty, and small answer
// objects have their keys in alphabetical order.
//
// Matching is exact (method and path, no trailing slash, no prefix match);
// any other path under /api/ebpf is answered 404 with an empty body. Every
// route but GET /api/ebpf/status needs a running manager (else 503), and
// every POST needs a body of type application/json (else 415, nothing
// changed), so that a web page cannot reach the lists with a plain form.
//
// Threads: Handle runs on an I/O thread and only matches; the manager's
// operations and the answer run on a worker. The router keeps no state of
// its own; each manager operation takes the manager's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/api/handler.h"
#include "internal/agent/runtime/worker_pool.h"
#include "internal/base/result.h"
#include "internal/ebpf/api/dataplane_ops.h"
#include "internal/ebpf/dataplane/manager.h"

namespace quarn::ebpf::api {

// The body of a port-policy POST: empty (after trimming white space) gives
// an empty list; "[...]" a list; "{...}" the non-empty list under
// `policies`, else the object as one policy; anything else fails with "body
// is not valid JSON (expected object or array)".
base::Result<std::vector<PortPolicyAPI>> parsePortPolicyBody(std::string_view body);

// A time to live in milliseconds as the manager takes it: 0 or less is 0
// (never expires), else nanoseconds (saturating).
int64_t ttlNanos(int64_t ttl_ms);

class APIHandler : public agent::api::HostRouter {
 public:
  // manager: null when the dataplane is not running (only the status route
  // answers then). owner keeps the manager alive as long as the router;
  // workers: where the routes run (null: the agent's analysis workers).
  explicit APIHandler(Manager* manager, std::shared_ptr<const void> owner = nullptr,
                      std::shared_ptr<agent::runtime::WorkerPool> workers = nullptr);
  // The same over other operations (tests).
  APIHandler(std::shared_ptr<DataplaneOps> ops, std::shared_ptr<const void> owner,
             std::shared_ptr<agent::runtime::WorkerPool> workers);

  bool Handle(const agent::api::HostRequest& req) override;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace quarn::ebpf::api
