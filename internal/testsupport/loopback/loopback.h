// Local socket helpers for tests and benchmarks: binding a socket to a
// loopback port the kernel picks, a port that was free a moment ago,
// blocking client connections to 127.0.0.1 or a unix socket, and a unix
// listener whose backlog is full. Header only, no test framework: benches
// include it as well.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace quarn::testsupport::loopback {

// Binds the IPv4 socket fd to 127.0.0.1 on a port the kernel picks and
// gives that port.
inline int BindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// closed): for listeners a test hands its address to before they open.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = BindLoopback(fd);
  ::close(fd);
  return port;
}

// A blocking connection to 127.0.0.1:port with Nagle off; -1 when refused.
inline int ConnectTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The address of the unix socket file at path (cut short when longer than
// an address holds).
inline sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  return sa;
}

// A blocking connection to the unix socket at path; -1 when refused.
inline int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = UnixAddress(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A unix-socket listener at path that never accepts, its backlog filled by
// connections of its own: the next connect to it fails with EAGAIN. Its
// socket file goes with it.
class FullUnixListener {
 public:
  explicit FullUnixListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = UnixAddress(path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 0) != 0) return;
    for (int i = 0; i < kMostWaiting; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        full_ = errno == EAGAIN;
        ::close(c);
        break;
      }
      waiting_[count_++] = c;
    }
  }
  ~FullUnixListener() {
    for (int i = 0; i < count_; ++i) ::close(waiting_[i]);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FullUnixListener(const FullUnixListener&) = delete;
  FullUnixListener& operator=(const FullUnixListener&) = delete;
  // Whether the backlog filled: a connect was refused with EAGAIN.
  bool full() const { return full_; }

 private:
  static constexpr int kMostWaiting = 16;
  std::string path_;
  int fd_ = -1;
  int waiting_[kMostWaiting] = {};
  int count_ = 0;
  bool full_ = false;
};

}  // namespace quarn::testsupport::loopback
