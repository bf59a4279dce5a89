// Test-only: the built executable as a child process of the test, the
// in-process test control plane it talks to, and a datagram socket standing
// in for the service manager. Everything started here is stopped by PID,
// inside the binary's own loopback-only network namespace (test_isolation.h).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn-waf-agent/test_isolation.h"
#include "internal/agent/proxy/test_client.h"
#include "internal/testsupport/controlplane/controlplane.h"
#include "internal/testsupport/httpstub/httpstub.h"
#include "internal/testsupport/loopback/loopback.h"

extern char** environ;

namespace quarn::cmd::testsupport_agent {

namespace fs = std::filesystem;
namespace cp = testsupport::controlplane;
using namespace std::chrono_literals;

inline const std::string kShared = QUARN_SHARED_DIR;
inline const std::string kSource = QUARN_SOURCE_DIR;

inline std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() { return agent::proxy::testing::freePort(); }
// A TCP connection to 127.0.0.1:port, or -1 with the connect's errno.
inline int ConnectLoopback(int port) { return agent::proxy::testing::connectTo(port, "127.0.0.1"); }

// One GET on a new connection to 127.0.0.1:port, read to the close.
struct Answer {
  int status = 0;    // 0: no answer (see err)
  int err = 0;       // errno of a failed connect, send or receive; 0 for a close without an answer
  std::string body;
};
// extraHeaders: whole header lines, each ending in CRLF.
inline Answer Get(int port, const std::string& target, std::chrono::seconds timeout = 30s,
                  const std::string& extraHeaders = "") {
  Answer out;
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET " + target +
                          " HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) "
                          "Gecko/20100101 Firefox/120.0\r\nAccept: text/html\r\nConnection: close\r\n" +
                          extraHeaders + "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    out.err = errno;
    ::close(fd);
    return out;
  }
  std::string all;
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  if (n < 0) out.err = errno;
  ::close(fd);
  if (all.size() >= 12 && all.rfind("HTTP/1.", 0) == 0) {
    out.status = std::atoi(all.substr(9, 3).c_str());
    auto bodyAt = all.find("\r\n\r\n");
    if (bodyAt != std::string::npos) out.body = all.substr(bodyAt + 4);
  }
  return out;
}

// Waits until a connection to 127.0.0.1:port is accepted.
inline bool WaitConnects(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The exit status of the child pid (128 + signal when killed), or -1 when
// it did not exit within the time.
inline int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// One run of the agent; killed at the end of the test if still alive.
class AgentProcess {
 public:
  AgentProcess(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> extraEnv) : dir_(dir) {
    std::vector<std::string> env;
    const bool ownTmp = std::any_of(extraEnv.begin(), extraEnv.end(),
                                    [](const std::string& kv) { return kv.rfind("TMPDIR=", 0) == 0; });
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.rfind("QUARN_", 0) == 0 || kv.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
      if (ownTmp && kv.rfind("TMPDIR=", 0) == 0) continue;
      const std::string name = kv.substr(0, kv.find('='));
      if (name.size() > 6 && (name.ends_with("_proxy") || name.ends_with("_PROXY"))) continue;
      if (kv.rfind("LSAN_OPTIONS=", 0) == 0) kv = childLeakOptions(dir, kv);
      env.push_back(kv);
    }
    for (auto& e : extraEnv) env.push_back(e);
    args.insert(args.begin(), QUARN_EXE_QUARN_WAF_AGENT);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit within the time.
  int Wait(std::chrono::milliseconds limit) {
    int status = WaitExit(pid_, limit);
    if (status >= 0) exited_ = true;
    return status;
  }
  std::string Stderr() const { return readAll(dir_ / "stderr"); }

  // The leak checker's options for the agent: the suite's suppressions plus
  // one library-owned report. gRPC's executor threads are still running when
  // the agent exits, and the OpenSSL error state they allocated (inside
  // libcrypto, where the checker's stacks end at CRYPTO_zalloc) is sometimes
  // reported as leaked. Only the agent's children get it; the in-process
  // tests keep the suite's list.
  static std::string childLeakOptions(const fs::path& dir, const std::string& kv) {
    std::string opts = kv.substr(std::string("LSAN_OPTIONS=").size()), out, item;
    std::stringstream in(opts);
    const fs::path supp = dir / "agent-lsan.supp";
    std::string list;
    while (std::getline(in, item, ':')) {
      if (item.rfind("suppressions=", 0) == 0) {
        list = readAll(item.substr(std::string("suppressions=").size()));
        continue;
      }
      out += item + ":";
    }
    std::ofstream(supp) << list << "\nleak:CRYPTO_zalloc\n";
    return "LSAN_OPTIONS=" + out + "suppressions=" + supp.string();
  }
  bool StderrHas(std::string_view s) const { return Stderr().find(s) != std::string::npos; }
  bool WaitStderr(std::string_view s, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (StderrHas(s)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_SKIP_UNLESS_ISOLATED();
    dir_ = fs::temp_directory_path() / ("agent-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto p = cp::ControlPlane::Start();
    ASSERT_TRUE(p.ok()) << p.error().message();
    plane_ = std::move(*p);
  }
  void TearDown() override {
    if (plane_) plane_->Shutdown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> flags() const {
    const auto& pki = plane_->pki();
    return {"--grpc-server",     plane_->address(),
            "--grpc-server-name", "localhost",
            "--client-cert",     pki.client_cert,
            "--client-key",      pki.client_key,
            "--ca-cert",         pki.ca_cert,
            "--agent-name",      "agent-1",
            "--crs-default-dir", kShared + "/crs/v4.9.0",
            "--crs-setup-file",  "crs-setup.conf.example",
            "--crs-rules-glob",  "rules/*.conf",
            "--geo-country-db",  kShared + "/testdata/mmdb/GeoIP2-Country-Test.mmdb",
            "--geo-city-db",     kShared + "/testdata/mmdb/GeoIP2-City-Test.mmdb",
            "--geo-asn-db",      kShared + "/testdata/mmdb/GeoLite2-ASN-Test.mmdb",
            "--bot-ua-file",     kSource + "/testdata/bot/bad_ua.txt",
            "--bot-ja3-file",    kSource + "/testdata/bot/ja3.txt",
            // No downloads: the reputation lists come from empty local files.
            "--iprep-level1-file", (dir_ / "level1.netset").string(),
            "--iprep-level2-file", (dir_ / "level2.netset").string()};
  }
  std::vector<std::string> with(std::vector<std::string> f, const std::string& flag, const std::string& value) {
    for (size_t i = 0; i + 1 < f.size(); ++i)
      if (f[i] == flag) f[i + 1] = value;
    return f;
  }
  std::unique_ptr<AgentProcess> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::ofstream(dir_ / "level1.netset") << "# none\n";
    std::ofstream(dir_ / "level2.netset") << "# none\n";
    // No downloads either of the crawler lists (or any other outside
    // address): every non-loopback request goes to a proxy that refuses.
    env.push_back("http_proxy=" + closedProxy_.URL(""));
    env.push_back("https_proxy=" + closedProxy_.URL(""));
    env.push_back("no_proxy=127.0.0.1,localhost,::1");
    // The agent's temporary files in a directory of this test, where a
    // test can see what a stopped agent left behind.
    fs::create_directories(tmp());
    env.push_back("TMPDIR=" + tmp().string());
    return std::make_unique<AgentProcess>(dir_, std::move(args), std::move(env));
  }
  fs::path tmp() const { return dir_ / "tmp"; }
  // What is left in the agents' temporary directory.
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp())) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  testsupport::httpstub::ClosedPort closedProxy_;
  std::unique_ptr<cp::ControlPlane> plane_;
};


// A datagram socket standing in for the service manager.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = testsupport::loopback::UnixAddress(path.string());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next datagram within the time, or empty.
  std::string Receive(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  fs::path path_;
  int fd_ = -1;
};


}  // namespace quarn::cmd::testsupport_agent
