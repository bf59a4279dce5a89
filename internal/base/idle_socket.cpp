#include "internal/base/idle_socket.h"

#include <poll.h>

#include <cerrno>

namespace quarn::base {

bool IdleSocketIsQuiet(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  return n == 0;  // any event (data, end of stream, error, hang-up) disqualifies
}

}  // namespace quarn::base
