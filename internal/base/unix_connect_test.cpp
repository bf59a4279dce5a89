#include "internal/base/unix_connect.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "internal/testsupport/loopback/loopback.h"

namespace quarn::base {
namespace {

TEST(ConnectUnixNow, ConnectsOrFailsAtOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("quarn-unix-connect-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string open = (dir / "open.sock").string(), full = (dir / "full.sock").string();
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, open.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  testsupport::loopback::FullUnixListener busy(full);
  ASSERT_TRUE(busy.full());
  // A name in the abstract namespace: its bytes exactly, no file.
  const std::string abstractName = std::string(1, '\0') + "quarn-unix-connect-" + std::to_string(::getpid());
  int afd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un aa{};
  aa.sun_family = AF_UNIX;
  std::memcpy(aa.sun_path, abstractName.data(), abstractName.size());
  ASSERT_EQ(::bind(afd, reinterpret_cast<sockaddr*>(&aa),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstractName.size())),
            0);
  ASSERT_EQ(::listen(afd, 8), 0);

  struct Case {
    std::string path;
    int want;
  } cases[] = {
      {open, 0},
      {abstractName, 0},
      {abstractName + "x", ECONNREFUSED},
      {full, EAGAIN},  // an asynchronous connect would call this one connected
      {(dir / "absent.sock").string(), ENOENT},
      {"/" + std::string(200, 'p'), ENAMETOOLONG},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(ConnectUnixNow(fd, c.path), c.want) << c.path;
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << c.path;
    ::close(fd);
  }
  ::close(afd);
  ::close(lfd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::base
