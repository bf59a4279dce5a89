// The server against real loopback and unix sockets, with raw clients for
// malformed, slow and pipelined input.
#include "internal/agent/httpserver/server.h"

#include <arpa/inet.h>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/agent/httpserver/asio_access.h"
#include "internal/agent/httpserver/refusal_log.h"
#include "internal/agent/httpserver/request_reader.h"
#include "internal/base/log.h"

namespace quarn::agent::httpserver {
namespace {

using namespace std::chrono_literals;

// ---- raw client side ----

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  std::string path;  // unix only
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

void listenTCP(Listener& l) {
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l.fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.fd, 64), 0);
  socklen_t len = sizeof a;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
}

// An IPv6 listener on addr ("::1", or "::" for a dual-stack one).
bool listenTCP6(Listener& l, const char* addr) {
  l.fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return false;
  int off = 0;
  ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, addr, &a.sin6_addr);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, 64) != 0) return false;
  socklen_t len = sizeof a;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin6_port);
  return true;
}

void listenUnix(Listener& l, const std::string& path) {
  l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l.fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.fd, 64), 0);
  l.path = path;
}

class Client {
 public:
  explicit Client(const Listener& l, bool v6 = false) {
    if (v6) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(l.port);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else if (!l.path.empty()) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", l.path.c_str());
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(l.port);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return ok_; }
  void limitReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  std::uint16_t localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more bytes into the buffer; false on close, error or timeout.
  bool fill(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  struct Answer {
    int status = 0;
    std::string head;  // status line and fields
    std::string body;
    bool chunked = false;
    std::optional<std::string> field(std::string_view name) const {
      std::string lower(name);
      for (auto& c : lower) c = static_cast<char>(std::tolower(c));
      size_t pos = head.find("\r\n");
      while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t end = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, end - pos - 2);
        size_t colon = line.find(':');
        std::string n = line.substr(0, colon);
        for (auto& c : n) c = static_cast<char>(std::tolower(c));
        if (colon != std::string::npos && n == lower) {
          size_t v = colon + 1;
          while (v < line.size() && line[v] == ' ') ++v;
          return line.substr(v);
        }
        pos = end;
      }
      return std::nullopt;
    }
  };

  // Reads one answer; status 0 when the connection ended first. headOnly:
  // the answer to a HEAD request (no body follows).
  Answer read(bool headOnly = false, std::chrono::milliseconds timeout = 10s) {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeout)) return a;
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    a.status = std::atoi(a.head.c_str() + 9);
    if (headOnly || a.status < 200 || a.status == 204 || a.status == 304) return a;
    if (auto te = a.field("Transfer-Encoding"); te && *te == "chunked") {
      a.chunked = true;
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill(timeout)) return Answer{};
        size_t n = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
        while (buf_.size() < le + 2 + n + 2)
          if (!fill(timeout)) return Answer{};
        a.body += buf_.substr(le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) return a;
      }
    }
    if (auto cl = a.field("Content-Length")) {
      size_t n = std::strtoul(cl->c_str(), nullptr, 10);
      while (buf_.size() < n)
        if (!fill(timeout)) return Answer{};
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return a;
    }
    while (fill(timeout)) {
    }
    a.body = std::move(buf_);
    buf_.clear();
    return a;
  }

  // True when the server closes the connection (with nothing more sent).
  bool closedByServer(std::chrono::milliseconds timeout = 10s) {
    while (!eof_)
      if (!fill(timeout)) break;
    return eof_ && buf_.empty();
  }

  std::string& pending() { return buf_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string buf_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// ---- server side ----

// A server on its own two-thread pool, serving one listener from a thread.
class Running {
 public:
  enum class Kind { kTCP, kUnix, kDualStack };
  Running(Settings s, Handler h, bool unixSocket = false)
      : Running(std::move(s), std::move(h), unixSocket ? Kind::kUnix : Kind::kTCP) {}
  Running(Settings s, Handler h, Kind kind) : pool_(IOPool::Create(2)) {
    if (kind == Kind::kDualStack) {
      if (!listenTCP6(listener, "::")) {
        skipped = true;
        return;
      }
    } else if (kind == Kind::kUnix) {
      dir_ = std::filesystem::temp_directory_path() / ("httpserver_test_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(counter_++));
      std::filesystem::create_directories(dir_);
      listenUnix(listener, (dir_ / "s.sock").string());
    } else {
      listenTCP(listener);
    }
    server = std::make_unique<Server>(std::move(s), std::move(h), pool_);
    serveResult_ = std::async(std::launch::async, [this] { return server->Serve(listener.fd); });
  }
  ~Running() {
    if (server) server->Shutdown(Duration::zero());
    if (serveResult_.valid()) serveResult_.wait();
    server.reset();
    pool_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  base::Error serveResult() { return serveResult_.get(); }

  bool skipped = false;  // no IPv6 here
  Listener listener;
  std::unique_ptr<Server> server;

 private:
  static inline std::atomic<int> counter_{0};
  std::shared_ptr<IOPool> pool_;
  std::filesystem::path dir_;
  std::future<base::Error> serveResult_;
};

Handler echo() {
  return [](std::shared_ptr<Exchange> ex) {
    Response r;
    r.headers.push_back({"X-Method", ex->request().method});
    r.headers.push_back({"X-Target", ex->request().target});
    r.body = ex->request().body;
    ex->Respond(std::move(r));
  };
}

// Hands exchanges to the test thread.
class Inbox {
 public:
  Handler handler() {
    return [this](std::shared_ptr<Exchange> ex) {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(ex));
      cv_.notify_all();
    };
  }
  std::shared_ptr<Exchange> take(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !q_.empty(); })) return nullptr;
    auto ex = std::move(q_.front());
    q_.pop_front();
    return ex;
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Exchange>> q_;
};

// ---- tests ----

TEST(Server, KeepAliveServerNameAndDefaultType) {
  struct Case {
    const char* name;
    std::optional<std::string> defaultType;
    bool reduceMemory;
    std::vector<Header> answerHeaders;
    std::optional<std::string> wantServer, wantType;
  } cases[] = {
      {"defaults", std::string(kDefaultContentType), false, {}, "quarn-test", std::string(kDefaultContentType)},
      {"no default type", std::nullopt, true, {}, "quarn-test", std::nullopt},
      {"own server and type kept", std::string(kDefaultContentType), false,
       {{"Server", "own"}, {"Content-Type", "application/json"}}, "own", "application/json"},
      {"own type without default", std::nullopt, false, {{"content-type", "text/html"}}, "quarn-test", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.name = "quarn-test";
    s.defaultContentType = c.defaultType;
    s.reduceMemory = c.reduceMemory;
    std::atomic<int> calls{0};
    Running srv(s, [&](std::shared_ptr<Exchange> ex) {
      ++calls;
      Response r;
      r.headers = c.answerHeaders;
      r.body = "hello " + ex->request().target;
      ex->Respond(std::move(r));
    });
    Client cl(srv.listener);
    ASSERT_TRUE(cl.connected());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(cl.send(get("/r" + std::to_string(i))));
      auto a = cl.read();
      ASSERT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "hello /r" + std::to_string(i));
      EXPECT_EQ(a.field("Server"), c.wantServer);
      EXPECT_EQ(a.field("Content-Type"), c.wantType);
      EXPECT_EQ(a.field("Content-Length"), std::to_string(a.body.size()));
      EXPECT_FALSE(a.field("Connection").has_value());
      // Exactly one Server field.
      EXPECT_EQ(a.head.find("erver:"), a.head.rfind("erver:"));
    }
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(srv.server->Connections(), 1u);
  }
}

TEST(Server, RequestPartsPeerAndClose) {
  Inbox inbox;
  Running srv(Settings{}, inbox.handler());
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send("POST /p?q=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto ex = inbox.take();
  ASSERT_NE(ex, nullptr);
  const Request& r = ex->request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/p?q=1");
  EXPECT_EQ(r.versionMajor, 1);
  EXPECT_EQ(r.versionMinor, 1);
  EXPECT_EQ(r.body, "abcde");
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[1].name, "X-A");
  EXPECT_EQ(r.headers[2].name, "x-a");
  EXPECT_EQ(r.headers[2].value, "2");
  EXPECT_EQ(r.header("X-a"), "1");
  EXPECT_TRUE(r.peer.isTCP);
  EXPECT_EQ(r.peer.ip, "127.0.0.1");
  EXPECT_EQ(r.peer.port, cl.localPort());
  EXPECT_EQ(r.local.port, srv.listener.port);
  // Header values cannot smuggle fields; an invalid name is dropped.
  ex->Respond({201, {{"X-Bad", "a\r\nInjected: 1"}, {"Bad Name", "x"}, {"Connection", "close"}}, "made"});
  auto a = cl.read();
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "made");
  EXPECT_EQ(a.field("X-Bad"), "a  Injected: 1");
  EXPECT_FALSE(a.field("Injected").has_value());
  EXPECT_FALSE(a.field("Bad Name").has_value());
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(cl.closedByServer());

  // HTTP/1.0 closes unless asked to stay; HEAD gets the length but no body.
  Client c10(srv.listener);
  ASSERT_TRUE(c10.send("HEAD /h HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto ex2 = inbox.take();
  ASSERT_NE(ex2, nullptr);
  ex2->Respond({200, {}, "12345"});
  a = c10.read(/*headOnly=*/true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.field("Content-Length"), "5");
  EXPECT_EQ(a.field("Connection"), "keep-alive");
  ASSERT_TRUE(c10.send("GET /x HTTP/1.0\r\n\r\n"));
  auto ex3 = inbox.take();
  ASSERT_NE(ex3, nullptr);
  ex3->Respond({200, {}, "x"});
  a = c10.read();
  EXPECT_EQ(a.body, "x");  // no body bytes of the HEAD answer came before it
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(c10.closedByServer());

  // Connection fields add up: a "close" in a later one closes too.
  Client twice(srv.listener);
  ASSERT_TRUE(twice.send("GET /t HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n"));
  auto ex4 = inbox.take();
  ASSERT_NE(ex4, nullptr);
  ex4->Respond({200, {}, "t"});
  a = twice.read();
  EXPECT_EQ(a.body, "t");
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(twice.closedByServer());
}

TEST(Server, DroppedOrThrowingHandlerAnswers500) {
  std::atomic<int> n{0};
  Running srv(Settings{}, [&](std::shared_ptr<Exchange>) {
    if (++n == 2) throw std::runtime_error("boom");
  });
  for (int i = 0; i < 2; ++i) {
    Client cl(srv.listener);
    ASSERT_TRUE(cl.send(get("/")));
    auto a = cl.read();
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(cl.closedByServer());
  }
}

// A server whose last owner is its own handler (a proxy dropped while its
// last request is answered) is shut down off the loop: the loop goes on
// serving the pool's other servers instead of waiting for itself.
TEST(Server, ALastOwnerLettingGoInAHandlerLeavesTheLoopServing) {
  auto pool = IOPool::Create(1);
  Listener la, lb;
  listenTCP(la);
  listenTCP(lb);
  auto owner = std::make_shared<std::shared_ptr<Server>>();
  *owner = std::make_shared<Server>(
      Settings{},
      [owner](std::shared_ptr<Exchange> ex) {
        ex->Respond(Response{});
        owner->reset();
      },
      pool);
  (*owner)->ServeAsync(la.fd, [](base::Error) {});
  Server other(Settings{}, echo(), pool);
  other.ServeAsync(lb.fd, [](base::Error) {});

  Client first(la);
  ASSERT_TRUE(first.send(get("/")));
  EXPECT_EQ(first.read().status, 200);
  Client next(lb);
  ASSERT_TRUE(next.send(get("/after")));
  auto a = next.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.field("X-Target"), "/after");
  EXPECT_TRUE(other.Shutdown(5s).ok());
}

TEST(Server, ExpectContinue) {
  Settings s;
  s.bodyLimit = 100;
  Running srv(s, echo());
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = cl.read();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(cl.send("hello"));
  auto a = cl.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");

  // Too large: 413 at once, no 100, body never asked for.
  Client big(srv.listener);
  ASSERT_TRUE(big.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n"));
  a = big.read();
  EXPECT_EQ(a.status, 413);
  EXPECT_TRUE(big.closedByServer());
}

TEST(Server, BadInputAnswersAndCloses) {
  Settings s;
  s.name = "quarn-test";
  s.bodyLimit = 16;
  s.headerLimit = 1024;
  std::string mpType = "Content-Type: multipart/form-data; boundary=XB\r\n";
  auto post = [](std::string fields, std::string body) {
    return "POST /p HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + body;
  };
  std::string goodMP = "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XB--\r\n";
  std::string badMP = "--XB\r\nContent-Disposition: form-data\r\n1\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int want;
    bool preCheck = true;
  } cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9x\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"header block too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"announced body too large, unsent", post("Content-Length: 17\r\n", ""), 413},
      {"chunked body too large", post("Transfer-Encoding: chunked\r\n", "11\r\n" + std::string(17, 'x') + "\r\n0\r\n\r\n"), 413},
      {"length with chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"chunked with length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n"), 400},
      {"two lengths", post("Content-Length: 3\r\nContent-Length: 3\r\n", "abc"), 400},
      {"length list", post("Content-Length: 3, 3\r\n", "abc"), 400},
      {"differing lengths", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), 400},
      {"coding not chunked", post("Transfer-Encoding: gzip\r\n", "abc"), 400},
      {"coding besides chunked", post("Transfer-Encoding: gzip, chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), 501},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"target of no form", "GET abc HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      // Answered at once, not at the read timeout: the client keeps the
      // connection open, and read() waits far less than the test's timeout.
      {"chunk line ended by a bare LF", post("Transfer-Encoding: chunked\r\n", "3\nabc\n0\n\n"), 400},
      {"chunk data ended by a bare LF", post("Transfer-Encoding: chunked\r\n", "3\r\nabc\n0\r\n\r\n"), 400},
      {"bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"), 400},
      {"broken multipart", post(mpType + "Content-Length: " + std::to_string(badMP.size()) + "\r\n", badMP), 400},
      {"good multipart", post(mpType + "Content-Length: " + std::to_string(goodMP.size()) + "\r\n", goodMP), 200},
      {"broken multipart unchecked", post(mpType + "Content-Length: " + std::to_string(badMP.size()) + "\r\n", badMP),
       200, false},
  };
  s.bodyLimit = 64;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings cs = s;
    cs.preCheckMultipart = c.preCheck;
    // The multipart cases need a larger body limit than the limit cases.
    if (std::string_view(c.name).find("multipart") == std::string_view::npos) cs.bodyLimit = 16;
    Running srv(cs, echo());
    Client cl(srv.listener);
    ASSERT_TRUE(cl.send(c.bytes));
    auto a = cl.read(false, 3s);
    EXPECT_EQ(a.status, c.want);
    if (c.want == 200) {
      EXPECT_EQ(a.body, c.bytes.substr(c.bytes.find("\r\n\r\n") + 4));  // raw bytes kept
      continue;
    }
    EXPECT_EQ(a.field("Connection"), "close");
    EXPECT_EQ(a.field("Server"), "quarn-test");
    EXPECT_TRUE(cl.closedByServer());
  }
}

// Every refusal leaves one line with the client and the reason, and a
// client that sends garbage in a loop cannot flood the log.
std::mutex logMu;
std::vector<std::string> logLines;
void captureLog(std::string_view line) {
  std::lock_guard lk(logMu);
  logLines.emplace_back(line);
}

TEST(Server, RefusalsLogOneRateLimitedLineEach) {
  base::SetLogSinkForTest(captureLog);
  {
    std::lock_guard lk(logMu);
    logLines.clear();
  }
  std::this_thread::sleep_for(1100ms);  // a fresh second of the limiter
  Running srv(Settings{}, echo());
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "missing Host (400)"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "unsupported Transfer-Encoding (501)"},
      {"GET abc HTTP/1.1\r\nHost: t\r\n\r\n", "bad request target (400)"},
  };
  for (const auto& [bytes, reason] : cases) {
    Client cl(srv.listener);
    ASSERT_TRUE(cl.send(bytes));
    EXPECT_GT(cl.read().status, 399);
  }
  {
    std::lock_guard lk(logMu);
    ASSERT_EQ(logLines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NE(logLines[i].find("[http] refused request from 127.0.0.1: " + cases[i].second), std::string::npos)
          << logLines[i];
    }
  }
  // 40 more within the same second: at most the rate is written.
  for (int i = 0; i < 40; ++i) {
    Client cl(srv.listener);
    ASSERT_TRUE(cl.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(cl.read().status, 400);
  }
  {
    std::lock_guard lk(logMu);
    EXPECT_LE(logLines.size(), 3u + kRefusalLinesPerSecond);
  }
  // The next second's first line tells how many were held back.
  std::this_thread::sleep_for(1100ms);
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(cl.read().status, 400);
  {
    std::lock_guard lk(logMu);
    EXPECT_NE(logLines.back().find("more not logged)"), std::string::npos) << logLines.back();
  }
  base::SetLogSinkForTest(nullptr);
}

// The body budget: a body that does not fit gets 503 before it is read, a
// held exchange keeps its share until it is released, and a chunked body
// is refused once it outgrows what is left.
TEST(Server, BodyBudgetRefusesWhatDoesNotFit) {
  Settings s;
  s.bodyBudget = std::make_shared<BodyBudget>(200u << 10);
  Inbox inbox;
  Running srv(s, inbox.handler());
  auto post = [](size_t n) {
    return "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'x');
  };
  Client first(srv.listener);
  ASSERT_TRUE(first.send(post(150u << 10)));
  auto held = inbox.take();
  ASSERT_TRUE(held);
  EXPECT_EQ(s.bodyBudget->inUse(), 150u << 10);

  Client second(srv.listener);
  // The head alone: the 503 comes without the body being sent.
  ASSERT_TRUE(second.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"));
  auto refused = second.read(false, 3s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.field("Connection"), "close");

  Client chunked(srv.listener);
  std::string big(40u << 10, 'c');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", big.size());
  ASSERT_TRUE(chunked.send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunks;
  for (int i = 0; i < 4; ++i) chunks += std::string(size) + "\r\n" + big + "\r\n";
  chunked.send(chunks);  // the server may close before it has all of it
  EXPECT_EQ(chunked.read(false, 3s).status, 503);

  held->Respond(Response{});
  EXPECT_EQ(first.read().status, 200);
  held.reset();
  for (int i = 0; i < 100 && s.bodyBudget->inUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.bodyBudget->inUse(), 0u);

  Client third(srv.listener);
  ASSERT_TRUE(third.send(post(100000)));
  auto ex = inbox.take();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->request().body.size(), 100000u);
  ex->Respond(Response{});
  EXPECT_EQ(third.read().status, 200);
}

// bodyHeadAnswer sees the head before any of the body is read, and before
// a 100 Continue.
TEST(Server, BodyHeadAnswerBeforeTheBody) {
  Settings s;
  s.bodyHeadAnswer = [](const Request& head) -> std::optional<Response> {
    if (head.target != "/early") return std::nullopt;
    Response r;
    r.status = 403;
    r.body = "no";
    return r;
  };
  Running srv(s, echo());
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send("POST /early HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n"));
  auto a = cl.read(false, 3s);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "no");
  EXPECT_EQ(a.field("Connection"), "close");
  Client ok(srv.listener);
  ASSERT_TRUE(ok.send("POST /late HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi"));
  EXPECT_EQ(ok.read().body, "hi");
}

TEST(Server, OverLimitAnswerChosenFromTheHead) {
  Settings s;
  s.name = "quarn-test";
  s.bodyLimit = 16;
  s.defaultContentType = std::nullopt;
  std::mutex mu;
  std::vector<Request> seen;
  s.overLimitAnswer = [&](const Request& head) -> std::optional<Response> {
    {
      std::lock_guard lk(mu);
      seen.push_back(head);
    }
    if (head.target == "/plain") return std::nullopt;
    if (head.target == "/throws") throw std::runtime_error("hook failed");
    Response r;
    r.status = 422;
    r.headers = {{"Content-Type", "application/json"}, {"X-Tag-Seen", std::string(head.header("X-Tag").value_or(""))}};
    r.body = R"({"error":"too big"})";
    return r;
  };
  Running srv(s, echo());
  auto req = [](std::string method, std::string target, std::string framing, std::string body) {
    return method + " " + target + " HTTP/1.1\r\nHost: t\r\nX-Tag: " + target + "\r\n" + framing + "\r\n" + body;
  };
  const std::string announced = "Content-Length: 17\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string chunks = "9\r\n" + std::string(9, 'x') + "\r\n9\r\n" + std::string(9, 'y') + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
    bool head = false;
  } cases[] = {
      {"announced, unsent", req("POST", "/custom", announced, ""), 422, R"({"error":"too big"})"},
      {"by chunks", req("PUT", "/custom", chunked, chunks), 422, R"({"error":"too big"})"},
      {"HEAD gets the head only", req("HEAD", "/custom", announced, ""), 422, "", true},
      {"hook declines", req("POST", "/plain", announced, ""), 413, "413 Payload Too Large"},
      {"hook throws", req("POST", "/throws", chunked, chunks), 413, "413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv.listener);
    ASSERT_TRUE(cl.send(c.bytes));
    auto a = cl.read(c.head);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.field("Connection"), "close");
    EXPECT_EQ(a.field("Server"), "quarn-test");
    if (c.status == 422) {
      EXPECT_EQ(a.field("Content-Type"), "application/json");
      EXPECT_EQ(a.field("Content-Length"), "19");
      EXPECT_EQ(a.field("X-Tag-Seen"), "/custom");
    } else {
      EXPECT_EQ(a.field("Content-Type"), std::string(kDefaultContentType));
    }
    EXPECT_TRUE(cl.closedByServer());
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[1].method, "PUT");
    ASSERT_EQ(seen[1].headers.size(), 3u);
    EXPECT_EQ(seen[1].headers[2].name, "Transfer-Encoding");
    EXPECT_TRUE(seen[1].body.empty());
    EXPECT_TRUE(seen[1].peer.isTCP);
    EXPECT_EQ(seen[1].peer.ip, "127.0.0.1");
  }
  // Within the limit the hook is not asked.
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send("POST /custom HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'z')));
  EXPECT_EQ(cl.read().status, 200);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.size(), 5u);
}

TEST(Server, ReadAndIdleTimeouts) {
  Settings s;
  s.readTimeout = 300ms;
  s.idleTimeout = 200ms;
  std::atomic<int> calls{0};
  Running srv(s, [&](std::shared_ptr<Exchange> ex) {
    ++calls;
    ex->Respond({200, {}, "ok"});
  });
  // A trickling client is cut at the read timeout, without an answer.
  Client slow(srv.listener);
  auto start = std::chrono::steady_clock::now();
  std::string req = get("/slow");
  bool cut = false;
  for (char c : req) {
    if (!slow.send(std::string_view(&c, 1))) {
      cut = true;
      break;
    }
    if (!slow.fill(100ms) && slow.closedByServer(0ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut || slow.closedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(calls.load(), 0);

  // A client that sends nothing is closed too; a kept-alive one after the idle timeout.
  Client silent(srv.listener);
  EXPECT_TRUE(silent.closedByServer());
  Client idle(srv.listener);
  ASSERT_TRUE(idle.send(get("/a")));
  EXPECT_EQ(idle.read().status, 200);
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_EQ(calls.load(), 1);
}

// An idle timeout longer than the read timeout: the kept-alive connection
// stays open past the read timeout, takes its next request then, and closes
// once it has been quiet for the idle timeout after its last answer.
TEST(Server, IdleTimeoutLongerThanTheReadTimeout) {
  Settings s;
  s.readTimeout = 150ms;
  s.idleTimeout = 600ms;
  Running srv(s, [](std::shared_ptr<Exchange> ex) {
    std::thread([ex] { ex->Respond({200, {}, ex->request().target}); }).detach();
  });
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send(get("/1")));
  EXPECT_EQ(cl.read().body, "/1");
  EXPECT_FALSE(cl.fill(300ms));
  EXPECT_FALSE(cl.closedByServer(0ms));
  ASSERT_TRUE(cl.send(get("/2")));
  EXPECT_EQ(cl.read().body, "/2");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_FALSE(cl.fill(400ms));
  EXPECT_FALSE(cl.closedByServer(0ms));
  EXPECT_TRUE(cl.closedByServer());
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 550ms);
}

TEST(Server, WriteTimeoutCutsAStalledReader) {
  Settings s;
  s.writeTimeout = 300ms;
  Running srv(s, [](std::shared_ptr<Exchange> ex) { ex->Respond({200, {}, std::string(64 << 20, 'x')}); });
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send(get("/big")));
  // Read nothing for ten times the timeout (room for a starved I/O thread
  // on a loaded machine): the server gives up on the answer and closes.
  std::this_thread::sleep_for(3s);
  size_t got = 0;
  while (cl.fill(5s)) got += cl.pending().size(), cl.pending().clear();
  EXPECT_LT(got, size_t(64) << 20);
}

TEST(Server, PipelinedRequestsAnsweredInOrder) {
  Inbox inbox;
  Running srv(Settings{}, inbox.handler());
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send(get("/1") + get("/2") + get("/3")));
  for (int i = 1; i <= 3; ++i) {
    auto ex = inbox.take();
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->request().target, "/" + std::to_string(i));
    // The next request is read only after this answer is written.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(inbox.size(), 0u);
    std::thread([ex] { ex->Respond({200, {}, ex->request().target}); }).join();
    auto a = cl.read();
    EXPECT_EQ(a.body, "/" + std::to_string(i));
  }
}

// Answers given on the connection's loop: inside the handler's call, or
// later from a task on that loop (as an upstream's answer comes). A run of
// pipelined requests mixing both is answered in order, and so is an answer
// too large for the socket to take in one write, read slowly.
TEST(Server, AnswersOnTheLoopInsideAndAfterTheHandler) {
  const std::string big(24u << 20, 'L');
  Running srv(Settings{}, [&big](std::shared_ptr<Exchange> ex) {
    const std::string target = ex->request().target;
    if (target.starts_with("/now")) return ex->Respond({200, {}, target});
    boost::asio::io_context* loop = CurrentLoop();
    ASSERT_NE(loop, nullptr);
    boost::asio::post(*loop, [ex, target, &big] { ex->Respond({200, {}, target == "/later-big" ? big : target}); });
  });
  Client cl(srv.listener);
  std::string run;
  for (int i = 0; i < 600; ++i) run += get((i % 2 == 0 ? "/now" : "/later") + std::to_string(i));
  ASSERT_TRUE(cl.send(run));
  for (int i = 0; i < 600; ++i) {
    auto a = cl.read();
    ASSERT_EQ(a.body, (i % 2 == 0 ? "/now" : "/later") + std::to_string(i));
  }
  ASSERT_TRUE(cl.send(get("/later-big") + get("/now-after")));
  std::this_thread::sleep_for(300ms);  // the socket's buffers fill; the rest waits for the reader
  auto a = cl.read(false, 30s);
  EXPECT_EQ(a.body.size(), big.size());
  EXPECT_TRUE(a.body == big);
  EXPECT_EQ(cl.read().body, "/now-after");
  EXPECT_TRUE(cl.pending().empty());
}

TEST(Server, StreamedAnswer) {
  Inbox inbox;
  Settings s;
  s.defaultContentType.reset();
  Running srv(s, inbox.handler());
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send(get("/stream")));
  auto ex = inbox.take();
  ASSERT_NE(ex, nullptr);
  std::promise<std::vector<bool>> results;
  std::thread producer([ex, &results] {
    ex->StartStream(200, {{"Content-Type", "text/event-stream"}});
    auto written = std::make_shared<std::vector<bool>>();
    auto mu = std::make_shared<std::mutex>();
    std::promise<void> all;
    auto left = std::make_shared<std::atomic<int>>(3);
    for (int i = 0; i < 3; ++i)
      ex->Write("frame " + std::to_string(i) + "\n", [=, &all](bool ok) {
        std::lock_guard lk(*mu);
        written->push_back(ok);
        if (--*left == 0) all.set_value();
      });
    all.get_future().wait();
    ex->End();
    results.set_value(*written);
  });
  auto a = cl.read();
  producer.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.chunked);
  EXPECT_EQ(a.field("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.body, "frame 0\nframe 1\nframe 2\n");
  EXPECT_EQ(results.get_future().get(), (std::vector<bool>{true, true, true}));
  // The connection goes on after the stream.
  ASSERT_TRUE(cl.send(get("/after")));
  ex = inbox.take();
  ASSERT_NE(ex, nullptr);
  ex->Respond({204, {}, ""});
  EXPECT_EQ(cl.read().status, 204);

  // A client that goes away ends the stream: writes report false.
  ASSERT_TRUE(cl.send(get("/gone")));
  ex = inbox.take();
  ASSERT_NE(ex, nullptr);
  ex->StartStream(200, {});
  cl.close();
  bool sawFailure = false;
  for (int i = 0; i < 200 && !sawFailure; ++i) {
    std::promise<bool> p;
    ex->Write(std::string(4096, 'x'), [&p](bool ok) { p.set_value(ok); });
    sawFailure = !p.get_future().get();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sawFailure);
  EXPECT_TRUE(ex->ClientGone());
  // Calls after the end are ignored; their callbacks still run.
  std::promise<bool> late;
  ex->End();
  ex->Write("x", [&late](bool ok) { late.set_value(ok); });
  EXPECT_FALSE(late.get_future().get());
}

// Streams of known length go out unframed under their Content-Length; one
// ended short of it, and a chunked one aborted, close the connection after
// what was written, so the client sees a cut answer and never the next one.
TEST(Server, SizedAndAbortedStreams) {
  Inbox inbox;
  Running srv(Settings{}, inbox.handler());
  {
    SCOPED_TRACE("sized, whole; then the connection goes on");
    Client cl(srv.listener);
    ASSERT_TRUE(cl.send(get("/sized")));
    auto ex = inbox.take();
    ASSERT_NE(ex, nullptr);
    std::thread([ex] {
      ex->StartSizedStream(200, {{"Content-Length", "99"}}, 10);
      ex->Write("hello");
      ex->Write("world");
      ex->End();
    }).join();
    auto a = cl.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.chunked);
    EXPECT_EQ(a.field("Content-Length"), "10");
    EXPECT_FALSE(a.field("Connection").has_value());
    EXPECT_EQ(a.body, "helloworld");
    ASSERT_TRUE(cl.send("HEAD /sized HTTP/1.1\r\nHost: t\r\n\r\n"));
    ex = inbox.take();
    ASSERT_NE(ex, nullptr);
    ex->StartSizedStream(200, {}, 1234);
    ex->Write("not sent");
    ex->End();
    a = cl.read(/*headOnly=*/true);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.field("Content-Length"), "1234");
    ASSERT_TRUE(cl.send(get("/after")));
    ex = inbox.take();
    ASSERT_NE(ex, nullptr);
    ex->Respond({200, {}, "after"});
    EXPECT_EQ(cl.read().body, "after");  // nothing of the HEAD's length was sent
  }
  struct Case {
    const char* name;
    std::optional<std::uint64_t> length;  // a sized stream's; none: chunked
    std::string chunk;
    bool abort;
    std::string wantBody;  // the raw bytes after the head
  } cases[] = {
      {"sized, ended short", 10, "hello", false, "hello"},
      {"sized, aborted", 10, "hel", true, "hel"},
      {"sized, given too much", 4, "abcdef", false, "abcd"},
      {"chunked, aborted", std::nullopt, "part", true, "4\r\npart\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv.listener);
    // The second request is on its way: it must not be answered here.
    ASSERT_TRUE(cl.send(get("/cut") + get("/next")));
    auto ex = inbox.take();
    ASSERT_NE(ex, nullptr);
    std::thread([ex, &c] {
      if (c.length)
        ex->StartSizedStream(200, {}, *c.length);
      else
        ex->StartStream(200, {});
      ex->Write(c.chunk);
      if (c.abort)
        ex->Abort();
      else
        ex->End();
    }).join();
    while (cl.fill()) {
    }
    const std::string& got = cl.pending();
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(got.substr(end + 4), c.wantBody);
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos);
    EXPECT_EQ(inbox.size(), 0u);
  }
}

// Write's callback reports a chunk written to the socket, not queued: a
// producer that waits for it holds a chunk at a time. A stream's write
// timeout counts from its last progress: a slow reader that keeps reading
// outlives it, one that stops is cut about one timeout after it stopped.
TEST(Server, StreamBackPressureAndProgressTimeout) {
  Settings s;
  s.writeTimeout = 1s;
  Inbox inbox;
  Running srv(s, inbox.handler());
  const std::string chunk(64u << 10, 'x');

  // Writes the next chunk once the previous one is written; stops at
  // `total` bytes or at the first failure. Returns the bytes reported
  // written and when the last of them was.
  struct Produced {
    size_t written = 0;
    bool failed = false;
    std::chrono::steady_clock::time_point lastWritten, failedAt;
  };
  auto produce = [&chunk](std::shared_ptr<Exchange> ex, size_t total) {
    Produced p;
    ex->StartStream(200, {});
    while (p.written < total) {
      std::promise<bool> done;
      ex->Write(chunk, [&done](bool ok) { done.set_value(ok); });
      if (!done.get_future().get()) {
        p.failed = true;
        p.failedAt = std::chrono::steady_clock::now();
        return p;
      }
      p.written += chunk.size();
      p.lastWritten = std::chrono::steady_clock::now();
    }
    ex->End();
    return p;
  };

  {
    SCOPED_TRACE("a slow reader");
    Client cl(srv.listener);
    ASSERT_TRUE(cl.send(get("/slow")));
    auto ex = inbox.take();
    ASSERT_NE(ex, nullptr);
    cl.limitReceiveBuffer(64u << 10);  // the kernel's buffering does not hide the pace
    const size_t total = 16u << 20;
    auto started = std::chrono::steady_clock::now();
    auto producer = std::async(std::launch::async, produce, ex, total);
    // At most 64 KiB every 16 ms: about 4 MB/s.
    for (;;) {
      std::this_thread::sleep_for(16ms);
      if (!cl.fill()) break;
      if (cl.pending().ends_with("\r\n0\r\n\r\n")) break;
    }
    auto p = producer.get();
    EXPECT_FALSE(p.failed);
    EXPECT_EQ(p.written, total);
    EXPECT_GT(std::chrono::steady_clock::now() - started, s.writeTimeout);
    EXPECT_TRUE(cl.pending().ends_with("\r\n0\r\n\r\n"));
    EXPECT_GT(cl.pending().size(), total);
    EXPECT_FALSE(ex->ClientGone());
  }
  {
    SCOPED_TRACE("a reader that stops");
    Client cl(srv.listener);
    ASSERT_TRUE(cl.send(get("/stalled")));
    auto ex = inbox.take();
    ASSERT_NE(ex, nullptr);
    auto p = produce(ex, size_t(1) << 40);
    ASSERT_TRUE(p.failed);
    // What was reported written fits in the sockets' buffers.
    EXPECT_LT(p.written, size_t(64) << 20);
    EXPECT_GE(p.failedAt - p.lastWritten, 900ms);
    EXPECT_TRUE(ex->ClientGone());
  }
}

// An endless stream does not hold Shutdown: an idle one gets its proper
// end at once, one whose client stopped reading is cut after the grace.
TEST(Server, ShutdownEndsEndlessStreams) {
  Inbox inbox;
  Running srv(Settings{}, inbox.handler());
  Client idle(srv.listener), stuck(srv.listener);
  ASSERT_TRUE(idle.send(get("/events")));
  auto a = inbox.take();
  ASSERT_NE(a, nullptr);
  a->StartEndlessStream(200, {});
  std::promise<bool> first;
  a->Write("frame\n", [&first](bool ok) { first.set_value(ok); });
  ASSERT_TRUE(first.get_future().get());

  ASSERT_TRUE(stuck.send(get("/events")));
  auto b = inbox.take();
  ASSERT_NE(b, nullptr);
  b->StartEndlessStream(200, {});
  // More than the socket buffers hold, never read.
  std::promise<bool> big;
  b->Write(std::string(64u << 20, 'x'), [&big](bool ok) { big.set_value(ok); });

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv.server->Shutdown(kNoDeadline).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  auto got = idle.read();
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.chunked);
  EXPECT_EQ(got.body, "frame\n");
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_FALSE(big.get_future().get());
  // Writes after the end report false.
  std::promise<bool> late;
  a->Write("more", [&late](bool ok) { late.set_value(ok); });
  EXPECT_FALSE(late.get_future().get());
  EXPECT_TRUE(a->ClientGone());
}

TEST(Server, ShutdownFinishesRequestsWithinTheBound) {
  Inbox inbox;
  Running srv(Settings{}, inbox.handler());
  Client busy(srv.listener), idle(srv.listener);
  ASSERT_TRUE(idle.send(get("/first")));
  auto first = inbox.take();
  ASSERT_NE(first, nullptr);
  first->Respond({200, {}, "1"});
  ASSERT_EQ(idle.read().status, 200);
  ASSERT_TRUE(busy.send(get("/slow")));
  auto ex = inbox.take();
  ASSERT_NE(ex, nullptr);

  auto shut = std::async(std::launch::async, [&] { return srv.server->Shutdown(10s); });
  // The listener closes at once and the idle connection with it.
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(IsListenerClosed(srv.serveResult()));
  // Nobody accepts any more; once the owner closes its descriptor too, new
  // clients are refused.
  {
    Client queued(srv.listener);
    ASSERT_TRUE(queued.send(get("/queued")));
    EXPECT_FALSE(queued.fill(300ms));
  }
  ::close(srv.listener.fd);
  srv.listener.fd = -1;
  Client late(srv.listener);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(shut.wait_for(100ms), std::future_status::timeout);
  // The request in flight still gets its answer, then the connection closes.
  ex->Respond({200, {}, "done"});
  auto a = busy.read();
  EXPECT_EQ(a.body, "done");
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(busy.closedByServer());
  EXPECT_TRUE(shut.get().ok());
  EXPECT_EQ(srv.server->Connections(), 0u);
  // Serving after shutdown ends at once.
  Listener again;
  listenTCP(again);
  EXPECT_TRUE(IsListenerClosed(srv.server->Serve(again.fd)));
}

TEST(Server, ShutdownCutsAtAShortBound) {
  Inbox inbox;
  Running srv(Settings{}, inbox.handler());
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send(get("/never")));
  auto ex = inbox.take();
  ASSERT_NE(ex, nullptr);
  base::Error err = srv.server->Shutdown(100ms);
  EXPECT_EQ(err.message(), "shutdown: connections cut after 100ms");
  EXPECT_TRUE(cl.closedByServer());
  EXPECT_TRUE(ex->ClientGone());
  ex->Respond({200, {}, "too late"});  // harmless
  EXPECT_TRUE(IsListenerClosed(srv.serveResult()));
}

TEST(Server, UnixSocketListener) {
  Inbox inbox;
  Running srv(Settings{}, inbox.handler(), /*unixSocket=*/true);
  Client cl(srv.listener);
  ASSERT_TRUE(cl.connected());
  ASSERT_TRUE(cl.send(get("/u")));
  auto ex = inbox.take();
  ASSERT_NE(ex, nullptr);
  EXPECT_FALSE(ex->request().peer.isTCP);
  EXPECT_EQ(ex->request().peer.ip, "");
  EXPECT_EQ(ex->request().local.path, srv.listener.path);
  ex->Respond({200, {}, "unix"});
  EXPECT_EQ(cl.read().body, "unix");
  // After Shutdown and the owner's close, new clients are refused.
  EXPECT_TRUE(srv.server->Shutdown(kNoDeadline).ok());
  EXPECT_TRUE(cl.closedByServer());
  ::close(srv.listener.fd);
  srv.listener.fd = -1;
  Client late(srv.listener);
  EXPECT_FALSE(late.connected());
}

TEST(Server, ServeRejectsUnusableDescriptors) {
  Server srv(Settings{}, echo(), IOPool::Create(1));
  int notListening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  base::Error err = srv.Serve(notListening);
  EXPECT_EQ(err.message(), "serve: socket is not listening");
  EXPECT_FALSE(IsListenerClosed(err));
  ::close(notListening);
  EXPECT_FALSE(srv.Serve(-1).ok());
  EXPECT_TRUE(srv.Shutdown(kNoDeadline).ok());
}

TEST(Server, IPv6AndMappedPeers) {
  Inbox inbox;
  Running srv(Settings{}, inbox.handler(), Running::Kind::kDualStack);
  if (srv.skipped) GTEST_SKIP() << "no IPv6";
  struct Case {
    bool v6;
    const char* want;
  } cases[] = {{true, "::1"}, {false, "127.0.0.1"}};  // an IPv4 client of a dual-stack socket reads as IPv4
  for (const auto& c : cases) {
    Client cl(srv.listener, c.v6);
    ASSERT_TRUE(cl.connected());
    ASSERT_TRUE(cl.send(get("/")));
    auto ex = inbox.take();
    ASSERT_NE(ex, nullptr);
    EXPECT_TRUE(ex->request().peer.isTCP);
    EXPECT_EQ(ex->request().peer.ip, c.want);
    EXPECT_EQ(ex->request().local.port, srv.listener.port);
    ex->Respond({200, {}, ""});
    EXPECT_EQ(cl.read().status, 200);
  }
}

TEST(Server, HeadKeepsAnnouncedLengthAndOldClientsStreamToClose) {
  Inbox inbox;
  Running srv(Settings{}, inbox.handler());
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send("HEAD /f HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto ex = inbox.take();
  ASSERT_NE(ex, nullptr);
  ex->Respond({200, {{"Content-Length", "1234"}}, ""});
  auto a = cl.read(/*headOnly=*/true);
  EXPECT_EQ(a.field("Content-Length"), "1234");
  // A GET's answer never keeps the handler's length.
  ASSERT_TRUE(cl.send(get("/g")));
  ex = inbox.take();
  ASSERT_NE(ex, nullptr);
  ex->Respond({200, {{"Content-Length", "99"}}, "abc"});
  a = cl.read();
  EXPECT_EQ(a.field("Content-Length"), "3");
  EXPECT_EQ(a.body, "abc");

  // HTTP/1.0 has no chunks: a streamed answer runs to the close.
  Client old(srv.listener);
  ASSERT_TRUE(old.send("GET /s HTTP/1.0\r\n\r\n"));
  ex = inbox.take();
  ASSERT_NE(ex, nullptr);
  ex->StartStream(200, {});
  ex->Write("one ");
  ex->Write("two");
  ex->End();
  a = old.read();
  EXPECT_FALSE(a.chunked);
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_EQ(a.body, "one two");
}

// Many connections, answers from several threads in random order, and a
// shutdown while requests are still coming: every answer that arrives is the
// right one, and nothing is left behind.
// An answer from another thread goes straight to the socket when it fits;
// one larger than the socket takes at once is finished by the I/O thread.
// Either way the connection then reads its next request.
// A kept-alive client that sends its next request while the previous one is
// still being handled: the next one is read only after the answer, and is
// read then without waiting for more bytes; once the client goes quiet the
// idle timeout (not the longer read timeout) closes the connection.
TEST(Server, NextRequestSentWhileTheAnswerIsPending) {
  Settings s;
  s.idleTimeout = 300ms;
  s.readTimeout = 60s;
  Inbox inbox;
  Running srv(s, inbox.handler());
  Client cl(srv.listener);
  ASSERT_TRUE(cl.send(get("/1")));
  auto first = inbox.take();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(cl.send(get("/2")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.size(), 0u);
  std::thread([ex = std::move(first)] { ex->Respond({200, {}, "one"}); }).join();
  EXPECT_EQ(cl.read().body, "one");
  auto second = inbox.take();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->request().target, "/2");
  std::thread([ex = std::move(second)] { ex->Respond({200, {}, "two"}); }).join();
  EXPECT_EQ(cl.read().body, "two");
  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_TRUE(cl.closedByServer(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - quiet, 20s);
}

TEST(Server, AnswersFromAnotherThreadWholeOrInParts) {
  Inbox inbox;
  Running srv(Settings{}, inbox.handler());
  Client cl(srv.listener);
  const std::string big(24u << 20, 'b');
  struct Case {
    std::string request;
    Response answer;
    bool headOnly;
  } cases[] = {
      {get("/small"), {200, {{"X-A", "1"}}, "small"}, false},
      {get("/big"), {200, {}, big}, false},
      {"HEAD /big HTTP/1.1\r\nHost: t\r\n\r\n", {200, {}, big}, true},
      {get("/after"), {201, {}, "after"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    ASSERT_TRUE(cl.send(c.request));
    auto ex = inbox.take();
    ASSERT_TRUE(ex);
    std::thread([ex = std::move(ex), r = c.answer]() mutable { ex->Respond(std::move(r)); }).join();
    auto a = cl.read(c.headOnly);
    EXPECT_EQ(a.status, c.answer.status);
    EXPECT_EQ(a.field("Content-Length"), std::to_string(c.answer.body.size()));
    EXPECT_EQ(a.body.size(), c.headOnly ? 0 : c.answer.body.size());
    EXPECT_TRUE(a.body == (c.headOnly ? "" : c.answer.body));
    EXPECT_FALSE(a.field("Connection").has_value());
  }
  EXPECT_TRUE(cl.pending().empty());
}

TEST(Server, ManyConnectionsAnsweredFromOtherThreads) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Exchange>> work;
  bool stop = false;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&, i] {
      unsigned seed = static_cast<unsigned>(i);
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return stop || !work.empty(); });
        if (work.empty()) return;
        auto ex = std::move(work.front());
        work.pop_front();
        lk.unlock();
        if (rand_r(&seed) % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rand_r(&seed) % 2000));
        const std::string& t = ex->request().target;
        if (t.find("stream") != std::string::npos) {
          ex->StartStream(200, {});
          ex->Write(t.substr(0, 5));
          ex->Write(t.substr(5));
        } else {
          ex->Respond({200, {}, t});
        }
        ex.reset();  // a stream ends when its exchange goes
        lk.lock();
      }
    });
  Settings s;
  s.reduceMemory = true;
  auto srv = std::make_unique<Running>(s, [&](std::shared_ptr<Exchange> ex) {
    std::lock_guard lk(mu);
    work.push_back(std::move(ex));
    cv.notify_one();
  });
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 24; ++c)
    clients.emplace_back([&, c] {
      Client cl(srv->listener);
      for (int i = 0; i < 30; ++i) {
        std::string target = (i % 3 == 0 ? "/stream/" : "/plain/") + std::to_string(c) + "/" + std::to_string(i);
        // Every second round sends two requests at once (pipelined).
        std::string bytes = get(target);
        if (i % 2 == 1) bytes += get(target + "b");
        if (!cl.send(bytes)) return;
        auto a = cl.read();
        if (a.status == 0) return;  // shut down
        ++answered;
        if (a.body != target) ++wrong;
        if (i % 2 == 1) {
          a = cl.read();
          if (a.status == 0) return;
          if (a.body != target + "b") ++wrong;
        }
      }
    });
  // Shut down while requests are on their way: once the first is answered.
  for (int i = 0; i < 30000 && answered.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(srv->server->Shutdown(10s).ok());
  // Clients still waiting in the listen queue are refused, not left hanging.
  ::close(srv->listener.fd);
  srv->listener.fd = -1;
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(srv->server->Connections(), 0u);
  // The workers drop their last exchanges before the pool goes.
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  for (auto& t : workers) t.join();
  srv.reset();
}

TEST(ReadRequest, Table) {
  Settings s;
  s.bodyLimit = 8;
  s.headerLimit = 256;
  struct Case {
    std::string in;
    int status;
    std::string body;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcGET", 0, "abc"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 0, "ab"},
      {"GET / HTTP/1.1\r\nHost: a\r\n", -1, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nab", -1, ""},
      {"", -1, ""},
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", 413, ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431, ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), 431, ""},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", 400, ""},
      {"\x01\x02\x03\r\n\r\n", 400, ""},
      // RFC 9112 framing: one Host in HTTP/1.1, a target of one of the four
      // forms, chunked as the only coding, CRLF on every chunk line.
      {"GET / HTTP/1.1\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", 400, ""},
      {"GET / HTTP/1.0\r\n\r\n", 0, ""},
      {"GET abc HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\n", 0, ""},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 0, ""},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", 0, ""},
      {"CONNECT /x HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", 0, "z"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\n0\n\n", 400, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\n0\r\n\r\n", 400, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\n\r\n", 400, ""},
  };
  // The defaults are the server's, not Beast's (8 KiB of header, 1 MB of body).
  Settings d;
  EXPECT_EQ(ReadRequest("GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(60 << 10, 'a') + "\r\n\r\n", d).status, 0);
  EXPECT_EQ(ReadRequest("GET / HTTP/1.1\r\nX: " + std::string(65 << 10, 'a') + "\r\n\r\n", d).status, 431);
  std::string body(4u << 20, 'b');
  EXPECT_EQ(ReadRequest("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, d).status, 0);
  EXPECT_EQ(ReadRequest("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n", d).status, 413);
  // Over the limit the head is still given, for the server's over-limit hook.
  auto over = ReadRequest("PATCH /up?x HTTP/1.1\r\nX-A: 1\r\nContent-Length: 9\r\n\r\n", s);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.request.method, "PATCH");
  EXPECT_EQ(over.request.target, "/up?x");
  ASSERT_EQ(over.request.headers.size(), 2u);
  EXPECT_EQ(over.request.headers[0].value, "1");
  for (const auto& c : cases) {
    auto out = ReadRequest(c.in, s);
    EXPECT_EQ(out.status, c.status) << c.in;
    if (c.status == 0) {
      EXPECT_EQ(out.request.body, c.body) << c.in;
      EXPECT_EQ(c.in.substr(out.consumed), c.in.find("GET", 5) != std::string::npos ? "GET" : "") << c.in;
    }
  }
}

}  // namespace
}  // namespace quarn::agent::httpserver
