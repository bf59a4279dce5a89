// The inline proxy: the agent's reverse proxy. It holds the global executor,
// the per-application executors, the host route table of the static listener
// and the per-route listeners, and runs the request pipeline for every
// request those listeners receive.
//
// Threads: handlers run on the HTTP server's I/O threads and never block
// there; the analysis runs on the process-wide analysis worker pool and
// forwarding on the route clients' I/O threads. A request in flight holds its
// route, executor and exchange, never the proxy. Executors, routes and the route table are
// immutable snapshots read without locks: a request keeps what it loaded at
// its start. perRoutes is changed only under routeMu (bundle intake).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/gate/challengegate/gate.h"
#include "internal/agent/gate/reputation/goodbot.h"
#include "internal/agent/gate/reputation/iprep.h"
#include "internal/agent/httpserver/server.h"
#include "internal/agent/proxy/request_parts.h"
#include "internal/agent/proxy/route.h"
#include "internal/agent/runtime/error_queue.h"
#include "internal/agent/runtime/executor_holder.h"
#include "internal/agent/runtime/inline_proxy.h"
#include "internal/agent/runtime/listener.h"
#include "internal/agent/runtime/snapshot_holder.h"
#include "internal/agent/runtime/worker_pool.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::agent::proxy {

inline constexpr std::string_view kVerifyPath = "/_quarn/challenge/verify";

// Where the request gate's data comes from: the published reputation and
// crawler lists, the CAPTCHA services' siteverify endpoints. Tests point
// them at loopback.
struct GateOptions {
  gate::reputation::IPRepSettings ipRep;  // its file paths come from newInlineProxy's arguments
  gate::reputation::GoodBotSettings goodBots;
  gate::challengegate::SiteverifySettings siteverify;
};

// Settings that tests shorten; production uses the defaults.
struct ProxyOptions {
  GateOptions gate;
  std::chrono::milliseconds forwardDeadline{30000};  // the whole upstream exchange
  httpserver::Duration perRouteReadTimeout = std::chrono::seconds(60);
  httpserver::Duration perRouteWriteTimeout = std::chrono::seconds(60);
  // Not given by the per-route table: the HTTP server's default of 60 s.
  httpserver::Duration perRouteIdleTimeout = std::chrono::seconds(60);
  RouteClientOverrides clients;  // tests: extra trusted CA
  // The budget for request bodies read or held by the listeners; null: the
  // process's (processBodyBudget). Tests give a small one.
  std::shared_ptr<httpserver::BodyBudget> bodyBudget;
  // Tests: sees each analysed request just before the analysis runs.
  std::function<void(const domain::IncomingRequest&)> observeAnalysis;
};

struct perRouteProxy {
  std::string addr;
  runtime::SnapshotHolder<appRoute> route;
  runtime::Listener ln;
  std::unique_ptr<httpserver::Server> server;

  // Stops accepting (the listening socket closes first, so the port is free
  // at once), lets requests in flight finish until bound and cuts the rest.
  void Shutdown(httpserver::Duration bound = httpserver::kNoDeadline);
};

using ExecutorMap = std::map<std::string, std::shared_ptr<const runtime::localExecutor>, std::less<>>;

class inlineProxy : public std::enable_shared_from_this<inlineProxy> {
 public:
  // Use newInlineProxy.
  inlineProxy(std::shared_ptr<runtime::ExecutorHolder> exec, TrustedProxies trusted, ProxyOptions options);
  ~inlineProxy();

  // The global executor (replaced by bundle intake).
  std::shared_ptr<runtime::ExecutorHolder> exec;
  // Executors of applications with their own rules, replaced as a whole.
  runtime::SnapshotHolder<ExecutorMap> perAppExec;
  // The host route table of the static listener.
  runtime::SnapshotHolder<appTable> routes;

  // The request gate: made by newInlineProxy, tied to the run context.
  std::shared_ptr<gate::reputation::ipRepChecker> ipRep;
  std::shared_ptr<gate::reputation::goodBotIPChecker> goodBotIPs;
  std::shared_ptr<const gate::challengegate::ChallengeGate> challengeGate;

  std::mutex routeMu;  // guards perRoutes
  std::map<std::string, std::shared_ptr<perRouteProxy>> perRoutes;

  // The static listener's handler.
  void Handle(std::shared_ptr<httpserver::Exchange> ex);
  // The pipeline for one request on a known route.
  void handleRouteRequest(std::shared_ptr<httpserver::Exchange> ex, std::shared_ptr<const appRoute> route);
  // The handler of one per-route listener.
  httpserver::Handler makeRouteHandler(std::shared_ptr<perRouteProxy> p);

  // Opens a per-route listener on addr (listenTCP) serving route, stores it
  // in perRoutes and starts serving. Caller holds routeMu.
  base::Error openPerRouteListener(const std::string& addr, std::shared_ptr<const appRoute> route);

  // The answer to a request whose declared body is over the application's
  // body limit (block mode), given from its head before the body is read:
  // the analysis's own body-limit block page, with its decision record.
  // Nothing otherwise. Does not block.
  std::optional<httpserver::Response> answerFromHead(const httpserver::Request& head,
                                                     const std::shared_ptr<const appRoute>& route) const;

  const ProxyOptions& options() const { return options_; }
  const TrustedProxies& trusted() const { return trusted_; }

  // Shuts down every per-route listener (the run context ended), and waits
  // for the dropped ones still draining (each within its own bound).
  void shutdownPerRoutes(httpserver::Duration bound = httpserver::kNoDeadline);

  // Lets the requests in flight of listeners already taken out of perRoutes
  // (their sockets closed) finish within bound, each on a task of its own,
  // then cuts the rest; returns at once.
  void drainInBackground(std::vector<std::shared_ptr<perRouteProxy>> dropped, httpserver::Duration bound);
  // Dropped listeners whose drain has not ended.
  int drainsInFlight() const;

 private:
  std::string clientIPOf(const httpserver::Request& req) const;
  httpserver::Settings perRouteSettings(const std::shared_ptr<perRouteProxy>& p);
  std::shared_ptr<const runtime::localExecutor> executorFor(const appRoute& route) const;

  TrustedProxies trusted_;
  ProxyOptions options_;

  // Drains started by drainInBackground; shared with their tasks, which may
  // outlive the proxy's last other owner.
  struct drainCount {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<drainCount> drains_ = std::make_shared<drainCount>();
};

// Creates the proxy with the global executor: trusted proxies read once from
// QUARN_TRUSTED_PROXIES, the static route (app "static", host "*", mode
// "block") when staticUpstream is not blank (its error ends this call).
base::Result<std::shared_ptr<inlineProxy>> newInlineProxy(const base::Context& ctx, std::string_view staticUpstream,
                                                          std::shared_ptr<runtime::ExecutorHolder> exec,
                                                          const std::string& level1Path,
                                                          const std::string& level2Path, ProxyOptions options = {});

// Serves the static listener until it is closed: logs "agent inline proxy
// listening on http://%s → %s", offers a serve failure (not a closed
// listener) to errors without waiting.
void serveInlineProxy(httpserver::Server& server, int listenFd, const std::string& listenAddr,
                      const std::string& staticUpstream, std::shared_ptr<runtime::ErrorQueue> errors,
                      std::function<void()> finished = {});

// The starter Run calls (runtime::SetInlineProxyStarter): creates the proxy
// and, with a listen address, the static listener and its tasks.
// options: tests only (Run's starter uses the defaults).
base::Error startInlineProxy(const runtime::InlineProxyParams& params, ProxyOptions options = {});
// Installs startInlineProxy as Run's inline-proxy starter (once, before Run).
void InstallInlineProxyStarter();

// The process's way out, after Run returned: closes the per-route listeners
// of the proxy that startInlineProxy made last (a new copy of the process
// keeps its own duplicates of the sockets) and waits until their requests in
// flight are answered, at most `bound`, then cuts the rest. Also waits, up to
// the same deadline, for the proxy's own shutdown task when that took the
// listeners first. Returns at once when no proxy was started.
void DrainPerRouteListeners(std::chrono::nanoseconds bound);
// Waits, with no bound of its own, until the proxy's shutdown that began when
// Run's context ended has let every per-route request in flight finish, or
// until `until` ends; true when the requests finished. True at once when no
// proxy was started. DrainPerRouteListeners then bounds what is left.
bool WaitPerRouteRequests(const base::Context& until);

// The settings of the two kinds of listener.
httpserver::Settings staticListenerSettings();
httpserver::Settings perRouteListenerSettings(const ProxyOptions& options);

// The process's budget for request bodies, shared by every listener:
// BodyBudget::DefaultLimit (an eighth of the machine's memory).
std::shared_ptr<httpserver::BodyBudget> processBodyBudget();

}  // namespace quarn::agent::proxy
