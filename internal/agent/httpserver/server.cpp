// The connection state machine, the accept loops and shutdown. Every
// connection lives on one loop of the pool for its whole life, and a loop
// has one thread: nothing of a connection is touched from two threads at
// once. An exchange acts directly when called on its connection's loop and
// posts onto that loop from any other thread; the one exception is a whole
// answer from another thread, written straight to the socket when it can be
// (respondDirect), under a lock that only the close of the socket shares.
#include "internal/agent/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <span>
#include <charconv>
#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <utility>

#include "internal/agent/httpserver/asio_access.h"
#include "internal/agent/httpserver/parser_internal.h"
#include "internal/agent/httpserver/refusal_log.h"
#include "internal/base/duration.h"
#include "internal/base/text.h"

namespace quarn::agent::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Protocol = asio::generic::stream_protocol;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<Protocol, Executor>;
using Acceptor = asio::basic_socket_acceptor<Protocol, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
using beast::error_code;
using Clock = std::chrono::steady_clock;

const base::Error& ListenerClosedError() {
  // Never destroyed, like the shared I/O pool: an accept handler that ends
  // while the process exits still reads it.
  static const auto* err = new base::Error("http: listener closed");
  return *err;
}

bool IsListenerClosed(const base::Error& err) { return !err.ok() && err == ListenerClosedError(); }

namespace {

// How long a connection that is being closed keeps reading (and dropping)
// what the client still sends, so that the answer reaches the client before
// the close: closing with unread data makes the kernel send a reset, which
// can destroy the answer in flight. Bounded in time and bytes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4u << 20;

// How long Shutdown keeps a kept-alive connection open for the next request
// of a client that has not been told the connection closes (half the
// shutdown's bound when that is shorter). A client sending back to back has
// its next request on the way when the shutdown comes; it is answered, with
// `Connection: close`, instead of meeting a closed connection. Closing idle
// connections at once loses such requests; keeping them for the whole drain
// delays the end for clients that send nothing.
constexpr auto kShutdownIdleGrace = std::chrono::seconds(1);

// How long Shutdown lets an endless stream write its queued chunks and its
// end before it closes the connection.
constexpr auto kEndlessStreamGrace = std::chrono::seconds(1);

// Read buffer room for a header block and for a larger body.
constexpr std::size_t kHeaderReadSize = 8u << 10;
constexpr std::size_t kBodyReadSize = 64u << 10;
// Bodies up to this announced length are read in place as far as they have
// arrived (see readBody).
constexpr std::uint64_t kInPlaceBodyLimit = 1u << 20;
// A chunked body reserves this much of the body budget ahead of what has
// arrived.
constexpr std::uint64_t kChunkedReserveStep = 64u << 10;

// Room of the answer-head buffer a connection keeps between answers in
// memory-saving mode.
constexpr std::size_t kKeptHeadRoom = 1024;

// Timeouts this long mean "none" (and keep the clock arithmetic in range).
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

bool active(Duration d) { return d > Duration::zero() && d < kForever; }

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!isTokenChar(c)) return false;
  return true;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (beast::iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view reasonOf(int status) {
  auto s = http::int_to_status(static_cast<unsigned>(status));
  if (s == http::status::unknown) return {};
  auto r = http::obsolete_reason(s);
  return {r.data(), r.size()};
}

void appendNumber(std::string& out, std::uint64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

struct HeadOptions {
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  bool close = false;
  bool keepAlive10 = false;  // answer to an HTTP/1.0 request that asked to be kept alive
};

// The status line and header block of an answer, into `out` (cleared first;
// its room is kept, so a connection's head buffer is reused from answer to
// answer). Fields with a name that is not a token are dropped; CR, LF and
// NUL in values become spaces, so a handler's value can never start a field
// or an answer of its own.
void buildHead(std::string& out, int status, const Headers& headers, const Settings& s, const HeadOptions& o) {
  out.clear();
  out.reserve(256);
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += reasonOf(status);
  out += "\r\n";
  bool haveServer = false, haveType = false;
  for (const auto& h : headers) {
    if (!validName(h.name)) continue;
    if (beast::iequals(h.name, "Content-Length") || beast::iequals(h.name, "Transfer-Encoding")) continue;
    if (o.close && beast::iequals(h.name, "Connection")) continue;
    haveServer = haveServer || beast::iequals(h.name, "Server");
    haveType = haveType || beast::iequals(h.name, "Content-Type");
    out += h.name;
    out += ": ";
    std::size_t from = out.size();
    out += h.value;
    for (std::size_t i = from; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    out += "\r\n";
  }
  if (!haveServer && !s.name.empty()) {
    out += "Server: ";
    out += s.name;
    out += "\r\n";
  }
  if (!haveType && s.defaultContentType && bodyAllowed(status)) {
    out += "Content-Type: ";
    out += *s.defaultContentType;
    out += "\r\n";
  }
  if (o.contentLength && bodyAllowed(status)) {
    out += "Content-Length: ";
    appendNumber(out, *o.contentLength);
    out += "\r\n";
  }
  if (o.chunked) out += "Transfer-Encoding: chunked\r\n";
  if (o.close)
    out += "Connection: close\r\n";
  else if (o.keepAlive10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

Address addressOf(int fd, bool peer) {
  Address a;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return a;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    a.isTCP = true;
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    a.ip = text;
    a.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a.isTCP = true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    a.ip = text;
    a.port = ntohs(in6->sin6_port);
  } else if (ss.ss_family == AF_UNIX) {
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (n > 0 && un->sun_path[0] != '\0') a.path.assign(un->sun_path, strnlen(un->sun_path, n));
  }
  return a;
}

class Connection;

}  // namespace

struct detail::ServerCore : std::enable_shared_from_this<detail::ServerCore> {
  struct ListenerEntry {
    explicit ListenerEntry(Executor ex) : acceptor(ex), backoff(ex) {}
    Acceptor acceptor;
    Timer backoff;
    Duration delay{0};
    bool finished = false;
    std::function<void(base::Error)> done;
  };

  Settings settings;
  Handler handler;
  IOPool* pool = nullptr;  // the Server object keeps the pool alive

  std::atomic<bool> stopping{false};
  // The grace of the current shutdown (see kShutdownIdleGrace), set before
  // stopping.
  std::atomic<std::int64_t> idleGraceNanos{0};
  mutable std::mutex mu;
  std::condition_variable cv;
  bool shutDown = false;  // Shutdown has run at least once
  std::uint64_t nextID = 0;
  int pendingAccepts = 0;  // accepts issued whose handler has not finished
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> conns;
  std::vector<std::shared_ptr<ListenerEntry>> listeners;

  void serve(int fd, std::function<void(base::Error)> done);
  void accept(const std::shared_ptr<ListenerEntry>& e);
  void finishListener(const std::shared_ptr<ListenerEntry>& e, base::Error err);
  void startConnection(Socket s);
  void removeConnection(std::uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    cv.notify_all();
  }
  std::vector<std::shared_ptr<Connection>> liveConnections();
};

namespace {

// What a streamed answer's framing is.
enum class StreamKind { kChunked, kEndless, kSized };

// One accepted connection: owns its socket, buffer, parser and timer, and
// lives on the loop its socket was made on. The completion handlers it
// posts keep it alive, and so does the exchange of its current request.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<detail::ServerCore> core, Socket s, std::uint64_t id)
      : core_(std::move(core)),
        sock_(std::move(s)),
        timer_(sock_.get_executor()),
        loop_(static_cast<asio::io_context&>(sock_.get_executor().context())),
        id_(id) {}

  // Runs f(*this) on the connection's loop: at once when called there,
  // else posted to it (holding the connection until it has run).
  template <class F>
  void exec(F&& f) {
    if (CurrentLoop() == &loop_) return f(*this);
    asio::post(loop_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  }
  // Runs `done` on the loop later, never inside the caller.
  void later(std::function<void(bool)> done, bool ok) {
    if (done) asio::post(loop_, [d = std::move(done), ok] { d(ok); });
  }

  void start() {
    if (closed()) return;  // shut down before it started
    peer_ = addressOf(sock_.native_handle(), true);
    local_ = addressOf(sock_.native_handle(), false);
    if (peer_.isTCP) {
      int one = 1;
      ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Reads are first tried in place (beginRequest, readBody); only one that would
    // block becomes an asynchronous one.
    error_code ignored;
    sock_.non_blocking(true, ignored);
    // The first request's read timeout runs from the accept, its wait for
    // the first byte included.
    if (active(s().readTimeout)) {
      arm(s().readTimeout);
      readTimerFromAccept_ = true;
    }
    readNext();
  }

  // Shutdown: idle connections close now, the others after their answer. A
  // connection whose next request has already arrived is not idle: closing
  // it would reset a request the client has sent (a graceful hand-over
  // would lose it), so that request is read and answered first.
  void onShutdown() {
    closeAfter_ = true;
    // A direct answer written without a note waits here: with closeAfter_
    // set it ends in the graceful close.
    if (phase_ == Phase::Handling) takeDirectAnswer();
    if (phase_ == Phase::Idle && !keepForRequest()) awaitLastRequest();
    if (phase_ == Phase::Streaming && kind_ == StreamKind::kEndless) endOnShutdown();
  }
  void cut() { closeNow(); }

  // Exchange operations, on the loop. `seq` tells a current exchange from a
  // stale one.
  void respond(std::uint64_t seq, Response r);
  bool respondDirect(std::uint64_t seq, Response& r);
  void answerHead(Response& r, std::string& head, bool& close, bool& sendBody) const;
  bool onLoop() const { return CurrentLoop() == &loop_; }
  void startStream(std::uint64_t seq, int status, Headers headers, StreamKind kind, std::uint64_t length);
  void write(std::uint64_t seq, std::string chunk, std::function<void(bool)> done);
  void end(std::uint64_t seq, bool abort);

  // Whether the request `seq` lost its connection (any thread).
  bool gone(std::uint64_t seq) const { return seq >= goneFrom_.load(std::memory_order_acquire); }

 private:
  enum class Phase { Idle, Reading, Handling, Writing, Streaming, Closing, Closed };

  struct Chunk {
    std::string prefix;  // chunk-size line, or the head
    std::string data;
    bool suffix = false;  // CRLF after the data
    std::function<void(bool)> done;
    std::size_t size() const { return prefix.size() + data.size() + (suffix ? 2 : 0); }
  };

  const Settings& s() const { return core_->settings; }

  // The connection's one deadline (read, idle, write or linger). Moving it is
  // a store: the timer is restarted only when the new deadline comes before
  // the pending wait ends; a wait that ends early starts the next one for
  // what remains, and one that ends without a deadline lapses. A kept-alive
  // connection thus costs a timer operation per read timeout, not several
  // per request, and a stream's write deadline moves with each write
  // without touching the timer.
  void arm(Duration d, Clock::time_point from = Clock::now()) {
    if (!active(d)) {
      deadline_ = Clock::time_point::max();
      return;
    }
    deadline_ = from + std::chrono::duration_cast<Clock::duration>(d);
    if (!timerPending_ || deadline_ < timerAt_) startTimer();
  }
  void disarm() { deadline_ = Clock::time_point::max(); }
  void startTimer() {
    timerAt_ = deadline_;
    timerPending_ = true;
    {
      std::lock_guard lk(directMu_);
      timerEnd_ = timerAt_;
    }
    ++timerGen_;
    timer_.expires_at(timerAt_);  // a wait pending before ends as stale
    timer_.async_wait([self = shared_from_this(), gen = timerGen_](error_code ec) {
      if (gen != self->timerGen_) return;
      self->timerPending_ = false;
      {
        std::lock_guard lk(self->directMu_);
        self->timerEnd_ = Clock::time_point::max();
      }
      if (ec || self->closed()) return;
      // The idle deadline of a direct answer written without a note starts here.
      if (self->phase_ == Phase::Handling) return self->takeDirectAnswer();
      if (self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline_) return self->closeNow();
      self->startTimer();
    });
  }
  // On close: the pending wait holds the connection, so it goes now.
  void stopTimer() {
    deadline_ = Clock::time_point::max();
    timerPending_ = false;
    ++timerGen_;
    timer_.cancel();
  }

  // How long a kept-alive connection waits for its next request.
  Duration idleTimeout() const { return active(s().idleTimeout) ? s().idleTimeout : s().readTimeout; }

  // Waits for the next request (its first byte) unless bytes of it are here;
  // the idle timeout runs from `answered`, when the last answer was written.
  void readNext(Clock::time_point answered = Clock::now()) {
    phase_ = Phase::Idle;
    // A connection accepted just before the shutdown still gets the request
    // it has already sent.
    if ((closeAfter_ || core_->stopping.load()) && !(firstRequest_ && keepForRequest())) return awaitLastRequest();
    if (buf_.size() > 0) return beginRequest();
    if (std::exchange(becameReadable_, false) && requestWaiting()) return beginRequest();
    if (!readTimerFromAccept_) arm(idleTimeout(), answered);
    waitReadable();
  }

  // The wait for the client's next bytes. It is already pending while a
  // request is handled and answered: the next request of a kept-alive
  // client then starts as soon as the answer is written, without another
  // wait. It is a read into the empty read buffer, which Asio tries at
  // once: while the client has sent nothing yet that costs one read that
  // finds nothing (EAGAIN) per request, where a bare wait re-arms the
  // descriptor (epoll_ctl) every time instead. In memory-saving mode,
  // where the buffer is released between requests, it is a bare wait.
  void waitReadable() {
    if (waitPending_) return;
    waitPending_ = true;
    // A connection that has no read buffer yet (it has sent nothing) waits
    // bare: a read would need the buffer, and an idle connection would hold it.
    if (!s().reduceMemory && buf_.size() == 0 && buf_.capacity() >= kHeaderReadSize) {
      readPending_ = true;
      sock_.async_read_some(buf_.prepare(kHeaderReadSize), [self = shared_from_this()](error_code ec, std::size_t n) {
        self->waitPending_ = self->readPending_ = false;
        self->buf_.commit(n);
        self->readableNoted();
        if (self->closed()) return;
        // An end or error while an answer is on its way waits for it; the
        // next read meets it again.
        if (self->phase_ == Phase::Idle) {
          if (ec && n == 0) return self->closeNow();
          return self->beginRequest();
        }
        self->becameReadable_ = true;
        if (self->phase_ == Phase::Handling) self->takeDirectAnswer();
      });
      return;
    }
    sock_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->waitPending_ = false;
      self->readableNoted();
      if (self->closed()) return;
      if (self->phase_ == Phase::Idle) {
        if (ec) return self->closeNow();
        return self->beginRequest();
      }
      self->becameReadable_ = true;
      if (self->phase_ == Phase::Handling) self->takeDirectAnswer();
    });
  }

  void readableNoted() {
    std::lock_guard lk(directMu_);
    wakeOnRead_ = false;
  }

  // On the loop, once respondDirect has written (part of) the current
  // request's answer: carries on with the rest of it, then the next
  // request. Called by respondDirect's note, the wait for the next request,
  // the timer and Shutdown, whichever comes first; the others find nothing
  // to take.
  void takeDirectAnswer() {
    if (closed() || phase_ != Phase::Handling) return;
    DirectAnswer d;
    {
      std::lock_guard lk(directMu_);
      if (direct_.seq != seq_ || seq_ == 0) return;
      d = std::move(direct_);
      direct_ = DirectAnswer{};
    }
    if (d.close) closeAfter_ = true;
    toldClose_ = d.close;
    if (d.complete) {
      phase_ = Phase::Writing;
      return finishAnswer(d.writtenAt);
    }
    outHead_ = std::move(d.head);
    outBody_ = std::move(d.body);
    writeAnswer(d.written);
  }

  // Shutdown, on a kept-alive connection whose client was not told that it
  // closes: a request already here or arriving within the grace is read and
  // answered (with `Connection: close`, then the connection closes); with
  // none, the connection closes when the grace ends.
  void awaitLastRequest() {
    phase_ = Phase::Idle;
    becameReadable_ = false;
    if (requestWaiting()) return beginRequest();
    const Duration grace{core_->idleGraceNanos.load()};
    if (grace <= Duration::zero()) return closeNow();
    if (deadline_ > Clock::now() + std::chrono::duration_cast<Clock::duration>(grace)) arm(grace);
    waitReadable();
  }

  bool requestWaiting() {
    if (buf_.size() > 0) return true;
    int n = 0;
    return ::ioctl(sock_.native_handle(), FIONREAD, &n) == 0 && n > 0;
  }
  // During a shutdown: a request that has arrived is answered, and so is the
  // first one of a new connection that is still on its way (within the read
  // timeout, which runs from the accept).
  bool keepForRequest() { return requestWaiting() || (firstRequest_ && active(s().readTimeout)); }

  void beginRequest() {
    // Bytes the pending read has not handed over yet: its completion begins
    // the request (two reads into the buffer at once would clash).
    if (readPending_) {
      phase_ = Phase::Idle;
      return;
    }
    phase_ = Phase::Reading;
    firstRequest_ = false;
    if (!readTimerFromAccept_) arm(s().readTimeout);
    readTimerFromAccept_ = false;
    parser_.emplace();
    detail::ConfigureParser(*parser_, s());
    // Beast reads as much as the buffer has room for: without room it reads
    // in 512-byte steps.
    buf_.reserve(kHeaderReadSize);
    error_code ec;
    http::read_header(sock_, buf_, *parser_, ec);
    if (ec != asio::error::would_block) return onHeader(ec);
    http::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->onHeader(ec);
    });
  }

  void onHeader(error_code ec) {
    if (closed()) return;
    if (ec) return failRead(ec);
    if (auto check = detail::CheckHeader(*parser_); check.status != 0) return answerError(check.status, check.reason);
    if (parser_->is_done()) return onBody({});
    // A body is announced: the settings may answer from the head, and the
    // body must fit in the budget, before any of it is read.
    if (s().bodyHeadAnswer) {
      Request head;
      detail::TakeHead(*parser_, head);
      head.peer = peer_;
      head.local = local_;
      std::optional<Response> early;
      try {
        early = s().bodyHeadAnswer(head);
      } catch (...) {
        early.reset();
      }
      if (early) return answerAndClose(std::move(*early), head.method == "HEAD");
    }
    if (s().bodyBudget) {
      reservation_ = s().bodyBudget->Open();
      auto length = parser_->content_length();
      if (!reservation_.GrowTo(length ? *length : kChunkedReserveStep))
        return answerError(503, "request body budget exhausted");
    }
    auto expect = parser_->message().header("Expect");
    if (parser_->version() >= 11 && expect && base::EqualFoldASCII(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->closed()) return;
                          if (ec) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    auto length = parser_->content_length();
    if (parser_->chunked() || (length && *length > kHeaderReadSize)) buf_.reserve(kBodyReadSize);
    if (parser_->chunked()) return readChunked();
    // A body of known, moderate length is read in place as far as it has
    // arrived; a large or chunked one is read asynchronously throughout, so
    // one fast sender cannot hold an I/O thread.
    if (length && *length <= kInPlaceBodyLimit) {
      error_code ec;
      http::read(sock_, buf_, *parser_, ec);
      if (ec != asio::error::would_block) return onBody(ec);
    }
    http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->onBody(ec);
    });
  }

  // A chunked body is fed to the parser here rather than by Beast's read:
  // Beast waits for the CRLF of a chunk line however long the client takes,
  // so a line ended by a bare LF would hold the connection until the read
  // timeout; here it is refused at once. The body's reservation grows with
  // the body.
  void readChunked() {
    for (;;) {
      if (parser_->is_done()) return onBody({});
      if (buf_.size() == 0) break;
      error_code ec;
      std::size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == http::error::need_more) {
        if (n == 0) break;
        continue;
      }
      if (ec) return failRead(ec);
      if (s().bodyBudget && !reservation_.GrowTo(parser_->message().body.size() + kChunkedReserveStep))
        return answerError(503, "request body budget exhausted");
    }
    if (parser_->is_done()) return onBody({});
    auto pending = buf_.data();
    std::string_view rest(static_cast<const char*>(pending.data()), pending.size());
    if (detail::BareLFLine(rest)) return answerError(400, "chunk line ended by a bare LF");
    if (rest.size() > s().headerLimit) return answerError(400, "chunk line too long");
    sock_.async_read_some(buf_.prepare(kBodyReadSize), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed()) return;
      if (ec) return self->closeNow();  // the client went away, or the read timed out
      self->buf_.commit(n);
      self->readChunked();
    });
  }

  void onBody(error_code ec) {
    if (closed()) return;
    if (ec) return failRead(ec);
    if (int status = detail::CheckBody(*parser_, s()); status != 0) return answerError(status, "broken multipart framing");
    disarm();
    dispatch();
  }

  // Whether the connection ends after the current request's answer, from
  // the request, the answer's headers and the server's state.
  bool closesAfter(const Headers& headers) const {
    bool close = closeAfter_ || !keepAlive_ || core_->stopping.load();
    for (const auto& h : headers)
      if (beast::iequals(h.name, "Connection") && hasToken(h.value, "close")) close = true;
    return close;
  }

  // Writes a whole answer (outHead_ and outBody_, from `written` bytes on)
  // in one gather write; the write timeout covers all of it. An answer
  // given outside the handler's call (an upstream's, on this loop) is first
  // written in place: a socket that takes it all ends the answer here,
  // without a round through the loop (and its poll of the descriptors)
  // that an asynchronous write's completion would cost. One given inside
  // the handler's call keeps the asynchronous write, so that a run of
  // pipelined requests answered at once never nests one request's handling
  // inside the last one's.
  void writeAnswer(std::size_t written = 0) {
    phase_ = Phase::Writing;
    arm(s().writeTimeout);
    std::size_t skipHead = std::min(written, outHead_.size());
    std::size_t skipBody = std::min(written - skipHead, outBody_.size());
    std::array<asio::const_buffer, 2> bufs{asio::buffer(outHead_) + skipHead, asio::buffer(outBody_) + skipBody};
    if (!inHandler_) {
      const std::size_t total = bufs[0].size() + bufs[1].size();
      error_code ec;
      const std::size_t n = sock_.write_some(bufs, ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return closeNow();
      if (!ec && n == total) return finishAnswer();
      const std::size_t fromHead = std::min(n, bufs[0].size());
      bufs[0] += fromHead;
      bufs[1] += n - fromHead;
    }
    asio::async_write(sock_, bufs, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->closed()) return;
      if (ec) return self->closeNow();
      self->finishAnswer();
    });
  }

  void failRead(error_code ec) {
    int status = detail::StatusForParseError(ec);
    if (status == 0) return closeNow();  // the client went away or the read timed out
    if (status == 413 && s().overLimitAnswer) {
      LogRefusal(peer_, 413, "body over the limit");
      // The parser holds the whole head: the body limit is checked once the
      // header block is read, or while the body arrives.
      Request head;
      detail::TakeHead(*parser_, head);
      head.peer = peer_;
      head.local = local_;
      if (auto r = detail::OverLimitAnswerFor(s(), head)) return answerAndClose(std::move(*r), head.method == "HEAD");
    }
    answerError(status, ec.message());
  }

  void dispatch();

  // The server's own answer to a request it will not hand on; the
  // connection closes after it.
  void answerError(int status, std::string_view reason) {
    LogRefusal(peer_, status, reason);
    Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", std::string(kDefaultContentType)});
    r.body = std::to_string(status);
    r.body += ' ';
    r.body += reasonOf(status);
    answerAndClose(std::move(r), false);
  }

  // An answer given in place of reading the request further; the
  // connection closes after it.
  void answerAndClose(Response r, bool headOnly) {
    phase_ = Phase::Writing;
    reservation_.Release();
    closeAfter_ = true;
    toldClose_ = true;
    if (r.status < 100 || r.status > 999) r.status = 500;
    HeadOptions o;
    o.contentLength = r.body.size();
    o.close = true;
    buildHead(outHead_, r.status, r.headers, s(), o);
    outBody_.clear();
    if (!headOnly && bodyAllowed(r.status)) outBody_ = std::move(r.body);
    arm(active(s().writeTimeout) ? s().writeTimeout : std::chrono::seconds(10));
    std::array<asio::const_buffer, 2> bufs{asio::buffer(outHead_), asio::buffer(outBody_)};
    asio::async_write(sock_, bufs, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->closed()) return;
      if (ec) return self->closeNow();
      self->gracefulClose();
    });
  }

  void finishAnswer(Clock::time_point answered = Clock::now()) {
    disarm();
    kind_ = StreamKind::kChunked;
    shutdownGrace_ = false;
    // The head buffer is kept for the next answer (a small one even in
    // memory-saving mode); the body came from the handler and goes.
    outHead_.clear();
    if (s().reduceMemory && outHead_.capacity() > kKeptHeadRoom) std::string().swap(outHead_);
    std::string().swap(outBody_);
    // A client told the connection stays open may already be sending its
    // next request: during a shutdown it gets that one answered first.
    if (closeAfter_ && (toldClose_ || !core_->stopping.load())) return gracefulClose();
    readNext(answered);
  }

  // Half-closes, then drops what the client still sends for a short time.
  void gracefulClose() {
    phase_ = Phase::Closing;
    error_code ignored;
    sock_.shutdown(Socket::shutdown_send, ignored);
    arm(kLingerTime);
    lingered_ = 0;
    drain();
  }
  void drain() {
    if (!drainBuf_) drainBuf_ = std::make_unique<std::array<char, 16384>>();
    sock_.async_read_some(asio::buffer(*drainBuf_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed()) return;
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->closeNow();
      self->drain();
    });
  }

  bool closed() const { return phase_ == Phase::Closed; }

  // Shutdown ends an endless stream after what is queued; the grace then
  // bounds the rest however the client reads.
  void endOnShutdown() {
    shutdownGrace_ = true;
    arm(kEndlessStreamGrace);
    end(seq_, false);
  }

  void closeNow() {
    if (phase_ == Phase::Closed) return;
    // A chunk's callback may hold the last reference to this connection.
    auto self = shared_from_this();
    phase_ = Phase::Closed;
    goneFrom_.store(seq_, std::memory_order_release);
    reservation_.Release();
    stopTimer();
    {
      // Not while a handler's thread writes its answer straight to the socket.
      std::lock_guard lk(directMu_);
      answerable_.store(0);
      sockClosed_ = true;
      error_code ignored;
      sock_.close(ignored);
    }
    // The parser stays: a cancelled read still touches it on its way out.
    // Queued chunks are failed but kept: a cancelled write may still hold
    // their buffers.
    for (auto& c : queue_) {
      auto done = std::move(c.done);
      c.done = nullptr;
      if (done) done(false);
    }
    core_->removeConnection(id_);
  }

  // Writes queued chunks, several at once in one gather write. A chunk's
  // `done` runs once its last byte is written, so a producer that waits for
  // it keeps little more than one chunk here. The write deadline of a
  // stream moves with every write that makes progress: a client that reads
  // is never cut however long the answer; one that stops is, writeTimeout
  // after its last progress. While nothing is queued the stream waits for
  // its producer without a deadline.
  void pump() {
    if (writing_ || closed()) return;
    if (queue_.empty()) {
      if (streamEnded_) {
        streamEnded_ = false;
        if (cutAfter_) {
          cutAfter_ = false;
          return gracefulClose();
        }
        return finishAnswer();
      }
      if (!shutdownGrace_) disarm();
      return;
    }
    writing_ = true;
    if (!shutdownGrace_) arm(s().writeTimeout);
    static constexpr std::string_view kCRLF = "\r\n";
    std::size_t n = 0;
    std::size_t skip = frontSent_;
    for (auto& c : queue_) {
      if (n + 3 > gather_.size()) break;
      const std::array<asio::const_buffer, 3> parts{asio::const_buffer(asio::buffer(c.prefix)),
                                                     asio::const_buffer(asio::buffer(c.data)),
                                                     asio::buffer(kCRLF.data(), c.suffix ? kCRLF.size() : 0)};
      for (asio::const_buffer b : parts) {
        std::size_t k = std::min(skip, b.size());
        skip -= k;
        b += k;
        if (b.size() > 0) gather_[n++] = b;
      }
    }
    sock_.async_write_some(std::span<const asio::const_buffer>(gather_.data(), n),
                           [self = shared_from_this()](error_code ec, std::size_t written) {
                             self->wrote(ec, written);
                           });
  }
  void wrote(error_code ec, std::size_t written) {
    writing_ = false;
    if (closed()) return;  // closeNow already failed the queue
    if (ec) return closeNow();
    frontSent_ += written;
    while (!queue_.empty() && frontSent_ >= queue_.front().size()) {
      frontSent_ -= queue_.front().size();
      auto done = std::move(queue_.front().done);
      queue_.pop_front();
      if (done) done(true);
      if (closed()) return;
    }
    pump();
  }

  std::shared_ptr<detail::ServerCore> core_;
  Socket sock_;
  Timer timer_;
  asio::io_context& loop_;
  std::uint64_t id_;
  std::uint64_t timerGen_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  Clock::time_point timerAt_{};                            // when the pending wait ends
  bool timerPending_ = false;
  Address peer_, local_;
  Phase phase_ = Phase::Idle;
  bool readTimerFromAccept_ = false;
  // Written on the loop; read by a handler's thread for a direct answer.
  std::atomic<bool> closeAfter_{false};
  // The answer being written (or last written) said `Connection: close`, or
  // cannot be followed by another on this connection.
  bool toldClose_ = false;
  bool firstRequest_ = true;  // no request begun on this connection yet
  // Requests from this one on lost the connection (set on close; read by
  // exchanges on any thread).
  std::atomic<std::uint64_t> goneFrom_{std::numeric_limits<std::uint64_t>::max()};

  // The wait for readable bytes is pending; it ended while a request was
  // being handled or answered.
  // Direct answers (respondDirect): the request that waits for its answer
  // (0: none) and the socket's end, both guarded by directMu_ against a
  // close on the loop; the answer written, left for the loop. Also guarded,
  // for the handler's thread to tell whether the loop will look at the
  // answer by itself in time: whether the pending wait for readable bytes
  // will end when the client sends its next request, and when the pending
  // timer wait ends (max: none).
  struct DirectAnswer {
    std::uint64_t seq = 0;  // 0: none
    bool close = false;
    bool complete = false;   // all written; head and body are then dropped
    std::string head, body;  // what is left to write, from `written` on
    std::size_t written = 0;
    Clock::time_point writtenAt{};
  };
  std::mutex directMu_;
  std::atomic<std::uint64_t> answerable_{0};
  bool sockClosed_ = false;
  DirectAnswer direct_;
  bool wakeOnRead_ = false;
  Clock::time_point timerEnd_ = Clock::time_point::max();

  bool waitPending_ = false;
  bool readPending_ = false;  // the pending wait is a read into buf_
  bool inHandler_ = false;    // the handler's call for the current request is running
  bool becameReadable_ = false;

  beast::flat_buffer buf_;
  std::optional<detail::Parser> parser_;
  // The body budget held by the request being read; handed to its exchange.
  BodyBudget::Reservation reservation_;

  // The current request.
  std::uint64_t seq_ = 0;
  bool head_ = false;
  bool keepAlive_ = true;
  int versionMinor_ = 1;

  // The answer being written.
  std::string outHead_, outBody_;
  std::deque<Chunk> queue_;
  std::size_t frontSent_ = 0;  // bytes of the front chunk already written
  std::array<asio::const_buffer, 48> gather_{};
  bool writing_ = false;
  bool streamEnded_ = false;
  bool cutAfter_ = false;  // the stream closes the connection once its queue is written
  bool chunked_ = false;
  bool bodyless_ = false;
  StreamKind kind_ = StreamKind::kChunked;
  std::uint64_t remaining_ = 0;  // a sized stream's bytes still to come
  bool shutdownGrace_ = false;   // the deadline is Shutdown's grace for an endless stream

  std::unique_ptr<std::array<char, 16384>> drainBuf_;
  std::size_t lingered_ = 0;
};

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Connection> conn, Request req, std::uint64_t seq, BodyBudget::Reservation reservation)
      : conn_(std::move(conn)), req_(std::move(req)), seq_(seq), reservation_(std::move(reservation)) {}

  ~ExchangeImpl() override {
    int m = mode_.load();
    if (m == kNone) {
      Response r;
      r.status = 500;
      r.headers.push_back({"Content-Type", std::string(kDefaultContentType)});
      r.headers.push_back({"Connection", "close"});
      r.body = "500 Internal Server Error";
      conn_->exec([seq = seq_, r = std::move(r)](Connection& c) mutable { c.respond(seq, std::move(r)); });
    } else if (m == kStreaming) {
      conn_->exec([seq = seq_](Connection& c) { c.end(seq, false); });
    }
  }

  Request& request() override { return req_; }

  void Respond(Response response) override {
    if (!claim(kResponded)) return;
    if (!conn_->onLoop() && conn_->respondDirect(seq_, response)) return;
    conn_->exec([seq = seq_, r = std::move(response)](Connection& c) mutable { c.respond(seq, std::move(r)); });
  }

  void StartStream(int status, Headers headers) override { start(status, std::move(headers), StreamKind::kChunked, 0); }
  void StartEndlessStream(int status, Headers headers) override {
    start(status, std::move(headers), StreamKind::kEndless, 0);
  }
  void StartSizedStream(int status, Headers headers, std::uint64_t length) override {
    start(status, std::move(headers), StreamKind::kSized, length);
  }

  void Write(std::string chunk, std::function<void(bool)> done) override {
    if (mode_.load() != kStreaming) {
      conn_->later(std::move(done), false);
      return;
    }
    conn_->exec([seq = seq_, ch = std::move(chunk), d = std::move(done)](Connection& c) mutable {
      c.write(seq, std::move(ch), std::move(d));
    });
  }

  void End() override { finish(false); }
  void Abort() override { finish(true); }

  bool ClientGone() const override { return conn_->gone(seq_); }

 private:
  static constexpr int kNone = 0, kResponded = 1, kStreaming = 2, kEnded = 3;

  bool claim(int mode) {
    int expected = kNone;
    return mode_.compare_exchange_strong(expected, mode);
  }
  void start(int status, Headers headers, StreamKind kind, std::uint64_t length) {
    if (!claim(kStreaming)) return;
    conn_->exec([seq = seq_, status, h = std::move(headers), kind, length](Connection& c) mutable {
      c.startStream(seq, status, std::move(h), kind, length);
    });
  }
  void finish(bool abort) {
    int expected = kStreaming;
    if (!mode_.compare_exchange_strong(expected, kEnded)) return;
    conn_->exec([seq = seq_, abort](Connection& c) { c.end(seq, abort); });
  }

  std::shared_ptr<Connection> conn_;
  Request req_;
  std::uint64_t seq_;
  std::atomic<int> mode_{kNone};
  BodyBudget::Reservation reservation_;  // the body's share of the budget, held while the handler holds the exchange
};

void Connection::dispatch() {
  phase_ = Phase::Handling;
  ++seq_;
  Request req;
  head_ = parser_->method() == http::verb::head;
  keepAlive_ = parser_->keep_alive();
  versionMinor_ = static_cast<int>(parser_->version() % 10);
  detail::TakeRequest(*parser_, req);
  parser_.reset();
  // The next request is looked for from now on (see waitReadable).
  if (buf_.size() == 0) waitReadable();
  {
    std::lock_guard lk(directMu_);
    wakeOnRead_ = waitPending_;
  }
  if (s().reduceMemory && buf_.size() == 0) buf_.shrink_to_fit();
  req.peer = peer_;
  req.local = local_;
  auto ex = std::make_shared<ExchangeImpl>(shared_from_this(), std::move(req), seq_, std::move(reservation_));
  answerable_.store(seq_);
  inHandler_ = true;
  try {
    core_->handler(std::move(ex));
  } catch (...) {
    // A throwing handler answers like one that dropped its exchange.
  }
  inHandler_ = false;
}

// The head of an answer to the current request, whether its body is sent
// and whether the connection ends after it. Reads only what stays fixed
// while the request is handled, so a handler's thread may call it too.
void Connection::answerHead(Response& r, std::string& head, bool& close, bool& sendBody) const {
  if (r.status < 100 || r.status > 999) r.status = 500;
  close = closesAfter(r.headers);
  HeadOptions o;
  o.contentLength = r.body.size();
  // The answer to HEAD may announce the length a GET would have (a proxied
  // upstream answer does); with a body given, the body's length holds.
  if (head_ && r.body.empty()) {
    if (auto cl = FindHeader(r.headers, "Content-Length")) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      if (ec == std::errc() && end == cl->data() + cl->size() && !cl->empty()) o.contentLength = v;
    }
  }
  o.close = close;
  o.keepAlive10 = versionMinor_ == 0 && keepAlive_;
  sendBody = !head_ && bodyAllowed(r.status);
  buildHead(head, r.status, r.headers, s(), o);
}

void Connection::respond(std::uint64_t seq, Response r) {
  if (closed() || seq != seq_ || phase_ != Phase::Handling) return;
  answerable_.store(0);
  bool close = false, sendBody = false;
  answerHead(r, outHead_, close, sendBody);
  if (close) closeAfter_ = true;
  toldClose_ = close;
  outBody_.clear();
  if (sendBody) outBody_ = std::move(r.body);
  writeAnswer();
}

// A whole answer from a handler's thread: while the request waits for it
// and nothing else uses the socket, the answer goes out with one
// non-blocking write right here, instead of waiting for the loop to take
// it; the loop then carries on (the rest of a partial write, the next
// request). An answer written whole on a connection that stays open needs
// no note to the loop when the wait for the next request is pending and the
// timer ends before the idle timeout would: either of them takes the answer
// up (and Shutdown does), so the loop is not woken for it. False, with r
// untouched but for a clamped status, when the socket took nothing: the
// caller hands the answer to the loop.
bool Connection::respondDirect(std::uint64_t seq, Response& r) {
  std::unique_lock lk(directMu_);
  if (sockClosed_ || answerable_.load() != seq) return false;
  bool close = false, sendBody = false;
  std::string head;
  answerHead(r, head, close, sendBody);
  iovec iov[2] = {{head.data(), head.size()}, {r.body.data(), sendBody ? r.body.size() : 0}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  ssize_t n = ::sendmsg(sock_.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  answerable_.store(0);
  if (n < 0) {
    lk.unlock();
    asio::post(loop_, [self = shared_from_this()] { self->closeNow(); });
    return true;
  }
  const auto written = static_cast<std::size_t>(n);
  direct_.seq = seq;
  direct_.close = close;
  direct_.written = written;
  direct_.writtenAt = Clock::now();
  direct_.complete = written == head.size() + (sendBody ? r.body.size() : 0);
  if (!direct_.complete) {
    direct_.head = std::move(head);
    direct_.body = sendBody ? std::move(r.body) : std::string();
  }
  const Duration idle = idleTimeout();
  const bool takenUp = direct_.complete && !close && !core_->stopping.load() && wakeOnRead_ &&
                       (!active(idle) || timerEnd_ <= direct_.writtenAt + std::chrono::duration_cast<Clock::duration>(idle));
  lk.unlock();
  if (!takenUp) asio::post(loop_, [self = shared_from_this()] { self->takeDirectAnswer(); });
  return true;
}

void Connection::startStream(std::uint64_t seq, int status, Headers headers, StreamKind kind, std::uint64_t length) {
  if (closed() || seq != seq_ || phase_ != Phase::Handling) return;
  answerable_.store(0);
  if (status < 100 || status > 999) status = 500;
  if (closesAfter(headers)) closeAfter_ = true;
  kind_ = kind;
  bodyless_ = head_ || !bodyAllowed(status);
  const bool sized = kind == StreamKind::kSized;
  chunked_ = !bodyless_ && !sized && versionMinor_ >= 1;
  // Without chunked encoding or a length the body ends with the connection.
  if (!bodyless_ && !chunked_ && !sized) closeAfter_ = true;
  remaining_ = sized && !bodyless_ ? length : 0;
  HeadOptions o;
  o.chunked = chunked_;
  if (sized) o.contentLength = length;  // a HEAD's answer keeps it too
  o.close = closeAfter_;
  toldClose_ = closeAfter_;
  o.keepAlive10 = versionMinor_ == 0 && keepAlive_ && !closeAfter_;
  phase_ = Phase::Streaming;
  streamEnded_ = false;
  cutAfter_ = false;
  frontSent_ = 0;
  Chunk c;
  buildHead(c.prefix, status, headers, s(), o);
  queue_.push_back(std::move(c));
  pump();
  // Shutdown began before the stream did: it ends after its head.
  if (kind_ == StreamKind::kEndless && core_->stopping.load()) endOnShutdown();
}

void Connection::write(std::uint64_t seq, std::string chunk, std::function<void(bool)> done) {
  bool current = !closed() && seq == seq_ && phase_ == Phase::Streaming && !streamEnded_;
  if (!current || chunk.empty() || bodyless_) {
    // Nothing to send: reported later (Write may have called us directly).
    later(std::move(done), current);
    return;
  }
  Chunk c;
  if (chunked_) {
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    c.prefix.assign(size, static_cast<size_t>(n));
    c.suffix = true;
  }
  if (kind_ == StreamKind::kSized) {
    // Never past the announced length: the bytes beyond would read as the
    // start of the next answer. Such a stream cannot be followed by one.
    if (chunk.size() > remaining_) {
      chunk.resize(static_cast<std::size_t>(remaining_));
      closeAfter_ = true;
      toldClose_ = true;
      cutAfter_ = true;
    }
    remaining_ -= chunk.size();
  }
  c.data = std::move(chunk);
  c.done = std::move(done);
  queue_.push_back(std::move(c));
  pump();
}

// End, or Abort: a chunked stream's end is its last chunk; an aborted one
// and a sized one short of its length close the connection instead, after
// what is queued, so the client sees a cut answer.
void Connection::end(std::uint64_t seq, bool abort) {
  if (closed() || seq != seq_ || phase_ != Phase::Streaming || streamEnded_) return;
  const bool short_ = remaining_ > 0;
  if (abort || short_) {
    closeAfter_ = true;
    toldClose_ = true;
    cutAfter_ = true;
  } else if (chunked_) {
    Chunk c;
    c.prefix = "0\r\n\r\n";
    queue_.push_back(std::move(c));
  }
  streamEnded_ = true;
  pump();
}

}  // namespace

std::vector<std::shared_ptr<Connection>> detail::ServerCore::liveConnections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lk(mu);
  for (auto& [id, w] : conns)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

void detail::ServerCore::serve(int fd, std::function<void(base::Error)> done) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return done(base::Error(std::string("serve: ") + std::strerror(errno)));
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  sockaddr_storage ss{};
  socklen_t slen = sizeof ss;
  if (::getsockopt(own, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
      ::getsockname(own, reinterpret_cast<sockaddr*>(&ss), &slen) != 0) {
    ::close(own);
    return done(base::Error("serve: not a stream socket"));
  }
  len = sizeof listening;
  if (::getsockopt(own, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    ::close(own);
    return done(base::Error("serve: socket is not listening"));
  }
  int family = ss.ss_family;
  Protocol proto(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
  auto e = std::make_shared<ListenerEntry>(NextLoop(*pool).get_executor());
  error_code ec;
  e->acceptor.assign(proto, own, ec);
  if (ec) {
    ::close(own);
    return done(base::Error("serve: " + ec.message()));
  }
  e->done = std::move(done);
  {
    std::lock_guard lk(mu);
    if (stopping.load()) {
      e->acceptor.close(ec);
      auto d = std::move(e->done);
      d(ListenerClosedError());
      return;
    }
    listeners.push_back(e);
  }
  asio::post(e->acceptor.get_executor(), [self = shared_from_this(), e] { self->accept(e); });
}

void detail::ServerCore::accept(const std::shared_ptr<ListenerEntry>& e) {
  if (e->finished) return;
  {
    std::lock_guard lk(mu);
    ++pendingAccepts;
  }
  // The connection's socket is made on the loop it will live on: the
  // pool's next one, so one listener's clients spread over every loop.
  e->acceptor.async_accept(NextLoop(*pool), [self = shared_from_this(), e](error_code ec, Socket s) {
    struct Done {
      ServerCore& core;
      ~Done() {
        std::lock_guard lk(core.mu);
        --core.pendingAccepts;
        core.cv.notify_all();
      }
    } done{*self};
    if (e->finished || self->stopping.load()) {
      // A client the kernel handed over as the listener closes has connected
      // and may have sent its request: it is served like the others.
      if (!ec && s.is_open()) self->startConnection(std::move(s));
      return self->finishListener(e, ListenerClosedError());
    }
    if (ec) {
      int v = ec.value();
      bool transient = ec.category() == boost::system::system_category() &&
                       (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
                        v == EINTR || v == EAGAIN || v == EPROTO || v == EPERM);
      if (!transient) return self->finishListener(e, base::Error("accept: " + ec.message()));
      // Out of descriptors or memory: wait a little and try again.
      e->delay = e->delay == Duration::zero() ? std::chrono::milliseconds(5) : std::min<Duration>(e->delay * 2, std::chrono::seconds(1));
      e->backoff.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(e->delay));
      e->backoff.async_wait([self, e](error_code) { self->accept(e); });
      return;
    }
    e->delay = Duration::zero();
    self->startConnection(std::move(s));
    self->accept(e);
  });
}

void detail::ServerCore::finishListener(const std::shared_ptr<ListenerEntry>& e, base::Error err) {
  if (e->finished) return;
  e->finished = true;
  error_code ignored;
  // Only this descriptor closes: the socket itself may be shared with the
  // caller or, during a graceful upgrade, with the next process, which must
  // go on accepting on it.
  e->acceptor.close(ignored);
  e->backoff.cancel();
  {
    std::lock_guard lk(mu);
    std::erase(listeners, e);
    cv.notify_all();
  }
  auto done = std::move(e->done);
  if (done) done(std::move(err));
}

void detail::ServerCore::startConnection(Socket s) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(mu);
    std::uint64_t id = nextID++;
    c = std::make_shared<Connection>(shared_from_this(), std::move(s), id);
    conns.emplace(id, c);
  }
  c->exec([](Connection& conn) { conn.start(); });
}

Server::Server(Settings settings, Handler handler, std::shared_ptr<IOPool> pool)
    : pool_(pool ? std::move(pool) : IOPool::Shared()), core_(std::make_shared<detail::ServerCore>()) {
  core_->settings = std::move(settings);
  core_->handler = std::move(handler);
  core_->pool = pool_.get();
}

Server::~Server() {
  bool done;
  {
    std::lock_guard lk(core_->mu);
    done = core_->shutDown;
  }
  if (done) return;
  if (CurrentLoopIndex() < 0) {
    Shutdown(Duration::zero());
    return;
  }
  auto heir = std::make_shared<std::unique_ptr<Server>>(new Server(pool_, core_));
  RunOffLoop([heir] { (*heir)->Shutdown(Duration::zero()); });
}

base::Error Server::Serve(int listenFd) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> result;
  ServeAsync(listenFd, [&](base::Error err) {
    std::lock_guard lk(mu);
    result = std::move(err);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return result.has_value(); });
  return *result;
}

void Server::ServeAsync(int listenFd, std::function<void(base::Error)> done) {
  core_->serve(listenFd, std::move(done));
}

base::Error Server::Shutdown(Duration bound) {
  std::vector<std::shared_ptr<detail::ServerCore::ListenerEntry>> listeners;
  {
    std::lock_guard lk(core_->mu);
    core_->shutDown = true;
    const Duration grace = std::min<Duration>(kShutdownIdleGrace, std::max(bound, Duration::zero()) / 2);
    core_->idleGraceNanos.store(grace.count());
    core_->stopping.store(true);
    listeners = core_->listeners;
  }
  for (auto& e : listeners)
    asio::post(e->acceptor.get_executor(), [core = core_, e] { core->finishListener(e, ListenerClosedError()); });
  for (auto& c : core_->liveConnections()) c->exec([](Connection& conn) { conn.onShutdown(); });

  std::unique_lock lk(core_->mu);
  // Done once every connection is closed, every accept in flight has ended
  // and every listener descriptor is closed too (a client that connects
  // after Shutdown returns is refused once the caller has closed its own
  // descriptor).
  auto none = [&] { return core_->conns.empty() && core_->pendingAccepts == 0 && core_->listeners.empty(); };
  bool finished;
  if (bound == kNoDeadline || bound >= kForever) {
    core_->cv.wait(lk, none);
    finished = true;
  } else {
    finished = core_->cv.wait_for(lk, std::max(bound, Duration::zero()), none);
  }
  if (!finished) {
    lk.unlock();
    for (auto& c : core_->liveConnections()) c->exec([](Connection& conn) { conn.cut(); });
    lk.lock();
    core_->cv.wait(lk, none);
    return base::Error("shutdown: connections cut after " + base::FormatDuration(bound));
  }
  return {};
}

std::size_t Server::Connections() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
}

const Settings& Server::settings() const { return core_->settings; }

}  // namespace quarn::agent::httpserver
