/*
 * Checks the idle test against real Unix socket pairs, end 0 as the kept connection and end 1 as
 * its peer, with a fresh pair for each change of state.
 */
#include "internal/base/idle_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::base {
namespace {

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

TEST(IdleSocketIsQuiet, OnlyASilentOpenPeerIsQuiet) {
  {
    Pair p;
    EXPECT_TRUE(IdleSocketIsQuiet(p.fd[0]));
    ASSERT_EQ(::write(p.fd[1], "x", 1), 1);  // an unasked byte
    EXPECT_FALSE(IdleSocketIsQuiet(p.fd[0]));
  }
  {
    Pair p;
    ::shutdown(p.fd[1], SHUT_WR);  // the peer's end of stream
    // End of stream makes poll report the socket readable though no byte waits.
    EXPECT_FALSE(IdleSocketIsQuiet(p.fd[0]));
  }
  {
    Pair p;
    ::close(p.fd[1]);
    // Keeps the destructor from closing this number a second time.
    p.fd[1] = -1;
    EXPECT_FALSE(IdleSocketIsQuiet(p.fd[0]));
  }
  // poll skips negative descriptors and would return 0, which reads as quiet, so the early check
  // on fd decides this.
  EXPECT_FALSE(IdleSocketIsQuiet(-1));
}

}  // namespace
}  // namespace quarn::base
