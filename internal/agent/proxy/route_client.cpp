// Beast implementation of the route client. Each request runs as one
// coroutine on the event loop of its caller (an I/O thread of the shared
// pool; a caller off those threads keeps one loop of its own): take a
// connection from that loop's share of the pool (or a slot to dial one, or
// wait for either), write the request, read the answer, give the connection
// back when it can be reused. A connection lives on one loop for its whole
// life, and each loop's idle connections are touched only by its thread, so
// the common path takes no lock; only the count of connections over all
// loops is shared (an atomic), and a request that finds the cap reached
// waits in a list under a lock.
#include "internal/agent/proxy/route_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include "internal/agent/httpserver/asio_access.h"
#include "internal/agent/proxy/answer_parser.h"
#include "internal/base/idle_socket.h"
#include "internal/base/text.h"
#include "internal/base/unix_connect.h"

namespace quarn::agent::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unixsock = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// Everything here runs on one io_context's loop: its own executor type
// throughout, with no type-erased executor to copy and call through on
// every step of an exchange.
using Exec = asio::io_context::executor_type;
template <class T>
using Task = asio::awaitable<T, Exec>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<Exec>{});

using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Exec>;
using TCPStream = beast::basic_stream<tcp, Exec>;
using TLSStream = beast::ssl_stream<TCPStream>;
// The most the TLS stream gathers from several buffers into one write.
constexpr size_t kTLSGather = 16 * 1024;
using UnixStream = beast::basic_stream<unixsock, Exec>;

// Many HTTPS servers close without TLS's closure alert. For a body framed
// by the close the alert guards nothing, since the close ends that body
// either way: such a close ends it as a plain one would. A body with a
// length or chunks that such a close cuts short stays an error.
void endAtTLSClose(AnswerParser& parser, ErrorCode& ec) {
  if (ec != ssl::error::stream_truncated || !parser.is_header_done() || !parser.need_eof()) return;
  ErrorCode eof;
  parser.put_eof(eof);
  if (!eof) ec = {};
}

struct Conn {
  std::variant<TCPStream, TLSStream, UnixStream> stream;
  beast::flat_buffer buffer;
  Clock::time_point idleSince{};

  template <class S>
  Conn(std::in_place_type_t<S> t, S&& s) : stream(t, std::move(s)) {}
};

template <class S>
auto& lowest(S& s) {
  return beast::get_lowest_layer(s);
}

// Nothing read from the connection waits unparsed: no bytes left in the
// buffer or decrypted in TLS.
bool drained(Conn& c) {
  if (c.buffer.size() > 0) return false;
  return std::visit(
      [](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, TLSStream>) return SSL_pending(s.native_handle()) <= 0;
        return true;
      },
      c.stream);
}

// Nothing waits to be read on the connection: it is drained and the socket
// is quiet (no data, no end of stream).
bool quiet(Conn& c) {
  if (!drained(c)) return false;
  return std::visit([](auto& s) { return base::IdleSocketIsQuiet(lowest(s).socket().native_handle()); }, c.stream);
}

bool idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// A request as it goes out: the head in wire form, then the body.
struct Outgoing {
  std::string head;
  std::string body;
};

// One event loop's share of a client's pool; touched only on that loop's
// thread.
struct LoopPool {
  explicit LoopPool(asio::io_context& c) : ioc(c), sweepTimer(c) {}
  asio::io_context& ioc;
  std::deque<std::unique_ptr<Conn>> idle;  // most recently used last
  Timer sweepTimer;                        // while connections sit idle
  bool sweepArmed = false;
};

// One request waiting for a connection; woken on its loop.
struct Waiter {
  explicit Waiter(LoopPool& l) : loop(&l), timer(l.ioc) {}
  LoopPool* loop;
  Timer timer;
  bool granted = false;        // under the wait lock
  std::unique_ptr<Conn> conn;  // handed over on the same loop, or null: a slot to dial
};


// Where a streamed exchange waits for its consumer to take a piece: fired
// once per piece, on the exchange's loop.
struct Gate {
  explicit Gate(Exec ex) : loop(ex), timer(ex) {}
  Exec loop;  // the exchange's loop
  Timer timer;
  std::optional<bool> readOn;  // the consumer's word for the piece in hand
};

// The consumer's handle on one piece: its first call counts; dropping every
// copy uncalled counts as "stop", so an exchange never waits for a consumer
// that forgot it.
struct Resume {
  explicit Resume(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  ~Resume() { fire(false); }
  void fire(bool readOn) {
    if (fired.exchange(true)) return;
    // On the exchange's own loop the word is given at once: a consumer that
    // answers inside onChunk (a small answer being collected) then costs no
    // wait at all.
    if (gate->loop.running_in_this_thread()) return give(*gate, readOn);
    asio::post(gate->loop, [g = gate, readOn] { give(*g, readOn); });
  }
  static void give(Gate& g, bool readOn) {
    g.readOn = readOn;
    g.timer.cancel();
  }
  std::shared_ptr<Gate> gate;
  std::atomic<bool> fired{false};
};

class Client : public RouteClient, public std::enable_shared_from_this<Client> {
 public:
  Client(RouteClientSettings s, std::shared_ptr<ssl::context> tls)
      : settings_(std::move(s)), tls_(std::move(tls)) {
    auto& pool = *httpserver::IOPool::Shared();
    for (int i = 0; i < pool.threads(); ++i) loops_.push_back(std::make_unique<LoopPool>(httpserver::LoopOf(pool, i)));
  }

  void Do(ClientRequest req, Clock::time_point deadline, Done done) override {
    LoopPool& lp = callersLoop();
    asio::co_spawn(lp.ioc.get_executor(), run(lp, std::move(req), deadline, std::move(done)), asio::detached);
  }

  void DoStreamed(ClientRequest req, Clock::time_point headDeadline, StreamedAnswer answer) override {
    LoopPool& lp = callersLoop();
    asio::co_spawn(lp.ioc.get_executor(), runStreamed(lp, std::move(req), headDeadline, std::move(answer)),
                   asio::detached);
  }

  int OpenConnections() const override { return total_.load(); }
  int64_t Dials() const override { return dials_.load(); }

 private:
  struct Acquired {
    std::unique_ptr<Conn> conn;  // null: dial a new one (a slot is held)
    bool reused = false;
  };

  // One exchange's hold on a connection slot: given back with its
  // connection when the answer left it reusable, freed (the connection
  // closed) on every other way out, an exception included.
  class Lease {
   public:
    Lease(Client* owner, LoopPool& lp, std::unique_ptr<Conn> conn) : owner_(owner), lp_(&lp), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lp_(o.lp_), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() { end(false); }
    Conn& conn() { return *conn_; }
    void end(bool reusable) {
      if (!owner_) return;
      std::exchange(owner_, nullptr)->release(*lp_, reusable ? std::move(conn_) : nullptr);
      conn_.reset();
    }

   private:
    Client* owner_;
    LoopPool* lp_;
    std::unique_ptr<Conn> conn_;
  };

  // A connection whose request went out and whose final head was read.
  struct Opened {
    Lease lease;
    std::unique_ptr<AnswerParser> parser;
  };

  Task<void> run(LoopPool& lp, ClientRequest req, Clock::time_point deadline, Done done) {
    auto self = shared_from_this();
    base::Result<ClientResponse> out = base::Error("no answer");
    try {
      out = co_await exchange(lp, req, deadline);
    } catch (const std::exception& e) {
      out = base::Error(std::string("upstream exchange: ") + e.what());
    }
    done(std::move(out));
  }

  Task<void> runStreamed(LoopPool& lp, ClientRequest req, Clock::time_point headDeadline, StreamedAnswer answer) {
    auto self = shared_from_this();
    base::Error end;
    try {
      end = co_await streamed(lp, req, headDeadline, answer);
    } catch (const std::exception& e) {
      end = base::Error(std::string("upstream exchange: ") + e.what());
    }
    answer.onEnd(std::move(end));
  }

  Task<base::Result<ClientResponse>> exchange(LoopPool& lp, ClientRequest& req, Clock::time_point deadline) {
    // The body moves into the message: nothing reads it from req afterwards.
    const Outgoing msg = buildMessage(req);
    auto opened = co_await open(lp, msg, req.method, deadline, AnswerParser::Mode::whole);
    if (!opened.ok()) co_return opened.error();
    Lease& lease = opened->lease;
    bool reusable = false;
    auto res = co_await std::visit(
        [&](auto& s) { return readWhole(s, lease.conn(), *opened->parser, deadline, reusable); }, lease.conn().stream);
    lease.end(res.ok() && reusable);
    co_return res;
  }

  Task<base::Error> streamed(LoopPool& lp, ClientRequest& req, Clock::time_point headDeadline,
                             StreamedAnswer& answer) {
    const Outgoing msg = buildMessage(req);
    auto opened = co_await open(lp, msg, req.method, headDeadline, AnswerParser::Mode::pieces);
    if (!opened.ok()) co_return opened.error();
    Lease& lease = opened->lease;
    auto& parser = *opened->parser;
    ClientHead head;
    head.status = parser.status();
    head.reason = std::move(parser.reason());
    head.headers = std::move(parser.fields());
    if (auto n = parser.content_length()) head.contentLength = *n;
    head.bodyless = parser.is_done();
    answer.onHead(std::move(head));
    bool reusable = false;
    base::Error end = co_await std::visit(
        [&](auto& s) { return pump(s, lease.conn(), parser, lp, answer, reusable); }, lease.conn().stream);
    lease.end(end.ok() && reusable);
    co_return end;
  }

  // Takes a connection, sends the request and reads the head of the final
  // answer. A kept-alive connection the upstream closed meanwhile gets one
  // more try on a fresh connection when repeating the request is harmless
  // and no byte of an answer came.
  Task<base::Result<Opened>> open(LoopPool& lp, const Outgoing& msg, std::string_view method,
                                  Clock::time_point deadline, AnswerParser::Mode mode) {
    for (int attempt = 0;; ++attempt) {
      auto got = co_await acquire(lp, deadline);
      if (!got.ok()) co_return got.error();
      const bool reused = got->reused;
      std::unique_ptr<Conn> conn = std::move(got->conn);
      if (!conn) {
        auto dialled = co_await dial(deadline);
        if (!dialled.ok()) {
          release(lp, nullptr);
          co_return dialled.error();
        }
        conn = std::move(*dialled);
      }
      Lease lease(this, lp, std::move(conn));
      bool anyByte = false;
      std::unique_ptr<AnswerParser> parser;
      base::Error err = co_await std::visit(
          [&](auto& s) {
            return sendAndReadHead(s, lease.conn(), msg, method == "HEAD", deadline, anyByte, mode, parser);
          },
          lease.conn().stream);
      if (err.ok()) co_return Opened{std::move(lease), std::move(parser)};
      lease.end(false);
      if (reused && !anyByte && attempt == 0 && idempotent(method) && Clock::now() < deadline) continue;
      co_return err;
    }
  }
  // The request head written out once, straight into one string: a retry
  // on a fresh connection sends the same bytes again.
  Outgoing buildMessage(ClientRequest& req) const {
    Outgoing m;
    const std::string_view method = req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
    const std::string_view target = req.target.empty() ? std::string_view("/") : std::string_view(req.target);
    size_t size = method.size() + target.size() + settings_.userAgent.size() + 64;
    for (const auto& [name, value] : req.headers) size += name.size() + value.size() + 4;
    m.head.reserve(size);
    m.head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool hasUA = false;
    for (const auto& [name, value] : req.headers) {
      // Framing belongs to the body sent here, never to what a client sent.
      if (base::EqualFoldASCII(name, "content-length") || base::EqualFoldASCII(name, "transfer-encoding")) continue;
      if (base::EqualFoldASCII(name, "user-agent")) hasUA = true;
      m.head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!hasUA && !settings_.userAgent.empty()) {
      m.head.append("User-Agent: ").append(settings_.userAgent).append("\r\n");
    }
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      m.head.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
    }
    m.head.append("\r\n");
    m.body = std::move(req.body);
    return m;
  }

  // Writes the request; the first write error, or none.
  template <class S>
  Task<ErrorCode> writeRequest(S& s, const Outgoing& msg, Clock::time_point deadline) {
    auto& low = lowest(s);
    std::array<asio::const_buffer, 2> out{asio::buffer(msg.head), asio::buffer(msg.body)};
    // On a plain socket the request is first written in place: one that
    // fits the socket's buffer (nearly every one) is then out without an
    // asynchronous write, whose completion would cost a round through the
    // loop before the answer is read. Only what the socket did not take is
    // written asynchronously, under the write timeout.
    if constexpr (!std::is_same_v<S, TLSStream>) {
      auto& sock = low.socket();
      ErrorCode ec;
      if (!sock.non_blocking()) sock.non_blocking(true, ec);
      const size_t n = ec ? 0 : sock.write_some(out, ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      const size_t fromHead = std::min(n, out[0].size());
      out[0] += fromHead;
      out[1] += n - fromHead;
    }
    if (out[0].size() + out[1].size() > 0) {
      low.expires_at(std::min(deadline, Clock::now() + settings_.writeTimeout));
      if constexpr (std::is_same_v<S, TLSStream>) {
        // The TLS stream gathers a head and body into one record only up to
        // 16 KiB; past that it writes the first buffer alone, and once the
        // head is out, the now empty first buffer makes it write nothing
        // and report success, which would end the write with the body
        // unsent. A larger request goes out as its head, then its body.
        if (out[0].size() + out[1].size() > kTLSGather) {
          for (const auto& b : out) {
            if (b.size() == 0) continue;
            auto [we, wn] = co_await asio::async_write(s, b, kTuple);
            if (we) co_return we;
          }
          out = {};
        }
      }
      if (out[0].size() + out[1].size() > 0) {
        auto [we, wn] = co_await asio::async_write(s, out, kTuple);
        if (we) co_return we;
      }
    }
    co_return ErrorCode();
  }

  // Writes the request and reads heads until the final one; `parser` is
  // left holding it, ready for the body.
  template <class S>
  Task<base::Error> sendAndReadHead(S& s, Conn& conn, const Outgoing& msg, bool head, Clock::time_point deadline,
                                    bool& anyByte, AnswerParser::Mode mode, std::unique_ptr<AnswerParser>& parser) {
    auto& low = lowest(s);
    // An upstream may answer before it has read the whole body (a 401 or a
    // 413 ahead of a large upload) and close: the write then fails on the
    // close, but the answer came first and is what the caller gets. A write
    // that failed otherwise (a timeout) ends the exchange here. A closed
    // connection is never taken from the pool again.
    const ErrorCode we = co_await writeRequest(s, msg, deadline);
    if (we && we != asio::error::broken_pipe && we != asio::error::connection_reset) {
      co_return fail("write request", we, deadline);
    }

    for (;;) {
      parser = std::make_unique<AnswerParser>(mode, settings_.maxHeaderBytes, settings_.maxBody, head);
      const size_t before = conn.buffer.size();
      low.expires_at(std::min(deadline, Clock::now() + settings_.readTimeout));
      auto [re, rn] = co_await http::async_read_header(s, conn.buffer, *parser, kTuple);
      if (rn > 0 || before > 0 || conn.buffer.size() > 0) anyByte = true;
      if (re) co_return we ? fail("write request", we, deadline) : fail("read response", re, deadline);
      const int status = parser->status();
      if (status == 101) {
        // Nothing here asks to switch protocols, and no tunnel stands behind
        // an answer; the connection belongs to another protocol now.
        co_return base::Error("read response: unexpected 101 Switching Protocols");
      }
      // An interim answer: its head is all there is; the final one follows.
      if (status >= 100 && status < 200) continue;
      low.expires_never();
      co_return base::Error();
    }
  }

  template <class S>
  Task<base::Result<ClientResponse>> readWhole(S& s, Conn& conn, AnswerParser& parser, Clock::time_point deadline,
                                               bool& reusable) {
    auto& low = lowest(s);
    if (!parser.is_done()) {
      low.expires_at(std::min(deadline, Clock::now() + settings_.readTimeout));
      auto [be, bn] = co_await http::async_read(s, conn.buffer, parser, kTuple);
      endAtTLSClose(parser, be);
      if (be) co_return fail("read response", be, deadline);
    }
    ClientResponse out;
    out.status = parser.status();
    out.reason = std::move(parser.reason());
    out.headers = std::move(parser.fields());
    out.body = std::move(parser.body());
    // Reused only when the answer ended exactly where its framing said and
    // nothing more came with it: bytes beyond it would become the next
    // answer. Bytes that come later are found when the connection is next
    // taken from the pool, which looks at the socket itself.
    reusable = parser.keep_alive() && !parser.need_eof() && drained(conn);
    low.expires_never();
    co_return out;
  }

  // Reads the body piece by piece into buffers of readBuf bytes, handing
  // each over and reading on only when the consumer says so. Each read must
  // progress within the read timeout; there is no deadline over the whole.
  template <class S>
  Task<base::Error> pump(S& s, Conn& conn, AnswerParser& parser, LoopPool& lp, StreamedAnswer& answer,
                         bool& reusable) {
    auto& low = lowest(s);
    auto gate = std::make_shared<Gate>(lp.ioc.get_executor());
    while (!parser.is_done()) {
      // A piece never larger than what the framing says is left: a small
      // answer gets a small buffer, not readBuf bytes to fill and drop.
      size_t want = settings_.readBuf;
      if (auto left = parser.content_length_remaining(); left && *left > 0) want = std::min<size_t>(want, *left);
      std::string piece(want, '\0');
      parser.into(piece.data(), piece.size());
      low.expires_after(settings_.readTimeout);
      auto [ec, n] = co_await http::async_read_some(s, conn.buffer, parser, kTuple);
      low.expires_never();
      const size_t got = piece.size() - parser.roomLeft();
      parser.into(nullptr, 0);
      if (ec == http::error::need_buffer) ec = {};
      endAtTLSClose(parser, ec);
      if (ec) co_return fail("read response", ec, Clock::time_point::max());
      if (got == 0) continue;
      piece.resize(got);
      gate->readOn.reset();
      gate->timer.expires_at(Clock::time_point::max());
      {
        auto resume = std::make_shared<Resume>(gate);
        answer.onChunk(std::move(piece), [resume](bool readOn) { resume->fire(readOn); });
      }
      while (!gate->readOn) co_await gate->timer.async_wait(kTuple);
      if (!*gate->readOn) co_return base::Error("read response: the answer's reader stopped");
    }
    reusable = parser.keep_alive() && !parser.need_eof() && drained(conn);
    co_return base::Error();
  }


  base::Error fail(std::string_view what, const ErrorCode& ec, Clock::time_point deadline) const {
    if (ec == http::error::body_limit) {
      return base::Error(std::string(what) + ": answer body over " + std::to_string(settings_.maxBody) + " bytes");
    }
    if (ec == http::error::header_limit) return base::Error(std::string(what) + ": answer header block too large");
    if (ec == beast::error::timeout) {
      return base::Error(std::string(what) + (Clock::now() >= deadline ? ": deadline exceeded" : ": i/o timeout"));
    }
    return base::Error(std::string(what) + ": " + ec.message());
  }

  // The caller's loop when it runs one of the shared pool's; otherwise one
  // loop per calling thread, so the requests of one thread share their
  // connections.
  LoopPool& callersLoop() {
    const int i = httpserver::CurrentLoopIndex();
    if (i >= 0 && i < static_cast<int>(loops_.size()) && httpserver::CurrentLoop() == &loops_[i]->ioc) {
      return *loops_[i];
    }
    static std::atomic<unsigned> next{0};
    thread_local const unsigned mine = next.fetch_add(1);
    return *loops_[mine % loops_.size()];
  }

  // A slot under the cap over all loops, or false.
  bool reserve() {
    int n = total_.load();
    while (n < settings_.maxConns) {
      if (total_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }

  // A slot comes free: it goes to the longest waiter first. The count falls
  // before the waiters are looked at, and a waiter is listed before it
  // checks the count again, so no slot frees unseen by both.
  void slotFreed() {
    total_.fetch_sub(1);
    if (waiting_.load() > 0) grantFreeSlots();
  }

  void grantFreeSlots() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(waitMu_);
      while (!waiters_.empty() && reserve()) {
        woken.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
        waiting_.fetch_sub(1);
        woken.back()->granted = true;
      }
    }
    for (auto& w : woken) wake(w);
  }

  static void wake(const std::shared_ptr<Waiter>& w) {
    asio::post(w->loop->ioc, [w] { w->timer.cancel(); });
  }

  // A pooled connection of this loop, a slot to dial one, or a wait until
  // one of those frees up (at most connWait and never past the deadline).
  // A pooled connection that is no longer quiet (the upstream closed it, or
  // sent bytes nobody asked for) is dropped and the next one tried.
  Task<base::Result<Acquired>> acquire(LoopPool& lp, Clock::time_point deadline) {
    for (;;) {
      sweepExpired(lp, Clock::now());
      if (lp.idle.empty()) break;
      std::unique_ptr<Conn> candidate = std::move(lp.idle.back());
      lp.idle.pop_back();
      if (quiet(*candidate)) co_return Acquired{std::move(candidate), true};
      candidate.reset();
      slotFreed();
    }
    if (reserve()) co_return Acquired{nullptr, false};

    auto w = std::make_shared<Waiter>(lp);
    {
      std::lock_guard lock(waitMu_);
      waiters_.push_back(w);
      waiting_.fetch_add(1);
    }
    grantFreeSlots();  // a slot that came free before we were listed
    // Idle connections of other loops are no use here: each loop is asked
    // to close its oldest, so that its slot comes to us.
    std::weak_ptr<Client> weak = weak_from_this();
    for (auto& other : loops_) {
      if (other.get() == &lp) continue;
      asio::post(other->ioc, [weak, o = other.get()] {
        if (auto self = weak.lock()) self->evictOne(*o);
      });
    }
    const auto until = std::min(deadline, Clock::now() + settings_.connWait);
    for (;;) {
      std::unique_ptr<Conn> handed;
      {
        std::lock_guard lock(waitMu_);
        if (w->granted) {
          handed = std::move(w->conn);
          if (!handed) co_return Acquired{nullptr, false};
        } else {
          if (Clock::now() >= until) {
            if (std::erase(waiters_, w) > 0) waiting_.fetch_sub(1);
            co_return base::Error("no free upstream connection within " +
                                  std::to_string(settings_.connWait.count()) + "ms (" +
                                  std::to_string(settings_.maxConns) + " in use)");
          }
          // Checked and armed in one step on this loop: a wake-up posted to
          // the loop runs either before the check or after the wait began.
          w->timer.expires_at(until);
        }
      }
      if (handed) {
        // Handed over straight from a finished request: its slot is ours,
        // so a connection that is not quiet is replaced by a new one.
        if (quiet(*handed)) co_return Acquired{std::move(handed), true};
        co_return Acquired{nullptr, false};
      }
      co_await w->timer.async_wait(kTuple);
    }
  }

  // On lp's loop: while someone waits, the oldest idle connection here gives
  // up its slot.
  void evictOne(LoopPool& lp) {
    if (waiting_.load() == 0 || lp.idle.empty()) return;
    lp.idle.pop_front();
    slotFreed();
  }

  // Idle connections older than the idle lifetime leave the pool; the oldest
  // sit at the front.
  void sweepExpired(LoopPool& lp, Clock::time_point now) {
    while (!lp.idle.empty() && now - lp.idle.front()->idleSince >= settings_.idleLifetime) {
      lp.idle.pop_front();
      slotFreed();
    }
  }

  // On lp's loop: gives a connection back (null: it is closed). A waiter
  // on the same loop takes it as it is; one on another loop gets its slot
  // and dials there.
  void release(LoopPool& lp, std::unique_ptr<Conn> conn) {
    if (!conn) return slotFreed();
    if (waiting_.load() > 0) {
      std::shared_ptr<Waiter> w;
      {
        std::lock_guard lock(waitMu_);
        if (!waiters_.empty()) {
          w = std::move(waiters_.front());
          waiters_.pop_front();
          waiting_.fetch_sub(1);
          w->granted = true;
          if (w->loop == &lp) w->conn = std::move(conn);
        }
      }
      if (w) {
        conn.reset();  // for another loop: closed, its slot passed on
        return wake(w);
      }
    }
    conn->idleSince = Clock::now();
    lp.idle.push_back(std::move(conn));
    if (!lp.sweepArmed) {
      lp.sweepArmed = true;
      armSweep(lp);
    }
  }

  // While connections sit idle on a loop, a timer there closes the ones
  // that expired or that the upstream closed, so none lingers through a
  // quiet period.
  void armSweep(LoopPool& lp) {
    std::weak_ptr<Client> weak = weak_from_this();
    const auto every = std::min<Clock::duration>(settings_.idleLifetime, std::chrono::seconds(1));
    lp.sweepTimer.expires_after(every);
    lp.sweepTimer.async_wait([weak, l = &lp](const ErrorCode& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->sweep(*l);
    });
  }

  void sweep(LoopPool& lp) {
    sweepExpired(lp, Clock::now());
    for (auto it = lp.idle.begin(); it != lp.idle.end();) {
      if (quiet(**it)) {
        ++it;
      } else {
        it = lp.idle.erase(it);
        slotFreed();
      }
    }
    lp.sweepArmed = !lp.idle.empty();
    if (lp.sweepArmed) armSweep(lp);
  }

  Task<base::Result<std::unique_ptr<Conn>>> dial(Clock::time_point deadline) {
    dials_.fetch_add(1);
    auto ex = co_await asio::this_coro::executor;
    if (!settings_.unixSocket.empty()) {
      // Connected at once or refused at once (a full backlog among the
      // refusals): nothing to wait for.
      UnixStream s(ex);
      ErrorCode ec;
      s.socket().open(unixsock(), ec);
      if (!ec) {
        if (int e = base::ConnectUnixNow(s.socket().native_handle(), settings_.unixSocket); e != 0) {
          ec = ErrorCode(e, asio::error::get_system_category());
        }
      }
      if (ec) co_return base::Error("dial unix " + settings_.unixSocket + ": " + ec.message());
      co_return finish(std::make_unique<Conn>(std::in_place_type<UnixStream>, std::move(s)));
    }
    const std::string addr = settings_.host.find(':') != std::string::npos
                                 ? "[" + settings_.host + "]:" + settings_.port
                                 : settings_.host + ":" + settings_.port;
    asio::ip::basic_resolver<tcp, Exec> resolver(ex);
    auto [re, results] = co_await resolver.async_resolve(settings_.host, settings_.port, kTuple);
    if (re) co_return base::Error("dial tcp " + addr + ": " + re.message());
    TCPStream s(ex);
    s.expires_at(deadline);
    auto [ce, ep] = co_await s.async_connect(results, kTuple);
    if (ce) {
      co_return base::Error("dial tcp " + addr + ": " + (ce == beast::error::timeout ? "i/o timeout" : ce.message()));
    }
    s.socket().set_option(tcp::no_delay(true));
    if (!settings_.tls) co_return finish(std::make_unique<Conn>(std::in_place_type<TCPStream>, std::move(s)));

    TLSStream t(std::move(s), *tls_);
    ErrorCode ignored;
    asio::ip::make_address(settings_.host, ignored);
    const bool literal = !ignored;
    if (!literal && !SSL_set_tlsext_host_name(t.native_handle(), settings_.host.c_str())) {
      co_return base::Error("tls " + addr + ": cannot set server name");
    }
    t.set_verify_mode(ssl::verify_peer);
    auto why = std::make_shared<std::string>();
    t.set_verify_callback([host = settings_.host, why](bool preverified, ssl::verify_context& v) {
      const bool ok = ssl::host_name_verification(host)(preverified, v);
      if (!ok && why->empty()) {
        *why = preverified ? "certificate is not valid for " + host
                           : X509_verify_cert_error_string(X509_STORE_CTX_get_error(v.native_handle()));
      }
      return ok;
    });
    lowest(t).expires_at(std::min(deadline, Clock::now() + settings_.readTimeout));
    auto [he] = co_await t.async_handshake(ssl::stream_base::client, kTuple);
    if (he) co_return base::Error("tls handshake " + addr + ": " + (why->empty() ? he.message() : *why));
    lowest(t).expires_never();
    co_return finish(std::make_unique<Conn>(std::in_place_type<TLSStream>, std::move(t)));
  }

  std::unique_ptr<Conn> finish(std::unique_ptr<Conn> c) const {
    c->buffer.reserve(settings_.readBuf);
    return c;
  }

  const RouteClientSettings settings_;
  const std::shared_ptr<ssl::context> tls_;
  std::vector<std::unique_ptr<LoopPool>> loops_;  // one per loop of the shared pool
  std::atomic<int> total_{0};                     // idle + busy + being dialled, over all loops
  std::atomic<int> waiting_{0};                   // the length of waiters_
  std::mutex waitMu_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::atomic<int64_t> dials_{0};
};

}  // namespace

base::Result<std::shared_ptr<RouteClient>> NewRouteClient(RouteClientSettings settings) {
  std::shared_ptr<ssl::context> tls;
  if (settings.tls) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    ErrorCode ec;
    tls->set_default_verify_paths(ec);
    if (ec) return base::Error("tls roots: " + ec.message());
    if (!settings.extraCAFile.empty()) {
      tls->load_verify_file(settings.extraCAFile, ec);
      if (ec) return base::Error("tls ca " + settings.extraCAFile + ": " + ec.message());
    }
  }
  if (settings.maxConns < 1) settings.maxConns = 1;
  return std::shared_ptr<RouteClient>(std::make_shared<Client>(std::move(settings), std::move(tls)));
}

base::Result<ClientResponse> DoSync(RouteClient& c, ClientRequest req, std::chrono::steady_clock::time_point deadline) {
  std::promise<base::Result<ClientResponse>> p;
  auto f = p.get_future();
  c.Do(std::move(req), deadline, [&p](base::Result<ClientResponse> r) { p.set_value(std::move(r)); });
  return f.get();
}

}  // namespace quarn::agent::proxy
