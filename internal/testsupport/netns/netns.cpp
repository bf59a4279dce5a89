/*
 * Moves the process into a new network namespace and raises lo there, after checking that no
 * second thread would be left behind.
 */
#include "internal/testsupport/netns/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/syserror.h"

namespace quarn::testsupport::netns {

namespace {

base::Error Errno(const std::string& what, int err = errno) { return base::Error(what + ": " + base::ErrnoText(err)); }

base::Error LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  base::Error e;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    e = Errno("read the flags of lo");
  } else {
    // The flags are read first and written back with IFF_UP added, so the others keep their
    // values.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) e = Errno("bring lo up");
  }
  ::close(fd);
  return e;
}

}  // namespace

base::Error EnterLoopbackOnly() {
  // A namespace entered by one thread of several would leave the others
  // outside.
  std::error_code ec;
  // The directory has one entry per thread, so a count of 2 is refused before unshare changes
  // anything.
  auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                               std::filesystem::directory_iterator());
  if (!ec && threads > 1) return base::Error("the process has " + std::to_string(threads) + " threads");
  if (::unshare(CLONE_NEWNET) != 0) return Errno("unshare the network namespace");
  return LoopbackUp();
}

}  // namespace quarn::testsupport::netns
