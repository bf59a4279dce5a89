// Test-only: a loopback origin that reads one request head per connection
// and then hands the socket to the test's own function, which writes what it
// likes at its own pace: hold part of an answer back until the test says so,
// die in the middle of a body, or write flat out into a reader that stopped.
// The connection closes when the function returns. The destructor shuts
// every connection down (a blocked write then fails) and joins the threads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/testsupport/loopback/loopback.h"

namespace quarn::agent::proxy::testing {

// A body whose every byte tells its offset apart from its neighbours', so a
// piece lost, doubled or moved shows.
inline std::string Pattern(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return b;
}

// What a test origin answers for a body it received: its length and a hash
// of its bytes in order.
inline std::string Digest(std::string_view body) {
  return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>{}(body));
}

// body in chunked coding, in chunks of `piece` bytes, the first with an
// extension, ended by a last chunk with a trailer field.
inline std::string Chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + (at == 0 ? ";name=value" : "") + "\r\n" + std::string(part) + "\r\n";
  }
  return out + "0\r\nX-Checksum: 1\r\n\r\n";
}

class RawOrigin {
 public:
  // head: the request line and headers; fd: the connection, to write to.
  using Serve = std::function<void(int fd, const std::string& head)>;

  // sendBuffer > 0 caps the kernel's send buffer of each connection, so a
  // reader that stops shows as a blocked write soon.
  explicit RawOrigin(Serve serve, int sendBuffer = 0) : serve_(std::move(serve)), sendBuffer_(sendBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    port_ = ::quarn::testsupport::loopback::BindLoopback(fd_);
    ::listen(fd_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RawOrigin() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  RawOrigin(const RawOrigin&) = delete;
  RawOrigin& operator=(const RawOrigin&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Writes all of b; false once the peer is gone (or the origin stops).
  static bool WriteAll(int fd, std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      if (sendBuffer_ > 0) ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sendBuffer_, sizeof sendBuffer_);
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] {
        std::string head;
        char tmp[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
          if (n <= 0) break;
          head.append(tmp, static_cast<size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) serve_(c, head);
        ::shutdown(c, SHUT_RDWR);
        std::lock_guard l(mu_);
        std::erase(conns_, c);
        ::close(c);
      });
    }
  }

  Serve serve_;
  int sendBuffer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace quarn::agent::proxy::testing
