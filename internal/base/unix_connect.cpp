#include "internal/base/unix_connect.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace quarn::base {

int ConnectUnixNow(int fd, std::string_view path) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty()) return ENOENT;
  if (path.size() >= sizeof a.sun_path) return ENAMETOOLONG;
  std::memcpy(a.sun_path, path.data(), path.size());
  // A name in the abstract namespace (a leading NUL) is exactly its bytes;
  // a file name ends with its NUL.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0) return 0;
  return errno;
}

}  // namespace quarn::base
