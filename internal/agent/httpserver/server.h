// An HTTP/1.x server over a listening socket handed in by the caller (TCP or
// unix). It reads one request at a time per connection, hands the fully read
// request to the handler and writes the answer the handler gives back through
// its exchange, from any thread, either whole or streamed in chunks. The next
// request of a connection is read only after the previous answer is written,
// so pipelined requests are answered in order and a slow handler holds back
// only its own connection.
//
// Threads: connections run on the loops of an IOPool (io_pool.h), each on
// one loop for its whole life. The handler is called on that loop's thread
// and must not block there: it hands long work elsewhere and completes the
// exchange later from any thread (called on the connection's own loop, an
// exchange acts at once; from elsewhere it posts to that loop). Every
// public method of Server and Exchange is safe to call from any thread, except
// that Serve, Shutdown and the destructor block and so must not be called on
// an I/O thread (from a handler or a write callback).
//
// Limits: every wait has a deadline (the read, write and idle timeouts) and
// every buffer a cap (the header-block and body limits). What the server
// answers on its own, always closing the connection afterwards:
//   400 malformed request line or header, Content-Length together with
//       Transfer-Encoding, more than one Content-Length, a Transfer-Encoding
//       whose last coding is not chunked, no Host in HTTP/1.1 or more than
//       one Host, a target in none of the four request-target forms, a bad
//       chunked body (a chunk line ended by a bare LF included), a multipart
//       body whose framing is broken (when pre-checked);
//   413 body over the limit (not read when Content-Length announces it),
//       unless the settings' overLimitAnswer gives an answer of its own;
//   431 header block over the limit;
//   501 a Transfer-Encoding with any coding besides one chunked;
//   503 a body that does not fit in the body budget (not read);
//   500 a handler that drops its exchange without answering, or throws.
// Each of these refusals but the 500 logs one line (refusal_log.h).
// A client that has not sent its whole request when the read timeout ends is
// disconnected without an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/httpserver/body_budget.h"
#include "internal/agent/httpserver/io_pool.h"
#include "internal/base/result.h"

namespace quarn::agent::httpserver {

namespace detail {
struct ServerCore;
}

using Duration = std::chrono::nanoseconds;

// "No deadline" for Shutdown: wait for requests in flight however long they take.
inline constexpr Duration kNoDeadline = Duration::max();

inline constexpr std::uint64_t kDefaultBodyLimit = 4u << 20;    // 4 MiB
inline constexpr std::uint32_t kDefaultHeaderLimit = 64u << 10;  // 64 KiB
inline constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

struct Header {
  std::string name;
  std::string value;
};
// Header fields in the order they were received (request) or are to be sent
// (answer); names as written.
using Headers = std::vector<Header>;

// The first value of the field `name` (ASCII case-insensitive), or nothing.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);

// One end of a connection.
struct Address {
  bool isTCP = false;  // false for a unix-socket connection
  std::string ip;      // TCP: the IP address as text, without port (IPv4-mapped IPv6 as IPv4); unix: empty
  std::uint16_t port = 0;
  std::string path;    // unix: the socket path when the kernel reports one
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent, e.g. "/a?b=1"
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;     // every field, in arrival order
  std::string body;    // the whole body, chunked encoding removed
  Address peer;        // the client's end
  Address local;       // the listener's end

  std::optional<std::string_view> header(std::string_view name) const { return FindHeader(headers, name); }
};

struct Response {
  int status = 200;
  // Content-Length and Transfer-Encoding are set by the server; only an
  // answer to HEAD without a body keeps the Content-Length given here.
  Headers headers;
  std::string body;
};

// Settings::overLimitAnswer: called on an I/O thread (it must not block)
// with the method, target, version, headers and addresses of a request whose
// body is over the limit; the body is empty and never read further. It
// returns the answer to send instead of the plain 413, or nothing for the
// plain 413. The connection closes after the answer either way (a
// `Connection: close` is added), so the unread body is never taken for the
// next request.
using OverLimitAnswer = std::function<std::optional<Response>(const Request& head)>;

// Settings::bodyHeadAnswer: called on an I/O thread (it must not block) with
// the head and addresses of a request that announces a body (a
// Content-Length above 0, or chunked), once its head is read and checked and
// before any of its body is read (before a 100 Continue too). An answer
// given is sent in place of reading the body, and the connection closes
// after it; nothing: the body is read as usual.
using BodyHeadAnswer = std::function<std::optional<Response>(const Request& head)>;

struct Settings {
  // Sent as `Server` on every answer that has no such header; empty: none.
  std::string name;
  // Deadline for a whole request (request line, headers and body), counted
  // from its first byte. 0: none.
  Duration readTimeout{0};
  // Deadline for writing a whole answer. A streamed answer has no deadline
  // for all of it: a write of it that makes no progress (the client takes
  // none of its bytes) for this long cuts the connection, so a client that
  // keeps reading is never cut however long the stream runs, and a stream
  // waiting for its producer is not the client's fault. 0: none.
  Duration writeTimeout{0};
  // How long a kept-alive connection may wait for the first byte of its next
  // request. 0: the read timeout (and none when that is 0 too).
  Duration idleTimeout{0};
  // Largest request body in bytes, after chunked decoding.
  std::uint64_t bodyLimit = kDefaultBodyLimit;
  // Largest header block (request line and header fields) in bytes.
  std::uint32_t headerLimit = kDefaultHeaderLimit;
  // Content-Type added to an answer (whole or streamed) that has none, unless
  // its status forbids a body (1xx, 204, 304); nullopt: none is added.
  std::optional<std::string> defaultContentType{std::string(kDefaultContentType)};
  // Check the framing of multipart/form-data bodies that carry a boundary
  // before the handler sees them (a broken one gets 400). The handler still
  // receives the body's raw bytes.
  bool preCheckMultipart = true;
  // Memory-saving mode: a connection releases its read buffer and parser
  // between requests instead of keeping them for the next one.
  bool reduceMemory = false;
  // The answer to a request whose body is over bodyLimit, chosen from the
  // request's head (see OverLimitAnswer above). Unset: the plain 413.
  OverLimitAnswer overLimitAnswer;
  // Answers a request from its head before its body is read (see above).
  BodyHeadAnswer bodyHeadAnswer;
  // The bytes of request bodies being read or held, shared with other
  // servers (body_budget.h); null: no budget beyond bodyLimit.
  std::shared_ptr<BodyBudget> bodyBudget;
};

// One request and its answer. Held by shared pointer; the handler may keep it
// and complete it from any thread. Exactly one of Respond and StartStream may
// be called, once; later calls are ignored. A HEAD request's answer carries
// its headers only.
class Exchange {
 public:
  virtual ~Exchange() = default;

  // The request; the handler may move its parts (e.g. the body) out.
  virtual Request& request() = 0;

  // Sends the whole answer. Content-Length is the body's length; the default
  // Content-Type and the `Server` name are added where the answer lacks them.
  virtual void Respond(Response response) = 0;

  // Streamed answer: sends status and headers at once, then the chunks given
  // to Write, in order, as they come (chunked encoding on HTTP/1.1; on
  // HTTP/1.0 the body runs to the connection's close). End finishes it.
  virtual void StartStream(int status, Headers headers) = 0;
  // As StartStream, for an answer with no end of its own (an event stream).
  // Shutdown does not wait for it: it ends the stream after the chunks
  // queued so far (the client sees the stream's proper end), and closes the
  // connection when that has not been written within a second. Writes after
  // that report false. (An exchange without a server behind it streams as
  // StartStream does.)
  virtual void StartEndlessStream(int status, Headers headers) { StartStream(status, std::move(headers)); }
  // As StartStream, for an answer whose body length is known up front (a
  // proxied answer that came with a Content-Length): the head carries that
  // Content-Length and the chunks go out as they are, without chunked
  // framing. The chunks given to Write must add up to `length`; an End
  // before that (the upstream failed mid-body) closes the connection after
  // what was written, so the client sees a short answer, never the next
  // one. A HEAD request's answer keeps the Content-Length and sends no body.
  virtual void StartSizedStream(int status, Headers headers, std::uint64_t length) {
    (void)length;
    StartStream(status, std::move(headers));
  }
  // Queues one chunk. `done`, when given, runs on an I/O thread with true once
  // the chunk is written to the socket (not merely queued: a producer that
  // waits for it holds a chunk or two per connection), or false when the client is gone (write failed,
  // write timeout, server cut) or the stream already ended; it never runs
  // inside Write itself. An empty chunk writes nothing.
  virtual void Write(std::string chunk, std::function<void(bool written)> done = {}) = 0;
  // Ends the streamed answer; the connection then reads its next request.
  virtual void End() = 0;
  // Ends a started stream without its proper end, for a source that failed
  // mid-answer (the upstream died): the chunks queued so far are written,
  // then the connection closes without the last chunk, so the client sees a
  // cut answer, never one that looks whole. (Until a server gives its own,
  // the same as End.)
  virtual void Abort() { End(); }

  // True once the connection cannot take more of this answer.
  virtual bool ClientGone() const = 0;
};

// Called once per request, on an I/O thread, with the fully read request.
// Dropping the exchange without answering answers 500; dropping a started
// stream ends it.
using Handler = std::function<void(std::shared_ptr<Exchange>)>;

// The error Serve returns when its listener was closed by Shutdown: a normal
// end, not a failure.
const base::Error& ListenerClosedError();
bool IsListenerClosed(const base::Error& err);

class Server {
 public:
  // pool: the I/O threads to run on; null: IOPool::Shared().
  Server(Settings settings, Handler handler, std::shared_ptr<IOPool> pool = nullptr);
  // Shuts down with a bound of 0 when that has not happened yet. On an I/O
  // thread (the last owner was a handler) that runs on a thread of its own,
  // since waiting there could wait for the very loop doing the waiting.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listening socket `listenFd` (TCP or unix stream socket,
  // already listening) until Shutdown closes it; blocks the calling thread.
  // The server works on a duplicate of the descriptor: the caller keeps its
  // own and closes it when it likes (that does not stop serving). Shutdown
  // closes the duplicate only, never the socket under another descriptor
  // (the caller's, or the next process's during a graceful upgrade): new
  // clients are refused once the caller has closed its descriptor too. Returns ListenerClosedError() after Shutdown, another error when
  // the descriptor cannot be used or accepting fails for good. One server may
  // serve several listeners, each with its own Serve call. Serve after
  // Shutdown returns ListenerClosedError() at once.
  base::Error Serve(int listenFd);
  // The same without blocking: `done` runs (on an I/O thread or, for an
  // immediate failure, inside this call) with what Serve would return.
  void ServeAsync(int listenFd, std::function<void(base::Error)> done);

  // Closes every listener (the server's descriptors) at once and idle
  // connections with them; lets
  // the requests in flight (being read, handled or answered) finish until
  // `bound` has passed, closing each connection after its answer; then cuts
  // the rest. kNoDeadline waits without a bound. Blocks until every
  // connection is closed. Returns an error ("shutdown: connections cut after
  // <bound>") when some were cut, nothing when all finished. Calling it again
  // waits the same way with the new bound.
  base::Error Shutdown(Duration bound);

  // Open connections (for tests and metrics).
  std::size_t Connections() const;

  const Settings& settings() const;

 private:
  // The same server under a new owner (the destructor's hand-over).
  Server(std::shared_ptr<IOPool> pool, std::shared_ptr<detail::ServerCore> core)
      : pool_(std::move(pool)), core_(std::move(core)) {}

  std::shared_ptr<IOPool> pool_;
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace quarn::agent::httpserver
