#include "internal/agent/service/run.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/runtime/inline_proxy.h"
#include "internal/agent/runtime/test_support.h"

namespace quarn::agent::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCRS = std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0";


bool unixConnects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quarn-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    for (const char* n : {"QUARN_CRS_DEFAULT_DIR", "QUARN_CRS_SETUP_FILE", "QUARN_CRS_RULES_GLOB",
                          "QUARN_GEO_COUNTRY_DB_PATH"}) {
      const char* v = std::getenv(n);
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    // The setup file only: the engine builds fast.
    ::setenv("QUARN_CRS_DEFAULT_DIR", kCRS.c_str(), 1);
    ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
    ::setenv("QUARN_CRS_RULES_GLOB", "no-such-dir/*.conf", 1);
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", "", 1);
  }
  void TearDown() override {
    runtime::SetInlineProxyStarter(nullptr);
    for (const auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  testsupport::LogCapture log_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(RunTest, BuildListenersReplacesStaleSocketWithMode0660) {
  const std::string sock = path("api.sock");
  std::ofstream(sock) << "stale";
  runtime::Config c;
  c.SocketPath = "  " + sock + " ";
  c.ListenAddr = " 127.0.0.1:0";
  auto ls = buildListeners(c);
  ASSERT_TRUE(ls.ok()) << ls.error().message();
  ASSERT_EQ(ls->size(), 2u);
  EXPECT_TRUE((*ls)[0].isSocket);
  EXPECT_EQ((*ls)[0].endpoint, "unix://" + sock);
  EXPECT_FALSE((*ls)[1].isSocket);
  EXPECT_EQ((*ls)[1].endpoint, "http://127.0.0.1:0");
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(unixConnects(sock));
}

TEST_F(RunTest, BuildListenersFailures) {
  runtime::Config missingDir;
  missingDir.SocketPath = path("no/such/dir/api.sock");
  auto r = buildListeners(missingDir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "listen unix " + missingDir.SocketPath + ": bind: no such file or directory");

  // A taken TCP port closes the unix listener opened before it.
  auto taken = runtime::ListenTCPPlain("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  runtime::Config both;
  both.SocketPath = path("api.sock");
  both.ListenAddr = taken->Addr();
  auto b = buildListeners(both);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "listen tcp " + taken->Addr() + ": bind: address already in use");
  EXPECT_FALSE(unixConnects(both.SocketPath));
  EXPECT_FALSE(fs::exists(both.SocketPath));

  runtime::Config none;
  none.SocketPath = "  ";
  auto n = buildListeners(none);
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->empty());
}

TEST_F(RunTest, LocalModeRunsUntilCancelledAndCleansUp) {
  auto ctx = base::Context::WithCancel();
  runtime::Config c;
  c.Mode = "  ";  // blanks: not empty, so no default; it fails
  EXPECT_EQ(service::Run(ctx, c).message(), "invalid mode \"  \" (use local|proxy|hybrid)");

  c.Mode = "";  // empty: local
  c.SocketPath = path("api.sock");
  c.ListenAddr = "127.0.0.1:0";
  runtime::InlineProxyParams seen;
  runtime::SetInlineProxyStarter([&](const runtime::InlineProxyParams& p) {
    seen = p;
    return base::Error();
  });
  c.ProxyListen = " 127.0.0.1:0 ";
  c.ProxyUpstream = "http://127.0.0.1:1";
  auto done = std::async(std::launch::async, [&] { return service::Run(ctx, c); });
  // Running: the socket serves connections (the kernel accepts them).
  for (int i = 0; i < 600 && !testsupport::LogCapture::Contains("agent mode="); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(testsupport::LogCapture::Contains("agent mode=local local=true upstream=false"));
  EXPECT_TRUE(unixConnects(c.SocketPath));
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "Run does not return while running";
  ctx.Cancel();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_FALSE(fs::exists(c.SocketPath)) << "socket file removed on the way out";
  ASSERT_NE(seen.exec, nullptr);
  ASSERT_NE(seen.exec->Load(), nullptr);
  EXPECT_EQ(seen.proxyListen, "127.0.0.1:0");
  EXPECT_EQ(seen.proxyUpstream, "http://127.0.0.1:1");
  EXPECT_NE(seen.errors, nullptr);
  EXPECT_TRUE(seen.ctx.Cancelled()) << "the proxy got the run context";
}

TEST_F(RunTest, ModesAndStartUpFailures) {
  std::ofstream(path("bad.json")) << "[]";
  struct Case {
    std::string name;
    runtime::Config cfg;
    std::string err;      // empty: runs (cancelled by the test)
    std::string logLine;  // expected in the log
    bool proxyCreated;
  };
  runtime::Config badLocal;
  badLocal.Mode = "local";
  badLocal.RulesPath = path("bad.json");
  runtime::Config badHybrid = badLocal;
  badHybrid.Mode = " Hybrid ";
  runtime::Config proxy;
  proxy.Mode = "PROXY";
  runtime::Config hybrid;
  hybrid.Mode = "\tHybrid ";
  runtime::Config remote;
  remote.Mode = "remote";
  runtime::Config missingSocketDir;
  missingSocketDir.SocketPath = path("missing/api.sock");
  const std::string noListener =
      "no listener configured: agent has no --listen/--socket/--binary-socket and no local WAF execution to drive "
      "bundle listeners";
  const std::string badRules = engine::parseRuleMapJSON("[]").error().message();
  const std::vector<Case> cases = {
      {"unknown mode", remote, "invalid mode \"remote\" (use local|proxy|hybrid)", "", false},
      {"local with bad rules", badLocal, badRules, "", false},
      {"hybrid with bad rules and no pool", badHybrid, noListener,
       "agent local init failed, fallback to proxy mode: " + badRules, false},
      {"proxy without listeners", proxy, noListener, "", false},
      {"socket directory missing", missingSocketDir,
       "listen unix " + missingSocketDir.SocketPath + ": bind: no such file or directory", "", false},
      {"hybrid runs as local", hybrid, "", "agent mode=hybrid local=true upstream=false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> created{0};
    runtime::SetInlineProxyStarter([&](const runtime::InlineProxyParams&) {
      ++created;
      return base::Error();
    });
    auto ctx = base::Context::WithCancel();
    if (c.err.empty()) {
      auto done = std::async(std::launch::async, [&] { return service::Run(ctx, c.cfg); });
      for (int i = 0; i < 600 && !testsupport::LogCapture::Contains(c.logLine); ++i) std::this_thread::sleep_for(50ms);
      ctx.Cancel();
      EXPECT_TRUE(done.get().ok());
    } else {
      EXPECT_EQ(service::Run(ctx, c.cfg).message(), c.err);
    }
    if (!c.logLine.empty()) {
      EXPECT_TRUE(testsupport::LogCapture::Contains(c.logLine));
    }
    EXPECT_EQ(created.load(), c.proxyCreated ? 1 : 0);
  }
}

TEST_F(RunTest, ServeFailureEndsRunAndProxyErrorsPassUnchanged) {
  auto ctx = base::Context::WithCancel();
  runtime::Config c;
  // The proxy's creation error ends Run unchanged.
  runtime::SetInlineProxyStarter([](const runtime::InlineProxyParams&) {
    return base::Error("proxy listen 127.0.0.1:1: bind: permission denied");
  });
  EXPECT_EQ(service::Run(ctx, c).message(), "proxy listen 127.0.0.1:1: bind: permission denied");

  // A serve failure offered later is what Run returns; Run takes only the first.
  std::promise<std::shared_ptr<runtime::ErrorQueue>> queue;
  runtime::SetInlineProxyStarter([&](const runtime::InlineProxyParams& p) {
    queue.set_value(p.errors);
    return base::Error();
  });
  auto done = std::async(std::launch::async, [&] { return service::Run(ctx, c); });
  auto q = queue.get_future().get();
  for (int i = 0; i < 600 && !testsupport::LogCapture::Contains("agent mode=local"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(q->Offer(base::Error("accept: too many open files")));
  EXPECT_TRUE(q->Offer(base::Error("second")));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get().message(), "accept: too many open files");
  // After Run: the queue is closed, a late task never blocks.
  EXPECT_FALSE(q->Put(base::Error("late")));
  EXPECT_FALSE(ctx.Cancelled());
}

}  // namespace
}  // namespace quarn::agent::service
