/*
 * Opens TCP and unix stream sockets and wraps each descriptor in a move-only Listener. A TCP
 * address is split, its port checked and its host resolved; the resolved addresses are then tried
 * in turn until one binds and listens. The descriptor goes into a Listener right after socket
 * succeeds, so a later failure closes it on return. Address queries ask the kernel rather than
 * keep a copy, and an empty Listener is marked by descriptor -1.
 */
#include "internal/agent/runtime/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "internal/base/syserror.h"

namespace quarn::agent::runtime {

namespace {

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    const auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
    // A path that fills sun_path may have no terminating zero, so the length is capped at the
    // array size.
    return std::string(a->sun_path, strnlen(a->sun_path, sizeof a->sun_path));
  }
  return "";
}

// Splits "host:port", "[v6]:port" and ":port".
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // The bounds test must come before the index. For "[::1]:80" close is 4, the host is the 3
    // characters from 1 and the port starts at 6; "[::1]" stops at the size test.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // a bare v6 address needs brackets
    port = std::string(address.substr(colon + 1));
  }
  return !port.empty();
}

// Makes one attempt on one resolved address. A failure is also left in lastErr, without the
// "listen tcp" prefix, so the caller can go on to the next address and report the last failure.
base::Result<Listener> bindAndListen(const addrinfo* ai, bool dualStack, std::string& lastErr) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    lastErr = "socket: " + base::ErrnoText(errno);
    return base::Error(lastErr);
  }
  Listener ln(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set both ways, so the system's default for IPV6_V6ONLY does not matter, and before bind, after
  // which Linux refuses the change.
  if (ai->ai_family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    lastErr = "bind: " + base::ErrnoText(errno);
    return base::Error(lastErr);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    lastErr = "listen: " + base::ErrnoText(errno);
    return base::Error(lastErr);
  }
  return ln;
}

}  // namespace

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this test a self-assignment would close the very socket it should keep.
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

int Listener::Release() { return std::exchange(fd_, -1); }

base::Error Listener::Close() {
  if (fd_ < 0) return {};
  // The field is emptied before close runs, so even after a failed close the destructor does not
  // close the same number again, which the process may have reused by then.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::Error("close: " + base::ErrnoText(errno));
  return {};
}

std::string Listener::Addr() const {
  if (fd_ < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The kernel knows the port it picked, so a listener opened on port 0 reports the real one.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

bool Listener::IsUnix() const {
  if (fd_ < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_UNIX;
}

base::Result<Listener> ListenTCPPlain(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  std::string host, port;
  if (!splitHostPort(address, host, port)) return base::Error(prefix + "address " + std::string(address) + ": missing port in address");
  // getaddrinfo cuts a numeric service to 16 bits: 70000 would listen on 4464.
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The digits test runs first, so stol sees one to five digits and can neither throw nor
  // overflow. "http" fails that test; "70000" passes it and fails the range.
  if (!digits || std::stol(port) > 65535) return base::Error(prefix + "address " + port + ": invalid port");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Error(prefix + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  std::string lastErr = "no address";
  // An empty host takes two passes: IPv6 entries first, each as a dual-stack socket, then the IPv4
  // ones below if no IPv6 socket could be opened.
  if (host.empty()) {
    // Every address: one dual-stack IPv6 socket when the host has IPv6.
    for (const addrinfo* ai = res; ai; ai = ai->ai_next)
      if (ai->ai_family == AF_INET6) {
        auto ln = bindAndListen(ai, true, lastErr);
        if (ln.ok()) return ln;
      }
  }
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (host.empty() && ai->ai_family == AF_INET6) continue;
    auto ln = bindAndListen(ai, false, lastErr);
    if (ln.ok()) return ln;
  }
  return base::Error(prefix + lastErr);
}

base::Result<Listener> ListenUnix(const std::string& path) {
  const std::string prefix = "listen unix " + path + ": ";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed struct still ends it with a zero
  // byte.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return base::Error(prefix + "invalid socket path");
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(prefix + "socket: " + base::ErrnoText(errno));
  Listener ln(fd);
  // bind creates the socket file and fails with "address already in use" if the path exists.
  // Closing the Listener does not remove the file.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return base::Error(prefix + "bind: " + base::ErrnoText(errno));
  if (::listen(fd, SOMAXCONN) != 0) return base::Error(prefix + "listen: " + base::ErrnoText(errno));
  return ln;
}

}  // namespace quarn::agent::runtime
