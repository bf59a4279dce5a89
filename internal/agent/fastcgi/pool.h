// FCGIPool: a FastCGI client with a bounded pool of keep-alive connections to
// one server, over a unix socket or TCP. One pool per route.
//
// Limits: at most maxConns connections are open at once, dialling ones
// included; a request waits at most 5 s for a connection or a slot, then fails
// with "fcgi pool exhausted (max %d conns)". Dialling has 5 s, writing the
// request and reading the answer 30 s each. The script's output is held in
// memory up to 64 MiB; a larger answer fails the request. Idle connections are
// reused oldest first when they were put back at most 60 s ago; a connection
// the server closed while idle is noticed before reuse and replaced.
//
// Threads: DoAsync may be called from any thread and never blocks; the whole
// exchange runs on the pool's own I/O threads (never the caller's, never the
// analysis workers), and `done` runs there. Do blocks the calling thread and
// must not be called on those I/O threads. A pool may be destroyed with
// requests in flight: they keep its state alive until they finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/fastcgi/protocol.h"
#include "internal/agent/httpserver/server.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/domain/types.h"

namespace quarn::agent::fastcgi {

// The pool's waits; tests shorten them.
struct PoolTimings {
  std::chrono::milliseconds dial{5000};
  std::chrono::milliseconds slotWait{5000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds idleLifetime{60000};
  // How long a request on a new connection may wait for its first byte
  // before the connection counts as queued at the server (see the pool).
  std::chrono::milliseconds queued{1000};
  size_t maxResponse = kMaxResponseBytes;
};

struct FCGIRequest {
  std::string method;
  std::string uri;
  std::string host;
  std::string clientIP;
  domain::HeaderMap headers;
  std::string body;
};

class FCGIPool {
 public:
  struct Impl;
  explicit FCGIPool(std::shared_ptr<Impl> impl);
  ~FCGIPool();
  FCGIPool(const FCGIPool&) = delete;
  FCGIPool& operator=(const FCGIPool&) = delete;

  const std::string& network() const;  // "unix" or "tcp"
  const std::string& addr() const;     // socket path, or host:port
  const std::string& DocRoot() const;  // empty when none
  const std::string& Index() const;
  int maxConns() const;

  using Done = std::function<void(base::Result<FCGIResponse>)>;
  // Sends the request and collects the answer; `done` gets it or the error
  // (the route answers 502 for every error).
  void DoAsync(FCGIRequest req, Done done);

  // Blocking form of DoAsync.
  base::Result<FCGIResponse> Do(std::string_view method, std::string_view uri, std::string_view host,
                                std::string_view clientIP, const domain::HeaderMap& headers, std::string body);
  // Do with the request's method ("GET" when none), target ("/" when empty),
  // Host, every header and the body.
  base::Result<FCGIResponse> DoHTTP(const httpserver::Request& req, std::string_view clientIP);

  // Closes every idle connection. The pool is not used afterwards.
  void Close();

  // Tests and diagnostics.
  void SetClockForTest(std::shared_ptr<base::Clock> clock);
  void SetTimingsForTest(const PoolTimings& timings);
  int OpenConnections() const;  // idle, busy and dialling
  int IdleConnections() const;
  int64_t Dials() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// "fcgi:unix:/path[?root=..&index=..]" or "fcgi://host[:port][?root=..&index=..]"
// (port 9000 when none). docRoot and index, when not empty, win over the
// query; the index defaults to "index.php"; a limit of 0 or below is 256.
// Errors: "not a FastCGI upstream: %q", "fcgi unix: empty socket path",
// "fcgi upstream parse: %w", "fcgi upstream: missing host".
base::Result<std::shared_ptr<FCGIPool>> ParseFCGIUpstream(std::string_view upstream, std::string_view docRoot,
                                                          std::string_view index, int64_t connLimit);

}  // namespace quarn::agent::fastcgi
