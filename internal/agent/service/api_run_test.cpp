// Run with the agent HTTP API, the framed socket and the remote pool.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "internal/agent/runtime/test_support.h"
#include "internal/agent/service/run.h"
#include "internal/testsupport/controlplane/pki.h"
#include "internal/testsupport/loopback/loopback.h"

namespace quarn::agent::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::quarn::testsupport::loopback::ConnectUnix;

// Takes over fd and closes it before returning. Reading stops once at least want bytes are in, at
// end of stream or on a failed read, so the result may be shorter than want, or longer by what the
// last read brought.
std::string exchange(int fd, const std::string& out, size_t want) {
  EXPECT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  std::string in;
  char buf[4096];
  while (in.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return in;
}

// Polls 3000 times, 10 ms apart, so a missing line gives false after about 30 seconds instead of
// hanging the test.
bool waitForLog(std::string_view line) {
  for (int i = 0; i < 3000; ++i) {
    if (testsupport::LogCapture::Contains(line)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RunAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/quarn-runapi-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string crs = std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0";
    ::setenv("QUARN_CRS_DEFAULT_DIR", crs.c_str(), 1);
    ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
    ::setenv("QUARN_CRS_RULES_GLOB", "no-such-dir/*.conf", 1);
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", "", 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& n) const { return dir_ + "/" + n; }

  std::string dir_;
  testsupport::LogCapture log_;
};

TEST_F(RunAPITest, LocalModeServesBothSocketsWithMode0660) {
  auto ctx = base::Context::WithCancel();
  runtime::Config c;
  c.SocketPath = path("api.sock");
  // The blanks are deliberate: the log line and the file checks below use the bare path, so they
  // hold only if the setting is trimmed before binding.
  c.BinarySocketPath = " " + path("framed.sock") + " ";
  auto done = std::async(std::launch::async, [&] { return service::Run(ctx, c); });
  // Run logs its mode after both sockets have been set up, so once this line is there the files
  // can be inspected without further waiting.
  ASSERT_TRUE(waitForLog("agent mode=local local=true upstream=false"));
  EXPECT_TRUE(waitForLog("agent binary listening on unix://" + path("framed.sock")));
  for (const auto& sock : {path("api.sock"), path("framed.sock")}) {
    struct stat st{};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0) << sock;
    // Masking with 0777 drops the file type bits, leaving just the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0660u) << sock;
  }
  ASSERT_TRUE(waitForLog("agent http listening on unix://" + path("api.sock")));
  // Connection: close makes the server end the stream after its reply. The 1 << 20 is far more
  // than the reply needs, so exchange reads up to that end.
  std::string http = exchange(ConnectUnix(path("api.sock")),
                              "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 1 << 20);
  EXPECT_NE(http.find("\r\n\r\n{\"ok\":true}"), std::string::npos) << http;
  // The length is given explicitly because the frame holds zero bytes: built from the bare
  // literal, the string would stop after its first byte.
  std::string frame = std::string("\x01\x00\x00\x00\x00", 5);
  std::string answer = exchange(ConnectUnix(path("framed.sock")), frame, 5 + 50);
  EXPECT_EQ(answer.substr(5), R"({"action":"allow","error":"unsupported frame type"})");

  // The event stream is served without any host manager: its first frame
  // is the (empty) status.
  {
    int fd = ConnectUnix(path("api.sock"));
    // The event stream stays open, so a read with nothing more to come would block. After ten
    // seconds it fails instead, which ends the loop below.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /api/ebpf/stream?channels=status HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string in;
    char buf[4096];
    while (in.find("event: status") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_NE(in.find("text/event-stream"), std::string::npos) << in;
    EXPECT_NE(in.find("event: status"), std::string::npos) << in;
  }

  // Cancelling wakes Run from its wait on the error queue. It then returns an empty error, and its
  // clean-up steps unlink both socket files.
  ctx.Cancel();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_FALSE(fs::exists(path("api.sock")));
  EXPECT_FALSE(fs::exists(path("framed.sock")));
}

TEST_F(RunAPITest, ProxyWithoutListenerFailsAndHybridFallsBack) {
  auto pki = quarn::testsupport::controlplane::MakeTestPKI(dir_, "run-api");
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  auto ctx = base::Context::WithCancel();
  runtime::Config proxy;
  proxy.Mode = "proxy";
  proxy.UpstreamAddr = "127.0.0.1:1";
  proxy.CertPath = pki->client_cert;
  proxy.KeyPath = pki->client_key;
  proxy.CAPath = pki->ca_cert;
  // These settings suffice to build the pool, so Run gets past the upstream stage and fails later,
  // where it finds that nothing was started.
  EXPECT_EQ(service::Run(ctx, proxy).message(),
            "no listener configured: agent has no --listen/--socket/--binary-socket and no local WAF execution to "
            "drive bundle listeners");
  runtime::Config noAddr = proxy;
  noAddr.UpstreamAddr = "";
  // Without an address the pool itself fails, and proxy mode has no local executor to fall back
  // on.
  EXPECT_EQ(service::Run(ctx, noAddr).message(), "upstream required for proxy/hybrid mode");

  // Hybrid: the remote settings fail, the local executor carries on.
  runtime::Config hybrid;
  hybrid.Mode = " Hybrid ";
  auto done = std::async(std::launch::async, [&] { return service::Run(ctx, hybrid); });
  ASSERT_TRUE(waitForLog("agent mode=hybrid local=true upstream=false"));
  // No wait is needed: Run logs the fallback before the mode line already seen above.
  EXPECT_TRUE(testsupport::LogCapture::Contains(
      "agent upstream init failed, fallback to local mode: upstream required for proxy/hybrid mode"));
  ctx.Cancel();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());

  // Proxy with a framed socket runs with the pool.
  auto ctx2 = base::Context::WithCancel();
  proxy.BinarySocketPath = path("framed.sock");
  // The size is logged from the record after defaults were applied, so 0 is expected to show up as
  // pool=1.
  proxy.PoolSize = 0;
  auto running = std::async(std::launch::async, [&] { return service::Run(ctx2, proxy); });
  // This is the last start-up line, written just after the mode line, which can therefore be
  // checked without waiting.
  ASSERT_TRUE(waitForLog("agent upstream 127.0.0.1:1 (pool=1)"));
  EXPECT_TRUE(testsupport::LogCapture::Contains("agent mode=proxy local=false upstream=true"));
  ctx2.Cancel();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(running.get().ok());
}

}  // namespace
}  // namespace quarn::agent::service
