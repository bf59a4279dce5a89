/*
 * Sends one datagram over a Unix socket that is opened for the call and closed before it returns.
 */
#include "internal/agent/restart/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quarn::agent::restart {

base::Error notifySystemd(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (!env || !*env || state.empty()) return {};
  std::string path(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for a terminating zero byte in sun_path.
  if (path.size() >= sizeof addr.sun_path) return base::Error("notify socket: address too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // Counts just the bytes of the name: in an abstract address trailing zeros would be part of it
  // and name a different socket.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(std::string("notify socket: ") + std::strerror(errno));
  // The error text is built before close can change errno.
  base::Error err;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    err = base::Error(std::string("notify socket: connect: ") + std::strerror(errno));
  } else if (::send(fd, state.data(), state.size(), MSG_NOSIGNAL) < 0) {
    err = base::Error(std::string("notify socket: write: ") + std::strerror(errno));
  }
  ::close(fd);
  return err;
}

}  // namespace quarn::agent::restart
