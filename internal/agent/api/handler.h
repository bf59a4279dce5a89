// The agent HTTP API: health check, JSON analysis, the web-server-module
// endpoint and a view of the last applied bundle; the host-API routers see
// every request first.
//
// The handler runs on the server's I/O threads. A small analysis request of
// the local executor (/v1/analyze, /v1/analyze-nginx) is analysed there up
// to the rule engine, as the request pipeline does; the rule engine's run,
// larger requests and remote round trips go to the process's analysis
// workers, which complete the exchange. The executor is read once per
// request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/api/pool.h"
#include "internal/agent/bundle/bundle.h"
#include "internal/agent/httpserver/server.h"
#include "internal/agent/runtime/executor_holder.h"
#include "internal/agent/runtime/worker_pool.h"
#include "internal/engine/rulemap/policy_sections.h"

namespace quarn::agent::api {

// A request as the host-API routers see it: the path percent-decoded and
// cleaned ("//", "." and ".." resolved) with a trailing "/" kept, and the
// query as sent.
struct HostRequest {
  const std::shared_ptr<httpserver::Exchange>& ex;
  std::string path;
  std::string rawQuery;
};
// The routers' view of a request target; nothing when its path holds a bad
// escape (no router sees such a request).
std::optional<HostRequest> hostRequestOf(const std::shared_ptr<httpserver::Exchange>& ex);

// A host-API router (event stream, trace API, dataplane API): Handle answers
// true when it served the request (it then owns the exchange). Called on an
// I/O thread: it must not block there.
class HostRouter {
 public:
  virtual ~HostRouter() = default;
  virtual bool Handle(const HostRequest& req) = 0;
};

struct Routers {
  std::shared_ptr<HostRouter> sse;
  std::shared_ptr<HostRouter> trace;
  std::shared_ptr<HostRouter> dataplane;
};

// The block page of a blocked module request: content type and body.
struct BlockPage {
  std::string contentType;
  std::string body;
};
// Builds the 403 page from the verdict and the global challenge settings
// (cfg null: the built-in pages). Installed once by whoever links the block
// pages; without one a block is answered 403 with no body.
using BlockPageBuilder = std::function<BlockPage(int64_t score, const std::vector<std::string>& categories,
                                                 std::string_view analyzeMethod, std::string_view matchDetail,
                                                 const engine::ChallengeConfig* cfg, std::string_view cwe,
                                                 std::string_view message)>;
void SetBlockPageBuilder(BlockPageBuilder b);

// The last bundle for /internal/config: {"bundle":...} with every secret in
// its rule-map documents (secret_key, aes_key, response_decrypt_aes,
// webhook_url, at any depth, keys in any case) and the password of each
// upstream URL replaced by kSecretMask; {"bundle":null} without one.
inline constexpr std::string_view kSecretMask = "********";
std::string configView(const bundle::Bundle* last);
// An upstream URL with the password of its user-info masked.
std::string maskURLPassword(std::string_view url);

struct HandlerParams {
  Routers routers;
  std::shared_ptr<runtime::ExecutorHolder> exec;  // null without a local executor
  std::shared_ptr<UpstreamPool> pool;             // null without a pool
  std::string mode;
  bool failOpen = false;
  // Where analyses run; null: AnalysisWorkers().
  std::shared_ptr<runtime::WorkerPool> workers;
};

httpserver::Handler agentHandler(HandlerParams p);

// The process's analysis workers (one per available processor), shared by
// every agent API server; never destroyed.
const std::shared_ptr<runtime::WorkerPool>& AnalysisWorkers();

// Settings of the agent API server: "quarn-agent", no default Content-Type,
// multipart not pre-checked, memory saving on, read 30 s, no write timeout,
// idle 120 s, bodies up to 10 MiB. A body over that limit is never read: on
// /v1/analyze a POST gets 413 {"error":"payload too large"}, on
// /v1/analyze-nginx 204 with fail-open, else 413 with no body; /healthz,
// /internal/config and the method check answer as usual; any other path
// gets the server's plain 413.
httpserver::Settings agentServerSettings(bool failOpen);

}  // namespace quarn::agent::api
