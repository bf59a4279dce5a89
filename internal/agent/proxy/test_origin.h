// Test-only: a loopback HTTP/1.1 origin on raw sockets that records every
// request it got and answers with whatever raw bytes the test's script says
// (so it can answer slowly, close early, send 1xx first, send huge or
// malformed answers). Listens on 127.0.0.1 with a free port, or on a unix
// socket path. Owns its threads and sockets; the destructor stops everything.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/testsupport/loopback/loopback.h"

namespace quarn::agent::proxy::testing {

// Serves scripted answers over real sockets and keeps what arrived for the test to inspect. An
// acceptor thread gives each connection its own worker, which parses a request, asks the script
// for a Reply, stores the request and then writes the answer, repeating while the connection stays
// open. The stored requests and the lists of connections and workers are shared under one mutex,
// and a condition variable wakes tests waiting for a number of requests. Shutdown sets the stop
// flag first, then unblocks and joins the acceptor, then the workers.
struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  int connection = 0;  // index of the connection it came on

  // Compares names without regard to case and returns the first match. An absent header gives
  // nullopt, which differs from one sent with an empty value.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
  // Shows duplicates that header() hides: X-A and x-a in one request count as 2.
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers) {
      std::string a = k, b(name);
      std::transform(a.begin(), a.end(), a.begin(), ::tolower);
      std::transform(b.begin(), b.end(), b.begin(), ::tolower);
      n += a == b;
    }
    return n;
  }
};

// What to do with one request. `bytes` are written as they are (nothing is
// added); then the connection closes when `close` is set.
struct Reply {
  std::string bytes;
  bool close = false;
  std::chrono::milliseconds delay{0};  // before writing
  // Optional: written in pieces with a pause between (slow answers).
  std::vector<std::string> pieces;
  // Follows each piece, the last one too: three pieces with 100 ms take about 300 ms before the
  // close or the next request.
  std::chrono::milliseconds pause{0};
};

// extraHeaders must be empty or consist of whole lines ending in CRLF, since the blank line that
// ends the head comes straight after it.
inline Reply OK(std::string body, std::string extraHeaders = "") {
  return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nContent-Type: text/plain\r\n" + extraHeaders + "\r\n" + body};
}

class TestOrigin {
 public:
  using Script = std::function<Reply(const Recorded&)>;

  explicit TestOrigin(Script script, std::string unixPath = "") : script_(std::move(script)), unixPath_(std::move(unixPath)) {
    if (unixPath_.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      port_ = ::quarn::testsupport::loopback::BindLoopback(fd_);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unixPath_.c_str());
      ::unlink(unixPath_.c_str());
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::listen(fd_, 512);
    // Started last, when the socket already listens, so a client may connect as soon as the
    // constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestOrigin() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After this join nothing adds to conns_ or workers_ any more, so the loops below see them
    // complete.
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // The mutex must be free here, because workers take it in finish() on their way out. A script
    // that is still running holds up this join.
    for (auto& t : workers_) t.join();
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t requestCount() const {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  int connectionsAccepted() const { return accepted_.load(); }
  // Waits (bounded) until n requests arrived.
  bool waitRequests(size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) const {
    // Counts requests since the start, not new ones, so it returns at once if n have already
    // arrived.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return got_.size() >= n; });
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      // Numbering starts at 0, so two requests recorded with the same number came over one reused
      // connection.
      int index = accepted_.fetch_add(1);
      std::lock_guard lock(mu_);
      // Listed before its worker exists, so finish() finds it there to erase.
      conns_.push_back(c);
      workers_.emplace_back([this, c, index] { serve(c, index); });
    }
  }

  static bool writeAll(int c, std::string_view b) {
    while (!b.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
      // end the test binary.
      ssize_t n = ::send(c, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int c, int index) {
    // Lives as long as the connection: bytes read past one request stay here as the start of the
    // next.
    std::string buf;
    char tmp[65536];
    for (;;) {
      size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      Recorded r;
      r.connection = index;
      std::string_view head(buf.data(), headEnd);
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      r.method = std::string(line.substr(0, sp1));
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the two characters from 4,
      // "/a".
      r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      size_t contentLength = 0;
      std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = h.find(':');
        std::string name(h.substr(0, colon));
        std::string_view v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        r.headers.emplace_back(name, std::string(v));
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower == "content-length") contentLength = std::stoul(std::string(v));
      }
      buf.erase(0, headEnd + 4);
      while (buf.size() < contentLength) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        // A request cut off in its body is neither recorded nor shown to the script.
        if (n <= 0) return finish(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      r.body = buf.substr(0, contentLength);
      buf.erase(0, contentLength);
      // Runs without the mutex, so a script may call requestCount(), which does not yet include
      // this request. Workers of different connections can be in the script at once, so state it
      // shares needs its own locking.
      Reply reply = script_(r);
      {
        // Stored before the answer is written, so a client that has read its answer finds the
        // request in requests().
        std::lock_guard lock(mu_);
        got_.push_back(std::move(r));
      }
      cv_.notify_all();
      if (reply.delay.count() > 0) sleepUnlessStopping(reply.delay);
      if (!writeAll(c, reply.bytes)) return finish(c);
      for (const auto& p : reply.pieces) {
        if (!writeAll(c, p)) return finish(c);
        sleepUnlessStopping(reply.pause);
      }
      if (reply.close || stopping_) return finish(c);
    }
  }

  void sleepUnlessStopping(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    // Sleeps in 5 ms steps so that the destructor need not wait out a long delay.
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void finish(int c) {
    ::shutdown(c, SHUT_RDWR);
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has since been reused.
    std::lock_guard lock(mu_);
    std::erase(conns_, c);
    ::close(c);
  }

  Script script_;
  std::string unixPath_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Recorded> got_;
};

}  // namespace quarn::agent::proxy::testing
