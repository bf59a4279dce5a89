// The HTTP/1.1 client of one route: a pool of keep-alive connections to one
// upstream (TCP, TLS or a unix socket), shared by every request of the route.
//
// Limits: at most `maxConns` connections (idle and busy); a request waits at
// most `connWait` for one to come free, then fails. Idle connections live at
// most `idleLifetime`. Each write and each read of an answer must progress
// within the write/read timeout, and the whole exchange ends at the caller's
// deadline. Do buffers an answer whole, up to `maxBody` bytes of body; a
// larger answer (declared or while reading) fails the request. DoStreamed
// hands the answer over as it arrives instead, with no cap on its size (see
// there). A pooled connection
// that the upstream closed while it was idle is retried once on a new
// connection when the method is idempotent and no byte of an answer came.
// Interim 1xx answers are skipped.
//
// Limits hold over the whole client, though its connections live on the
// event loops of the shared I/O pool: each loop keeps its own idle
// connections, and a request uses those of the loop it runs on.
//
// Thread-safe: Do may be called from any thread. On an I/O thread of the
// shared pool the exchange runs on that thread's loop and so does the
// completion; from any other thread, on one loop kept for that thread.
// Destroying the last reference closes the idle connections; requests in
// flight keep the client alive until they finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace quarn::agent::proxy {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RouteClientSettings {
  std::string host;        // TCP: host name or address to dial (no brackets)
  std::string port;        // TCP: port to dial
  std::string unixSocket;  // when set, every connection dials this path instead
  bool tls = false;        // TLS with the system roots, SNI and host-name check
  std::string userAgent = "quarn-inline-proxy";  // sent when a request has none
  int maxConns = 512;
  std::chrono::milliseconds connWait{5000};
  size_t readBuf = 16384;
  size_t writeBuf = 16384;
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
  std::chrono::milliseconds idleLifetime{90000};
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBody = size_t{64} << 20;
  // Tests only: a PEM file of extra trusted roots (beside the system's).
  std::string extraCAFile;
};

struct ClientRequest {
  std::string method;
  std::string target;  // origin form: path and query
  HeaderList headers;  // sent as given, in order (Host included); framing is set by the client
  std::string body;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;  // as received, framing headers included
  std::string body;
};

// The head of an answer read by DoStreamed.
struct ClientHead {
  int status = 0;
  std::string reason;
  HeaderList headers;                     // as received, framing headers included
  std::optional<uint64_t> contentLength;  // the declared body length; none: chunked or up to the close
  bool bodyless = false;                  // nothing follows the head (HEAD, 204, 304, a length of 0)
};

// What DoStreamed calls, in order, all on the client's I/O thread: onHead at
// most once, onChunk for each piece of the body, onEnd exactly once, last.
struct StreamedAnswer {
  std::function<void(ClientHead)> onHead;
  // The client reads on only after `next(true)`; `next(false)` (or dropping
  // every copy of `next` uncalled) stops the answer: the connection closes
  // and onEnd follows with an error.
  using Next = std::function<void(bool readOn)>;
  // A piece of the body, chunked coding removed, at most readBuf bytes;
  // never empty.
  std::function<void(std::string piece, Next next)> onChunk;
  // Ok: the answer ended where its framing said. An error before onHead: no
  // answer came (what Do would have failed with); after it: the body is cut.
  std::function<void(base::Error)> onEnd;
};

class RouteClient {
 public:
  virtual ~RouteClient() = default;

  // Sends req and reads the answer. `done` gets the answer or an error.
  using Done = std::function<void(base::Result<ClientResponse>)>;
  virtual void Do(ClientRequest req, std::chrono::steady_clock::time_point deadline, Done done) = 0;

  // Sends req and hands the answer over as it arrives. `headDeadline` bounds
  // everything up to the head (waiting for a connection, dialling, writing
  // the request, the head itself); after the head there is no overall
  // deadline, so a long download that keeps coming is never cut, but each
  // read of the body must progress within the read timeout. While the
  // consumer holds a piece, nothing is read: one exchange holds at most
  // about two read buffers however large or slow the answer. The connection
  // goes back to the pool only after an answer that ended cleanly.
  virtual void DoStreamed(ClientRequest req, std::chrono::steady_clock::time_point headDeadline,
                          StreamedAnswer answer) = 0;

  // Connections currently open (idle and busy); for tests and diagnostics.
  virtual int OpenConnections() const = 0;
  // Connections ever dialled; for tests of reuse.
  virtual int64_t Dials() const = 0;
};

// Fails only when the TLS context cannot be set up (roots, CA file).
base::Result<std::shared_ptr<RouteClient>> NewRouteClient(RouteClientSettings settings);

// Blocking form of Do for callers off the I/O threads (tests, tools).
base::Result<ClientResponse> DoSync(RouteClient& c, ClientRequest req, std::chrono::steady_clock::time_point deadline);

}  // namespace quarn::agent::proxy
