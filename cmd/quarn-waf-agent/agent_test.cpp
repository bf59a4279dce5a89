// The built executable, started as a child process against the in-process
// test control plane: start-up checks, the handshake outcomes, readiness and
// the stop signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/testsupport/controlplane/controlplane.h"
#include "internal/testsupport/httpstub/httpstub.h"

extern char** environ;

namespace quarn::cmd {
namespace {

namespace fs = std::filesystem;
namespace cp = testsupport::controlplane;
using namespace std::chrono_literals;

const std::string kShared = QUARN_SHARED_DIR;
const std::string kSource = QUARN_SOURCE_DIR;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// One run of the agent; killed at the end of the test if still alive.
class AgentProcess {
 public:
  AgentProcess(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> extraEnv) : dir_(dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.rfind("QUARN_", 0) == 0 || kv.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
      const std::string name = kv.substr(0, kv.find('='));
      if (name.size() > 6 && (name.ends_with("_proxy") || name.ends_with("_PROXY"))) continue;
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
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Stderr() const { return readAll(dir_ / "stderr"); }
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
    dir_ = fs::temp_directory_path() / ("agent-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto p = cp::ControlPlane::Start();
    ASSERT_TRUE(p.ok()) << p.error().message();
    plane_ = std::move(*p);
  }
  void TearDown() override {
    plane_->Shutdown();
    fs::remove_all(dir_);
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
    return std::make_unique<AgentProcess>(dir_, std::move(args), std::move(env));
  }

  fs::path dir_;
  testsupport::httpstub::ClosedPort closedProxy_;
  std::unique_ptr<cp::ControlPlane> plane_;
};

TEST_F(AgentTest, StartUpChecksEndWithExitOne) {
  {
    auto a = start({});
    EXPECT_EQ(a->Wait(30s), 1);
    EXPECT_EQ(lastLine(a->Stderr()),
              "quarn-waf-agent: missing required flag(s): --grpc-server, --client-cert, --client-key, --ca-cert, "
              "--agent-name, --crs-default-dir, --crs-setup-file, --crs-rules-glob, --geo-country-db, "
              "--geo-city-db, --geo-asn-db, --bot-ua-file, --bot-ja3-file");
  }
  std::ofstream(dir_ / "empty.mmdb");
  struct Case {
    std::string flag, value, want;
  };
  const Case cases[] = {
      {"--geo-city-db", (dir_ / "empty.mmdb").string(),
       "quarn-waf-agent: --geo-city-db: \"" + (dir_ / "empty.mmdb").string() + "\" is empty"},
      {"--crs-default-dir", kSource + "/testdata/bot/ja3.txt",
       "quarn-waf-agent: --crs-default-dir: \"" + kSource + "/testdata/bot/ja3.txt\" is not a readable directory"},
      {"--crs-rules-glob", "rules/*.none",
       "quarn-waf-agent: --crs-rules-glob: pattern \"" + kShared +
           "/crs/v4.9.0/rules/*.none\" matched no files (err=<nil>)"},
  };
  for (const auto& c : cases) {
    auto a = start(with(flags(), c.flag, c.value));
    EXPECT_EQ(a->Wait(30s), 1) << c.flag;
    EXPECT_EQ(lastLine(a->Stderr()), c.want);
  }
  EXPECT_EQ(plane_->Connections(), 0);  // nothing reached the plane
}

TEST_F(AgentTest, HandshakeOutcomes) {
  plane_->SetHelloReply(cp::HelloReply::End(grpc::PERMISSION_DENIED, "agent disabled"));
  {
    auto a = start(flags());
    EXPECT_EQ(a->Wait(60s), 1);
    EXPECT_EQ(lastLine(a->Stderr()), "quarn-waf-agent: control-plane rejected agent: agent disabled");
  }
  plane_->SetHelloReply(cp::HelloReply::SendFirst(cp::MakePing(5)));
  {
    auto a = start(flags());
    EXPECT_EQ(a->Wait(60s), 1);
    EXPECT_EQ(lastLine(a->Stderr()), "quarn-waf-agent: initial handshake failed: expected Welcome, got Ping");
  }
}

// A datagram socket standing in for the service manager.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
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

TEST_F(AgentTest, StopBeforeAnyBundleExitsZeroWithoutReadiness) {
  NotifySocket notify(dir_ / "notify.sock");
  auto a = start(flags(), {"NOTIFY_SOCKET=" + (dir_ / "notify.sock").string()});
  ASSERT_TRUE(plane_->WaitForConnections(2, 60s)) << a->Stderr();  // the probe, then the stream
  ASSERT_TRUE(a->WaitStderr("[agent-grpc] connected to", 30s)) << a->Stderr();
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(30s), 0) << a->Stderr();
  EXPECT_TRUE(a->StderrHas("[quarn-waf-agent] shutdown signal — stopping"));
  EXPECT_EQ(notify.Receive(200ms), "");
}

TEST_F(AgentTest, ReadyAfterTwentySecondsWithoutABundle) {
  NotifySocket notify(dir_ / "notify.sock");
  auto a = start(flags(), {"NOTIFY_SOCKET=" + (dir_ / "notify.sock").string()});
  std::string got = notify.Receive(60s);
  EXPECT_EQ(got, "READY=1\nMAINPID=" + std::to_string(a->pid()) + "\n") << a->Stderr();
  EXPECT_TRUE(a->StderrHas("[restart] ready timeout — no bundle yet, signaling ready"));
  a->Signal(SIGINT);
  EXPECT_EQ(a->Wait(30s), 0) << a->Stderr();
}

// A trailing "/" on the CRS directory still makes its parent the
// security-data directory: the status report after the Welcome looks in
// <parent>/crs/coreruleset, not in crs/crs.
TEST_F(AgentTest, StatusReportUsesTheParentOfTheCRSDirectory) {
  fs::create_directories(dir_ / "sd");
  fs::create_directory_symlink(kShared + "/crs/v4.9.0", dir_ / "sd/crs");
  std::ofstream(dir_ / "sd/ja3.marker") << "x";
  auto a = start(with(flags(), "--crs-default-dir", (dir_ / "sd/crs/").string()));
  std::string status;
  ASSERT_TRUE(plane_->WaitFor(
      [&] {
        for (const auto& r : plane_->Received()) {
          if (r.message.has_ack() && r.message.ack().command_id() == "secdata:status") status = r.message.ack().error();
        }
        return !status.empty();
      },
      60s))
      << a->Stderr();
  auto doc = base::ParseJSON(status);
  ASSERT_TRUE(doc.ok()) << status;
  EXPECT_EQ((*doc)["crs"]["path"], (dir_ / "sd/crs/coreruleset").string());
  EXPECT_EQ((*doc)["ja3"]["path"], (dir_ / "sd/ja3/ja3.txt").string());
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(30s), 0) << a->Stderr();
}

}  // namespace
}  // namespace quarn::cmd
