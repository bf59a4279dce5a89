/*
 * Runs the hand-over with real processes, sockets and files: the test binary starts itself again
 * as the new copy. childMode is built during static initialisation, before main, so the child
 * plays its part from the RESTART_* variables and ends there, while the parent, without
 * RESTART_CHILD, goes on to the tests. The fixture sets RESTART_CHILD and points Options at this
 * executable; the child reports through a text file that the parent reads once Upgrade returns.
 * Further tests check the PID file lock, the listener parser and the notify datagram directly.
 */
#include "internal/agent/restart/facility.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "internal/agent/restart/notify.h"
#include "internal/agent/restart/pidfile.h"
#include "internal/updater/executable.h"

namespace quarn::agent::restart {
namespace {

namespace fs = std::filesystem;

base::Result<int> openTCP(const std::string& address) {
  auto colon = address.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return base::Error("listen tcp " + address + ": " + std::strerror(errno));
  }
  return fd;
}

// Asks the kernel, since the number chosen for a bind to port 0 is not known otherwise.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string freeAddress() {
  auto fd = openTCP("127.0.0.1:0");
  int port = boundPort(*fd);
  ::close(*fd);
  return "127.0.0.1:" + std::to_string(port);
}

// The test binary doubles as the new copy of an upgrade: with RESTART_CHILD
// set it plays the part named there and exits before any test runs.
//   ready: take the inherited listener, report ready, serve one connection;
//   exit:  exit 3 at once;  hang: never report ready.
// Held open, without close-on-exec, by the process that upgrades.
constexpr int kLeakFD = 200;

struct ChildMode {
  ChildMode() {
    const char* mode = std::getenv("RESTART_CHILD");
    if (!mode) return;
    std::string m(mode);
    // The status appears in the parent's Upgrade error, where a test looks for it.
    if (m == "exit") std::_Exit(3);
    // Sleeps until a signal comes; with SIGTERM's default action the process ends inside pause.
    if (m == "hang") {
      ::pause();
      std::_Exit(0);
    }
    std::string address = std::getenv("RESTART_ADDR");
    std::ofstream result(std::getenv("RESTART_RESULT"));
    Options o;
    // Always fails, so Listen below can succeed only with the inherited socket.
    o.open = [](const std::string&) -> base::Result<int> { return base::Error("must be inherited"); };
    o.pidFile = std::getenv("RESTART_PID");
    auto f = Facility::Create(o);
    if (!f.ok()) std::_Exit(10);
    auto fd = (*f)->Listen(address);
    if (!fd.ok()) {
      result << "listen failed: " << fd.error().message() << "\n";
      std::_Exit(11);
    }
    result << "port " << boundPort(*fd) << "\n";
    // A descriptor the previous process left without close-on-exec.
    result << (::fcntl(kLeakFD, F_GETFD) < 0 ? "no leak" : "leaked") << "\n";
    // The file must be complete before Ready, which releases the parent to read it; _Exit would
    // not flush the stream either.
    result.flush();
    (*f)->Ready();
    pollfd p{*fd, POLLIN, 0};
    // Waits at most 20 seconds, so the child ends even if the parent never connects.
    if (::poll(&p, 1, 20000) == 1) {
      int c = ::accept(*fd, nullptr, nullptr);
      ::send(c, "served", 6, MSG_NOSIGNAL);
      ::close(c);
    }
    std::_Exit(0);
  }
} childMode;

class FacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("restart-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("RESTART_CHILD");
    fs::remove_all(dir_);
  }

  // Puts the child's part into this process's environment, which Upgrade passes on. args holds
  // just the program name, so test flags do not reach the child.
  Options childOptions(const std::string& mode) {
    ::setenv("RESTART_CHILD", mode.c_str(), 1);
    Options o;
    o.open = openTCP;
    o.program = *updater::RunningExecutable();
    o.args = {o.program};
    o.pidFile = (dir_ / "agent.pid").string();
    return o;
  }

  fs::path dir_;
};

TEST_F(FacilityTest, UpgradeHandsListenersToTheNewCopy) {
  std::string address = freeAddress();
  std::string result = (dir_ / "child.txt").string();
  ::setenv("RESTART_ADDR", address.c_str(), 1);
  ::setenv("RESTART_RESULT", result.c_str(), 1);
  ::setenv("RESTART_PID", (dir_ / "agent.pid").c_str(), 1);
  auto f = Facility::Create(childOptions("ready"));
  ASSERT_TRUE(f.ok()) << f.error().message();
  auto fd = (*f)->Listen(address);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ((*f)->HandOverSet().count(address), 1u);
  // Plants a descriptor that a child would inherit by default; the child reports "no leak" when
  // fcntl finds number 200 closed.
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(devNull, kLeakFD), kLeakFD);  // dup2 leaves close-on-exec off
  ::close(devNull);

  // Returns after the child's Ready, so the result and PID files are already written when read
  // below.
  base::Error e = (*f)->Upgrade();
  ::close(kLeakFD);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE((*f)->ExitRequested());
  std::ifstream in(result);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "port " + address.substr(address.rfind(':') + 1));
  std::getline(in, line);
  EXPECT_EQ(line, "no leak");

  // The PID file names the new process; our own listener closes and the
  // new copy still answers on the port.
  std::ifstream pid((dir_ / "agent.pid").string());
  int childPID = 0;
  pid >> childPID;
  EXPECT_GT(childPID, 0);
  EXPECT_NE(childPID, ::getpid());
  ::close(*fd);
  f->reset();
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char buf[16] = {0};
  // MSG_WAITALL asks for 16 bytes, but the child's close ends the wait early with the 6 bytes of
  // "served"; the zeroed buffer terminates the string.
  ASSERT_EQ(::recv(c, buf, sizeof buf, MSG_WAITALL), 6);
  EXPECT_STREQ(buf, "served");
  ::close(c);
  ::waitpid(childPID, nullptr, 0);
}

// A failed child must not make the parent give up its work: after an early exit and after a
// timeout ExitRequested stays false, and only Stop sets it here.
TEST_F(FacilityTest, FailedUpgradesLeaveThisProcessServing) {
  {
    auto f = Facility::Create(childOptions("exit"));
    base::Error e = (*f)->Upgrade();
    EXPECT_NE(e.message().find("exited before it was ready (status 3)"), std::string::npos) << e.message();
    EXPECT_FALSE((*f)->ExitRequested());
  }
  {
    Options o = childOptions("hang");
    // Keeps the test quick; the hanging child ends on SIGTERM, well inside the default stopGrace
    // of 10 seconds.
    o.upgradeTimeout = std::chrono::milliseconds(300);
    auto f = Facility::Create(o);
    base::Error e = (*f)->Upgrade();
    EXPECT_NE(e.message().find("not ready within 300ms; stopped"), std::string::npos) << e.message();
    EXPECT_FALSE((*f)->ExitRequested());
    (*f)->Stop();
    EXPECT_TRUE((*f)->ExitRequested());
    EXPECT_NE((*f)->Upgrade().message().find("stopping"), std::string::npos);
  }
}

// A port stays bound while some descriptor still refers to its listening socket, so binding the
// same address again shows that the facility's duplicate is gone. SO_REUSEADDR does not hide this,
// since Linux refuses a second bind while another socket listens there.
TEST_F(FacilityTest, ForgottenListenersAndAStopLeaveNoDuplicateHoldingThePort) {
  // Forget drops one address; Stop drops every one, and later listeners
  // keep none.
  struct Case {
    std::string name;
    std::function<void(Facility&, const std::string&)> release;
  };
  const Case cases[] = {
      {"forget", [](Facility& f, const std::string& address) { f.Forget(address); }},
      {"stop", [](Facility& f, const std::string&) { f.Stop(); }},
  };
  for (const auto& c : cases) {
    auto f = Facility::Create(childOptions("exit"));
    std::string address = freeAddress();
    auto fd = (*f)->Listen(address);
    ASSERT_TRUE(fd.ok());
    c.release(**f, address);
    EXPECT_TRUE((*f)->HandOverSet().empty()) << c.name;
    // Closing ours frees the port at once.
    ::close(*fd);
    auto again = openTCP(address);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().message();
    ::close(*again);
  }
  // After Stop, Listen still hands out a socket but adds nothing to the hand-over set.
  auto f = Facility::Create(childOptions("exit"));
  (*f)->Stop();
  auto fd = (*f)->Listen(freeAddress());
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE((*f)->HandOverSet().empty());
  ::close(*fd);
}

TEST_F(FacilityTest, ReadyWritesThePIDFileOnceAndSurvivesAnUnwritableOne) {
  Options o = childOptions("exit");
  auto f = Facility::Create(o);
  EXPECT_TRUE((*f)->Ready().ok());
  std::ifstream pid(o.pidFile);
  int n = 0;
  pid >> n;
  EXPECT_EQ(n, ::getpid());
  EXPECT_FALSE(fs::exists(o.pidFile + ".tmp"));

  // The parent directory does not exist, so the PID file cannot be created there and Ready returns
  // the error.
  o.pidFile = (dir_ / "missing" / "agent.pid").string();
  auto g = Facility::Create(o);
  EXPECT_NE((*g)->Ready().message().find("write pid file"), std::string::npos);
}

// The lock is what refuses a second agent: held from the start, moved to
// the file that Ready writes, gone with its holder. A symbolic link planted
// at the PID file's name (or its temporary name) is never written through.
TEST_F(FacilityTest, PIDFileLockRefusesASecondHolderAndMovesWithTheFile) {
  const std::string path = (dir_ / "agent.pid").string();
  auto first = LockPIDFile(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // flock locks belong to the open file description, so a second open conflicts even inside one
  // process. The pid is unknown because the file was just created and is still empty.
  auto second = LockPIDFile(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "another agent (pid unknown) is running with PID file \"" + path + "\"");

  // Renames a new file over the path. first still locks the old, now nameless file, so releasing
  // it next does not free the lock that counts.
  auto written = WritePIDFile(path);
  ASSERT_TRUE(written.ok()) << written.error().message();
  first->reset();  // the written file's own lock holds
  second = LockPIDFile(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "another agent (pid " + std::to_string(::getpid()) + ") is running with PID file \"" + path + "\"");
  ::close(*written);
  // The pid text is still in the file, but its lock went with the descriptor. The temporary result
  // releases the new lock at the end of this statement.
  EXPECT_TRUE(LockPIDFile(path).ok());  // a stale file is taken over

  // A planted link: nothing locked through it, the file replaces the link.
  std::ofstream(dir_ / "victim") << "keep";
  fs::remove(path);
  fs::create_symlink(dir_ / "victim", path);
  // O_NOFOLLOW fails on the link, and LockPIDFile then returns an object that holds no lock
  // instead of an error.
  EXPECT_TRUE(LockPIDFile(path).ok());
  written = WritePIDFile(path);
  ASSERT_TRUE(written.ok()) << written.error().message();
  ::close(*written);
  EXPECT_FALSE(fs::is_symlink(path));
  std::ifstream victim(dir_ / "victim");
  std::string text;
  victim >> text;
  EXPECT_EQ(text, "keep");
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(ParseListenersEnv, SkipsMalformedEntries) {
  std::map<std::string, int> out;
  // Dropped are an entry without "=", one without an address, one without a number and one with
  // text after its number (9z). The error does not undo the two good entries.
  base::Error e = ParseListenersEnv("127.0.0.1:80=4;[::1]:443=5;bad;=7;x=;0.0.0.0:81=9z", out);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(out, (std::map<std::string, int>{{"127.0.0.1:80", 4}, {"[::1]:443", 5}}));
}

TEST(NotifySystemd, SendsOneDatagram) {
  struct Case {
    std::string name;
    bool abstract;
  };
  for (const Case& c : {Case{"path", false}, Case{"abstract", true}}) {
    std::string path = (fs::temp_directory_path() / ("notify-" + std::to_string(::getpid()) + c.name)).string();
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    // An abstract name starts with a zero byte and is as long as the address length says, so bind
    // gets the exact size without a terminator.
    if (c.abstract) a.sun_path[0] = '\0';
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + path.size()), 0);
    std::string env = path;
    if (c.abstract) env[0] = '@';
    ::setenv("NOTIFY_SOCKET", env.c_str(), 1);
    EXPECT_TRUE(notifySystemd("READY=1\nMAINPID=42\n").ok()) << c.name;
    char buf[64] = {0};
    // The first line has 8 bytes and the second 11, newlines included, which makes 19.
    EXPECT_EQ(::recv(s, buf, sizeof buf, MSG_DONTWAIT), 19) << c.name;
    EXPECT_STREQ(buf, "READY=1\nMAINPID=42\n");
    EXPECT_TRUE(notifySystemd("").ok());
    EXPECT_EQ(::recv(s, buf, sizeof buf, MSG_DONTWAIT), -1);  // an empty state sends nothing
    ::close(s);
    if (!c.abstract) ::unlink(path.c_str());
  }
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(notifySystemd("READY=1").ok());
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notifySystemd("READY=1").ok());
  ::setenv("NOTIFY_SOCKET", "/nonexistent/notify.sock", 1);
  EXPECT_FALSE(notifySystemd("READY=1").ok());
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace quarn::agent::restart
