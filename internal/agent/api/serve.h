// Starting the agent HTTP API and the framed socket for the runtime: the
// server tasks, their log lines and the hand-off of serve failures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/api/framed.h"
#include "internal/agent/api/handler.h"
#include "internal/agent/runtime/error_queue.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::agent::api {

struct APIListener {
  int fd = -1;  // stays the caller's; the server serves a duplicate
  std::string endpoint;
};

// One server (agentServerSettings, agentHandler over hp) on every listener: a
// task per listener logs "agent http listening on %s" and Puts a failure
// other than "listener closed" into errors; one task shuts the server down
// without a deadline when ctx ends. Returns the server (tests and metrics).
std::shared_ptr<httpserver::Server> StartAgentAPI(const base::Context& ctx, HandlerParams hp,
                                                  const std::vector<APIListener>& listeners,
                                                  std::shared_ptr<runtime::ErrorQueue> errors);

// The framed socket at path (buildBinaryListener), served until ctx ends or
// Close; its task logs "agent binary listening on %s".
class FramedServer {
 public:
  ~FramedServer();
  void Close();
  void RemoveSocketFile();
  const std::string& endpoint() const { return ln_.endpoint; }
  const std::shared_ptr<BinaryStats>& stats() const { return stats_; }

 private:
  friend base::Result<std::shared_ptr<FramedServer>> StartFramedServer(const base::Context&, const std::string&,
                                                                       BinaryParams,
                                                                       std::shared_ptr<runtime::ErrorQueue>);
  BinaryListener ln_;
  base::Context loop_;  // ends with the run context or Close
  std::shared_ptr<BinaryStats> stats_ = std::make_shared<BinaryStats>();
};
base::Result<std::shared_ptr<FramedServer>> StartFramedServer(const base::Context& ctx, const std::string& path,
                                                              BinaryParams p,
                                                              std::shared_ptr<runtime::ErrorQueue> errors);

}  // namespace quarn::agent::api
