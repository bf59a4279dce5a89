/*
 * Checks both outcomes of EnterLoopbackOnly. The successful entry runs in a forked child, which
 * reports its first failed check as an exit status, so the test process itself stays in its
 * namespace. The refusal runs in the test process with a second thread alive.
 */
#include "internal/testsupport/netns/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace quarn::testsupport::netns {
namespace {

// The inode number identifies the namespace, so equal numbers mean the same one; 0 means the
// lookup failed.
ino_t NetNamespace() {
  struct stat st{};
  return ::stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// 0 when the connection to addr:port was made, otherwise its errno.
int ConnectError(const char* addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// What the child found, as its exit status.
enum Outcome { kIsolated = 0, kEnterFailed, kSameNamespace, kNoLoopback, kRouteOutside, kThreadOutside };

// The first failed check decides the status: 4, for example, is kRouteOutside, so entry and
// loopback had passed.
int Child(ino_t parentNamespace) {
  if (!EnterLoopbackOnly().ok()) return kEnterFailed;
  if (NetNamespace() == parentNamespace) return kSameNamespace;
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // No accept is needed: the kernel completes the connection from the backlog.
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ConnectError("127.0.0.1", ntohs(a.sin_port)))
    return kNoLoopback;
  ::close(l);
  // No route leads anywhere else.
  if (ConnectError("192.0.2.1", 80) != ENETUNREACH) return kRouteOutside;
  // A thread started afterwards is inside as well.
  ino_t inside = NetNamespace(), seen = 0;
  std::thread([&] { seen = NetNamespace(); }).join();
  return seen == inside ? kIsolated : kThreadOutside;
}

TEST(NetNamespace, HoldsOnlyLoopbackAndLeavesTheParentOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  const ino_t before = NetNamespace();
  ASSERT_NE(before, 0u);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Ends the child with _exit so that it runs neither the remaining tests nor the exit handlers
  // inherited from the parent.
  if (pid == 0) ::_exit(Child(before));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kIsolated);
  EXPECT_EQ(NetNamespace(), before);
}

// With a second thread running, entering is refused: that thread would stay
// outside.
TEST(NetNamespace, RefusedWhileAnotherThreadRuns) {
  const ino_t before = NetNamespace();
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  base::Error e = EnterLoopbackOnly();
  stop = true;
  other.join();
  EXPECT_FALSE(e.ok());
  // Position 0 means the message starts with this text, which ties the refusal to the thread count
  // and not to missing rights. So this test needs no root.
  EXPECT_EQ(e.message().rfind("the process has ", 0), 0u) << e.message();
  EXPECT_EQ(NetNamespace(), before);
}

}  // namespace
}  // namespace quarn::testsupport::netns
