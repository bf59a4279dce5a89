// The pool on Asio: each request runs as one coroutine on a strand of its own
// over the pool's I/O threads: take an idle connection (or a slot to dial one,
// or wait for either), write the records, read the answer, give the
// connection back. Deadlines are timers on the same strand that cancel the
// socket's pending operation.
#include "internal/agent/fastcgi/pool.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/header.h"
#include "internal/base/idle_socket.h"
#include "internal/base/quote.h"
#include "internal/base/syserror.h"
#include "internal/base/unix_connect.h"
#include "internal/base/url.h"

namespace quarn::agent::fastcgi {
namespace {

namespace asio = boost::asio;
using generic = asio::generic::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using ErrorCode = boost::system::error_code;
using MonoTime = std::chrono::steady_clock::time_point;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadBuffer = 16384;
constexpr char kZeros[8] = {};

asio::io_context& fcgiIOContext() {
  // Leaked on purpose: requests may still be in flight while the process
  // exits, and the threads must never be joined from a static destructor.
  struct Loop {
    asio::io_context ioc{2};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  };
  static Loop* loop = [] {
    auto* l = new Loop;
    for (int i = 0; i < 2; ++i) std::thread([l] { l->ioc.run(); }).detach();
    return l;
  }();
  return loop->ioc;
}

std::string ecText(const ErrorCode& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

struct fcgiConn {
  explicit fcgiConn(asio::io_context& ioc) : sock(ioc) {}
  generic::socket sock;
  std::array<char, kReadBuffer> buf;
  MonoTime lastUse{};  // when it was last put back; zero for a new connection
};
using ConnPtr = std::unique_ptr<fcgiConn>;

// A request waiting for a connection or a slot; woken on its strand.
struct Waiter {
  explicit Waiter(Strand s) : strand(s), timer(s) {}
  Strand strand;
  asio::steady_timer timer;
  bool granted = false;  // under the pool lock
  ConnPtr conn;          // handed over; null with granted: a slot to dial
};

// Runs `fire` once when the time is up, unless destroyed first. Lives on the
// strand of the request that made it, as does everything `fire` touches.
class Watchdog {
 public:
  Watchdog(Strand s, std::chrono::milliseconds d, std::function<void()> fire)
      : timer_(s), state_(std::make_shared<State>()) {
    state_->fire = std::move(fire);
    timer_.expires_after(d);
    timer_.async_wait([st = state_](const ErrorCode& ec) {
      if (ec || !st->active) return;
      st->fired = true;
      st->fire();
    });
  }
  ~Watchdog() {
    state_->active = false;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool active = true;
    bool fired = false;
    std::function<void()> fire;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

void cancelSocket(generic::socket& s) {
  ErrorCode ig;
  s.cancel(ig);
}

// The request's records ahead of the body (BEGIN_REQUEST, PARAMS) and the
// STDIN record headers; the body itself is sent from where it lies.
struct Encoded {
  std::string head;
  std::vector<std::array<char, kHeaderLen>> stdinHeaders;
};

Encoded encode(const std::string& docRoot, const std::string& index, const FCGIRequest& req) {
  const std::string contentType = contentTypeOf(req.headers);
  CGIInput in;
  in.docRoot = docRoot;
  in.index = index;
  in.method = req.method;
  in.uri = req.uri;
  in.host = req.host;
  in.clientIP = req.clientIP;
  in.headers = &req.headers;
  in.contentType = contentType;
  in.bodyLength = req.body.size();
  Encoded e;
  writeBeginRequest(e.head);
  writeStream(e.head, kParams, encodeParams(buildCGIParams(in)));
  for (size_t off = 0; off < req.body.size(); off += kMaxContent) {
    e.stdinHeaders.push_back(recordHeader(kStdin, std::min(kMaxContent, req.body.size() - off)));
  }
  e.stdinHeaders.push_back(recordHeader(kStdin, 0));
  return e;
}

}  // namespace

struct FCGIPool::Impl : std::enable_shared_from_this<FCGIPool::Impl> {
  std::string network;
  std::string addr;
  std::string dialHost;  // TCP: without brackets
  std::string dialPort;
  std::string docRoot;
  std::string index;
  int maxConns = 256;
  PoolTimings timings;
  std::shared_ptr<base::Clock> clock = base::SystemClock();
  asio::io_context& ioc = fcgiIOContext();

  mutable std::mutex mu;
  std::deque<ConnPtr> idle;  // oldest first
  int open = 0;              // slots held: idle, busy and dialling connections
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::atomic<int64_t> dials{0};
  // The requests on connections new to the pool that wait for the first
  // byte of their answer (under mu).
  struct FirstWait {
    MonoTime since;
    int fd;
  };
  std::list<FirstWait> firstWaits;

  MonoTime now() const { return clock->Now().mono; }

  // A connection is gone (closed, or its dial failed): its slot goes to the
  // first waiter, else back to the pool.
  void releaseSlot() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu);
      if (!waiters.empty()) {
        w = std::move(waiters.front());
        waiters.pop_front();
        w->granted = true;
      } else {
        --open;
      }
    }
    if (w) asio::post(w->strand, [w] { w->timer.cancel(); });
  }

  void closeConn(ConnPtr c) {
    ErrorCode ig;
    c->sock.close(ig);
    c.reset();
    releaseSlot();
  }

  // Back from a request: to the first waiter, else to idle; with idle full
  // it is closed.
  void put(ConnPtr c) {
    c->lastUse = now();
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu);
      if (!waiters.empty()) {
        w = std::move(waiters.front());
        waiters.pop_front();
        w->granted = true;
        w->conn = std::move(c);
      } else if (static_cast<int>(idle.size()) < maxConns) {
        idle.push_back(std::move(c));
        return;
      }
    }
    if (w) {
      asio::post(w->strand, [w] { w->timer.cancel(); });
      return;
    }
    closeConn(std::move(c));
  }

  // A server such as php-fpm gives a kept-alive connection one worker for as
  // long as it stays open, and takes a new connection from its listen queue
  // only when a worker's connection closes. A connection dialled while every
  // worker is held waits in that queue; were the connections coming back
  // kept and reused, it would wait there until the read timeout. So while a
  // request on a new connection is queued, connections coming back are
  // closed, each freeing its worker for the queue, and so are the idle ones
  // once it has waited `timings.queued` for its first byte. Over a unix
  // socket a request is queued while the server has not read it; over TCP
  // the kernel takes it either way, and one that has waited `timings.queued`
  // counts as queued. A server that serves every connection at once keeps
  // its connections.
  bool queuedElsewhere() {
    std::lock_guard lock(mu);
    const MonoTime t = now();
    for (const FirstWait& w : firstWaits) {
      if (network == "unix" ? unread(w.fd) : t - w.since > timings.queued) return true;
    }
    return false;
  }

  // Whether bytes written on the unix socket fd wait unread by its peer.
  static bool unread(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0;
  }

  // A pooled connection the server has closed (or that holds bytes nobody
  // asked for) must not carry the next request.
  static bool usable(fcgiConn& c) { return base::IdleSocketIsQuiet(c.sock.native_handle()); }

  ConnPtr takeIdle() {
    std::lock_guard lock(mu);
    if (idle.empty()) return nullptr;
    ConnPtr c = std::move(idle.front());
    idle.pop_front();
    return c;
  }

  // A free slot (null), a connection handed over by put, or the exhaustion error.
  asio::awaitable<base::Result<ConnPtr>> takeSlot(Strand s) {
    auto w = std::make_shared<Waiter>(s);
    {
      std::lock_guard lock(mu);
      if (open < maxConns) {
        ++open;
        co_return ConnPtr{};
      }
      waiters.push_back(w);
    }
    w->timer.expires_after(timings.slotWait);
    co_await w->timer.async_wait(kTuple);
    {
      std::lock_guard lock(mu);
      if (w->granted) co_return std::move(w->conn);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (*it == w) {
          waiters.erase(it);
          break;
        }
      }
    }
    co_return base::Error("fcgi pool exhausted (max " + std::to_string(maxConns) + " conns)");
  }

  asio::awaitable<base::Result<ConnPtr>> get(Strand s) {
    for (;;) {
      if (ConnPtr c = takeIdle()) {
        if (now() - c->lastUse > timings.idleLifetime) {
          closeConn(std::move(c));  // too old: its slot is free again; dial anew
        } else if (!usable(*c)) {
          closeConn(std::move(c));
          continue;
        } else {
          co_return std::move(c);
        }
      }
      auto slot = co_await takeSlot(s);
      if (!slot.ok()) co_return slot.error();
      if (ConnPtr c = std::move(*slot)) {
        if (!usable(*c)) {
          closeConn(std::move(c));
          continue;
        }
        co_return std::move(c);
      }
      co_return co_await dial(s);
    }
  }

  // Dials with the slot already held; a failure gives it back.
  asio::awaitable<base::Result<ConnPtr>> dial(Strand s) {
    dials.fetch_add(1);
    auto c = std::make_unique<fcgiConn>(ioc);
    ErrorCode ec;
    bool timedOut = false;
    {
      asio::ip::tcp::resolver resolver(s);
      Watchdog wd(s, timings.dial, [&] {
        resolver.cancel();
        cancelSocket(c->sock);
      });
      if (network == "unix") {
        // Connected at once or refused at once (a full backlog among the
        // refusals): nothing to wait for.
        c->sock.open(generic(AF_UNIX, 0), ec);
        if (!ec) {
          if (int e = base::ConnectUnixNow(c->sock.native_handle(), addr); e != 0) {
            ec = ErrorCode(e, asio::error::get_system_category());
          }
        }
      } else {
        auto [re, results] = co_await resolver.async_resolve(dialHost, dialPort, kTuple);
        ec = re;
        if (!re) {
          ec = asio::error::host_not_found;
          for (const auto& r : results) {
            ErrorCode ig;
            c->sock.close(ig);
            auto [e] = co_await c->sock.async_connect(generic::endpoint(r.endpoint()), kTuple);
            ec = e;
            if (!e || wd.fired()) break;
          }
        }
        if (!ec) {
          int one = 1;
          ::setsockopt(c->sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
      }
      timedOut = wd.fired();
    }
    if (timedOut || ec) {
      ErrorCode ig;
      c->sock.close(ig);
      releaseSlot();
      co_return base::Error("fcgi dial " + network + ":" + addr + ": " + (timedOut ? "i/o timeout" : ecText(ec)));
    }
    co_return std::move(c);
  }

  asio::awaitable<base::Error> execute(fcgiConn& c, const Encoded& e, const std::string& body, Strand s) {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(1 + e.stdinHeaders.size() * 3);
    bufs.emplace_back(e.head.data(), e.head.size());
    size_t off = 0;
    for (const auto& h : e.stdinHeaders) {
      bufs.emplace_back(h.data(), h.size());
      const size_t n = std::min(kMaxContent, body.size() - off);
      if (n == 0) break;
      bufs.emplace_back(body.data() + off, n);
      if (size_t pad = paddingFor(n)) bufs.emplace_back(kZeros, pad);
      off += n;
    }
    Watchdog wd(s, timings.write, [&c] { cancelSocket(c.sock); });
    auto [ec, n] = co_await asio::async_write(c.sock, bufs, kTuple);
    if (wd.fired()) co_return base::Error("fcgi: write: i/o timeout");
    if (ec) co_return base::Error("fcgi: write: " + ecText(ec));
    co_return base::Error();
  }

  // `reusable` turns false when bytes followed the end of the answer: they
  // would be read as the start of the next one, so the connection goes.
  asio::awaitable<base::Result<FCGIResponse>> readResponse(fcgiConn& c, Strand s, bool& reusable) {
    reusable = true;
    // On a new connection: in firstWaits until its first read ends; should
    // that take longer than `timings.queued`, the idle connections close.
    struct FirstRead {
      Impl* pool = nullptr;
      std::list<FirstWait>::iterator at;
      std::optional<Watchdog> queued;
      void done() {
        if (!pool) return;
        queued.reset();
        std::lock_guard lock(pool->mu);
        pool->firstWaits.erase(at);
        pool = nullptr;
      }
      ~FirstRead() { done(); }
    } first;
    if (c.lastUse == MonoTime{}) {
      const int fd = c.sock.native_handle();
      {
        std::lock_guard lock(mu);
        first.at = firstWaits.insert(firstWaits.end(), FirstWait{now(), fd});
      }
      first.pool = this;
      first.queued.emplace(s, timings.queued, [this, fd] {
        if (network != "unix" || unread(fd)) closeIdle();
      });
    }
    RecordReader rr(timings.maxResponse);
    Watchdog wd(s, timings.read, [&c] { cancelSocket(c.sock); });
    while (rr.state() == RecordReader::State::reading) {
      auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(c.buf), kTuple);
      first.done();
      if (n > 0) {
        size_t used = rr.Feed(std::string_view(c.buf.data(), n));
        if (rr.state() == RecordReader::State::done && used < n) reusable = false;
      }
      if (rr.state() != RecordReader::State::reading) break;
      if (wd.fired()) {
        rr.Fail("i/o timeout");
      } else if (ec == asio::error::eof) {
        rr.EndOfInput();
      } else if (ec) {
        rr.Fail(ecText(ec));
      }
    }
    if (rr.state() == RecordReader::State::failed) co_return rr.error();
    co_return parseFCGIStdout(rr.output());
  }

  asio::awaitable<base::Result<FCGIResponse>> exchange(Strand s, const FCGIRequest& req) {
    const Encoded enc = encode(docRoot, index, req);
    auto got = co_await get(s);
    if (!got.ok()) co_return got.error();
    ConnPtr c = std::move(*got);
    base::Error first = co_await execute(*c, enc, req.body, s);
    if (!first.ok()) {
      // Typically a pooled connection the server closed: once more on another.
      closeConn(std::move(c));
      auto again = co_await get(s);
      if (!again.ok()) co_return first;
      c = std::move(*again);
      base::Error second = co_await execute(*c, enc, req.body, s);
      if (!second.ok()) {
        closeConn(std::move(c));
        co_return second;
      }
    }
    bool reusable = true;
    auto res = co_await readResponse(*c, s, reusable);
    if (!res.ok()) {
      closeConn(std::move(c));
      co_return res.error();
    }
    if (reusable && !queuedElsewhere()) {
      put(std::move(c));
    } else {
      closeConn(std::move(c));
    }
    co_return res;
  }

  asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Impl> self, Strand s, FCGIRequest req, Done done) {
    base::Result<FCGIResponse> out = base::Error("fcgi: no answer");
    try {
      out = co_await exchange(s, req);
    } catch (const std::exception& e) {
      out = base::Error(std::string("fcgi: ") + e.what());
    }
    done(std::move(out));
  }

  void closeIdle() {
    std::deque<ConnPtr> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
    }
    for (auto& c : all) closeConn(std::move(c));
  }
};

FCGIPool::FCGIPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FCGIPool::~FCGIPool() = default;

const std::string& FCGIPool::network() const { return impl_->network; }
const std::string& FCGIPool::addr() const { return impl_->addr; }
const std::string& FCGIPool::DocRoot() const { return impl_->docRoot; }
const std::string& FCGIPool::Index() const { return impl_->index; }
int FCGIPool::maxConns() const { return impl_->maxConns; }

void FCGIPool::DoAsync(FCGIRequest req, Done done) {
  auto s = asio::make_strand(impl_->ioc);
  asio::co_spawn(s, impl_->run(impl_, s, std::move(req), std::move(done)), asio::detached);
}

base::Result<FCGIResponse> FCGIPool::Do(std::string_view method, std::string_view uri, std::string_view host,
                                        std::string_view clientIP, const domain::HeaderMap& headers,
                                        std::string body) {
  FCGIRequest req;
  req.method = std::string(method);
  req.uri = std::string(uri);
  req.host = std::string(host);
  req.clientIP = std::string(clientIP);
  req.headers = headers;
  req.body = std::move(body);
  std::promise<base::Result<FCGIResponse>> p;
  auto f = p.get_future();
  DoAsync(std::move(req), [&p](base::Result<FCGIResponse> r) { p.set_value(std::move(r)); });
  return f.get();
}

base::Result<FCGIResponse> FCGIPool::DoHTTP(const httpserver::Request& req, std::string_view clientIP) {
  domain::HeaderMap headers;
  for (const auto& h : req.headers) headers[base::CanonicalHeaderKey(h.name)].push_back(h.value);
  auto host = req.header("Host");
  return Do(req.method.empty() ? std::string_view("GET") : std::string_view(req.method),
            req.target.empty() ? std::string_view("/") : std::string_view(req.target),
            host ? *host : std::string_view(), clientIP, headers, req.body);
}

void FCGIPool::Close() { impl_->closeIdle(); }

void FCGIPool::SetClockForTest(std::shared_ptr<base::Clock> clock) { impl_->clock = std::move(clock); }
void FCGIPool::SetTimingsForTest(const PoolTimings& timings) { impl_->timings = timings; }

int FCGIPool::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}
int FCGIPool::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->idle.size());
}
int64_t FCGIPool::Dials() const { return impl_->dials.load(); }

base::Result<std::shared_ptr<FCGIPool>> ParseFCGIUpstream(std::string_view upstream, std::string_view docRoot,
                                                          std::string_view index, int64_t connLimit) {
  if (!upstream.starts_with("fcgi:")) return base::Error("not a FastCGI upstream: " + base::Quote(upstream));
  std::string_view rest = upstream.substr(5);
  auto impl = std::make_shared<FCGIPool::Impl>();
  std::string query;
  if (rest.starts_with("unix:")) {
    std::string_view t = rest.substr(5);
    std::string_view path = t;
    if (size_t q = t.find('?'); q != std::string_view::npos) {
      path = t.substr(0, q);
      query = std::string(t.substr(q + 1));
    }
    while (!path.empty() && path.back() == ':') path.remove_suffix(1);
    if (path.empty()) return base::Error("fcgi unix: empty socket path");
    impl->network = "unix";
    impl->addr = std::string(path);
  } else {
    auto u = base::ParseURL(upstream);
    if (!u.ok()) return base::Error("fcgi upstream parse: " + u.error().message());
    if (u->host.empty()) return base::Error("fcgi upstream: missing host");
    impl->network = "tcp";
    impl->dialHost = std::string(u->Hostname());
    impl->dialPort = u->Port().empty() ? std::string("9000") : std::string(u->Port());
    impl->addr = u->Port().empty() ? u->host + ":9000" : u->host;
    query = u->rawQuery;
  }
  impl->maxConns = connLimit > 0 ? static_cast<int>(std::min<int64_t>(connLimit, 1 << 20)) : 256;

  std::string qRoot, qIndex;
  bool haveRoot = false, haveIndex = false;
  for (auto& [k, v] : base::ParseQuery(query).pairs) {
    if (k == "root" && !haveRoot) {
      qRoot = v;
      haveRoot = true;
    } else if (k == "index" && !haveIndex) {
      qIndex = v;
      haveIndex = true;
    }
  }
  impl->docRoot = !docRoot.empty() ? std::string(docRoot) : qRoot;
  impl->index = !index.empty() ? std::string(index) : (!qIndex.empty() ? qIndex : std::string("index.php"));
  return std::make_shared<FCGIPool>(std::move(impl));
}

}  // namespace quarn::agent::fastcgi
