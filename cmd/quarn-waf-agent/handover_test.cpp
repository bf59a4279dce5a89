// The built executable serving traffic while it stops or hands its
// listeners over to a new copy of itself (SIGUSR2). The test process is a
// child subreaper, so every copy becomes its child once the previous one has
// exited: each is reaped, and killed in teardown, by its PID.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "cmd/quarn-waf-agent/test_agent.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::cmd {
namespace {

using namespace testsupport_agent;
namespace stub = testsupport::httpstub;

// What a load saw: the 200 answers and every other outcome by kind.
class Outcomes {
 public:
  int ok() const {
    std::lock_guard lock(mu_);
    return ok_;
  }
  std::string failures() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [kind, n] : failures_) out += kind + " x" + std::to_string(n) + "; ";
    return out;
  }
  // Waits until n more answers than now were 200s.
  bool WaitMore(int n, std::chrono::milliseconds limit) const {
    const int want = ok() + n;
    auto until = std::chrono::steady_clock::now() + limit;
    while (ok() < want) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 protected:
  void succeeded() {
    std::lock_guard lock(mu_);
    ++ok_;
  }
  void fail(const std::string& kind) {
    std::lock_guard lock(mu_);
    ++failures_[kind];
  }
  mutable std::mutex mu_;

 private:
  int ok_ = 0;
  std::map<std::string, int> failures_;
};

// New connections, one request each, in a loop until stopped; every outcome
// other than a 200 is kept by kind. Each request names its own client
// address (loopback peers are trusted to forward one), so the flood limit
// per address never turns the loop into blocks however fast it runs.
class Traffic : public Outcomes {
 public:
  explicit Traffic(int port) : port_(port) {
    thread_ = std::thread([this] {
      for (uint32_t n = 1; !stop_; ++n) {
        const std::string client = "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
                                   "." + std::to_string(n & 255);
        Answer a = Get(port_, "/", 30s, "X-Forwarded-For: " + client + "\r\n");
        if (a.status == 200 && a.body == "ok") {
          succeeded();
        } else {
          fail(a.status != 0 ? "status " + std::to_string(a.status)
                             : a.err != 0 ? std::string(std::strerror(a.err)) : "closed without an answer");
        }
      }
    });
  }
  ~Traffic() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Keep-alive clients, each sending its next request as soon as the answer
// to the previous one has arrived, on one connection for as long as the
// server keeps it (a new one after an answer with `Connection: close`). A
// request sent and not answered is a failure, kept by kind, and so is a
// refused connection.
class KeepAliveTraffic : public Outcomes {
 public:
  KeepAliveTraffic(int port, int clients) : port_(port) {
    for (int c = 0; c < clients; ++c) threads_.emplace_back([this, c] { loop(c); });
  }
  ~KeepAliveTraffic() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  // Reads one answer: false when the connection ended (or failed) first.
  static bool readAnswer(int fd, int& status, bool& close, int& err) {
    std::string in;
    char buf[4096];
    size_t headEnd = std::string::npos, need = 0;
    while (true) {
      if (headEnd == std::string::npos) {
        headEnd = in.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          std::string head = in.substr(0, headEnd + 2);
          for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          status = head.size() > 12 ? std::atoi(head.substr(9, 3).c_str()) : 0;
          close = head.find("\r\nconnection: close\r\n") != std::string::npos;
          auto cl = head.find("\r\ncontent-length:");
          need = headEnd + 4 + (cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10));
        }
      }
      if (headEnd != std::string::npos && in.size() >= need) return true;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      err = n < 0 ? errno : 0;
      return false;
    }
  }
  void loop(int client) {
    int fd = -1;
    for (uint32_t n = 1; !stop_; ++n) {
      if (fd < 0) {
        fd = ConnectLoopback(port_);
        if (fd < 0) {
          fail(std::string("connect: ") + std::strerror(errno));
          std::this_thread::sleep_for(10ms);
          continue;
        }
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mu_);
        ++connections_;
      }
      const std::string req = "GET / HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; "
                              "rv:120.0) Gecko/20100101 Firefox/120.0\r\nAccept: text/html\r\nX-Forwarded-For: 10." +
                              std::to_string(client) + "." + std::to_string((n >> 8) & 255) + "." +
                              std::to_string(n & 255) + "\r\n\r\n";
      int status = 0, err = 0;
      bool close = false;
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        fail(std::string("send: ") + std::strerror(errno));
        close = true;
      } else if (!readAnswer(fd, status, close, err)) {
        fail(err != 0 ? std::string("receive: ") + std::strerror(err) : "closed before an answer");
        close = true;
      } else if (status == 200) {
        succeeded();
      } else {
        fail("status " + std::to_string(status));
      }
      if (close) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
  }

  int port_;
  std::atomic<bool> stop_{false};
  int connections_ = 0;
  std::vector<std::thread> threads_;
};

// The descriptors a process has open, "fd -> what" (for a failure message).
std::map<int, std::string> openDescriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    out[std::atoi(e.path().filename().c_str())] = fs::read_symlink(e.path(), lec).string();
  }
  return out;
}
std::string listing(const std::map<int, std::string>& fds) {
  std::string out;
  for (const auto& [fd, what] : fds) out += std::to_string(fd) + "=" + what + " ";
  return out;
}

class HandOverTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    origin_.Set("/", stub::Server::Body("ok"));
    port_ = FreeLoopbackPort();
    plane_->SetAfterWelcome({cp::MakeBundle(
        "bundle-1", 0,
        R"({"generation": 3, "apps": [{"app_id": "shop", "listen_host": "127.0.0.1", "listen_port": )" +
            std::to_string(port_) + R"(, "upstream": "http://127.0.0.1:)" + std::to_string(origin_.port()) +
            R"(", "mode": "block"}]})")});
  }
  void TearDown() override {
    // A copy that has exited was reaped, and its pid may since name another
    // task (under load even a thread of this binary): only a copy that still
    // runs, the same process by its start time, is killed.
    for (auto [p, started] : copies_) {
      if (started == 0 || startTime(p) != started) continue;
      ::kill(p, SIGKILL);
      WaitExit(p, 30s);
    }
    origin_.Stop();
    AgentTest::TearDown();
  }

  // One small rule file: every copy starts quickly (the traffic here is
  // clean; blocking is covered elsewhere).
  std::vector<std::string> withPIDFile() {
    auto f = with(flags(), "--crs-rules-glob", "rules/REQUEST-901-INITIALIZATION.conf");
    f.push_back("--pid-file");
    f.push_back(pidFile().string());
    return f;
  }
  fs::path pidFile() const { return dir_ / "agent.pid"; }
  // A process's start time in clock ticks since boot (field 22 of its stat
  // file), or 0 when there is no such process.
  static unsigned long long startTime(pid_t p) {
    const std::string stat = readAll("/proc/" + std::to_string(p) + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) return 0;
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
    }
    return std::strtoull(field.c_str(), nullptr, 10);
  }
  pid_t pidInFile() const { return static_cast<pid_t>(std::atoi(readAll(pidFile()).c_str())); }
  // Waits until the PID file names a process other than `other` (a ready
  // copy writes it); that process is remembered for teardown.
  pid_t waitForPIDOtherThan(pid_t other, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pid_t p = pidInFile();
      if (p > 0 && p != other) {
        copies_.emplace(p, startTime(p));
        return p;
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // A first copy, ready (it wrote the PID file) with its control stream open.
  std::unique_ptr<AgentProcess> startServing() {
    auto a = start(withPIDFile());
    EXPECT_EQ(waitForPIDOtherThan(0, 180s), a->pid()) << a->Stderr();
    EXPECT_TRUE(plane_->WaitFor([&] { return plane_->OpenConnections() == 1; }, 60s));
    return a;
  }
  // SIGUSR2 to `current` (the first copy or a later one): the new copy
  // once `current` has exited 0, or 0.
  pid_t handOver(pid_t current, AgentProcess& first) {
    if (::kill(current, SIGUSR2) != 0) return 0;
    EXPECT_EQ(current == first.pid() ? first.Wait(180s) : WaitExit(current, 180s), 0) << first.Stderr();
    return waitForPIDOtherThan(current, 10s);
  }

  stub::Server origin_;
  int port_ = 0;
  std::map<pid_t, unsigned long long> copies_;  // pid, start time
};

TEST_F(HandOverTest, SIGUSR2UnderLoadLosesNoConnectionAndCarriesARotatedKey) {
  auto first = start(withPIDFile(), {"QUARN_HOST_KEY=key-1"});
  ASSERT_EQ(waitForPIDOtherThan(0, 180s), first->pid()) << first->Stderr();
  ASSERT_TRUE(plane_->WaitFor([&] { return plane_->OpenConnections() == 1; }, 60s));

  // A key rotated on the stream lives in the environment the next copy gets.
  ASSERT_TRUE(plane_->Push(cp::MakeKeyRotation("rot-1", "key-2")));
  ASSERT_TRUE(plane_->WaitFor(
      [&] {
        for (const auto& r : plane_->Received())
          if (r.message.has_ack() && r.message.ack().command_id() == "rot-1") return true;
        return false;
      },
      60s));

  Traffic traffic(port_);
  ASSERT_TRUE(traffic.WaitMore(20, 60s)) << traffic.failures();

  const int connectionsBefore = plane_->Connections();
  first->Signal(SIGUSR2);
  EXPECT_EQ(first->Wait(180s), 0) << first->Stderr();
  const pid_t second = waitForPIDOtherThan(first->pid(), 10s);
  ASSERT_GT(second, 0);
  EXPECT_EQ(::kill(second, 0), 0);
  EXPECT_TRUE(traffic.WaitMore(20, 60s)) << traffic.failures();

  // The new copy introduced itself with the rotated key.
  int newHellos = 0;
  for (const auto& r : plane_->Received()) {
    if (r.connection <= connectionsBefore || !r.message.has_hello()) continue;
    ++newHellos;
    EXPECT_EQ(r.message.hello().host_key(), "key-2");
  }
  EXPECT_GE(newHellos, 2);  // its probe and its stream

  // The new copy hands over again.
  ASSERT_EQ(::kill(second, SIGUSR2), 0);
  EXPECT_EQ(WaitExit(second, 180s), 0) << first->Stderr();
  const pid_t third = waitForPIDOtherThan(second, 10s);
  ASSERT_GT(third, 0);
  EXPECT_TRUE(traffic.WaitMore(20, 60s)) << traffic.failures();

  traffic.Stop();
  EXPECT_EQ(traffic.failures(), "");
  ASSERT_EQ(::kill(third, SIGTERM), 0);
  EXPECT_EQ(WaitExit(third, 60s), 0) << first->Stderr();
  // The three copies left nothing in the temporary directory.
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{}) << first->Stderr();
}

TEST_F(HandOverTest, FailedAndRepeatedUpgradesLeaveOneServingCopy) {
  auto first = start(withPIDFile());
  ASSERT_EQ(waitForPIDOtherThan(0, 180s), first->pid()) << first->Stderr();
  ASSERT_TRUE(plane_->WaitFor([&] { return plane_->OpenConnections() == 1; }, 60s));
  Traffic traffic(port_);
  ASSERT_TRUE(traffic.WaitMore(10, 60s)) << traffic.failures();

  // A new copy the plane refuses exits before it is ready: this one serves on.
  const int refused = plane_->Connections() + 1;  // the new copy's probe
  plane_->SetHelloReplyFor(refused, cp::HelloReply::End(grpc::PERMISSION_DENIED, "agent disabled"));
  first->Signal(SIGUSR2);
  ASSERT_TRUE(first->WaitStderr("exited before it was ready (status 1)", 180s)) << first->Stderr();
  EXPECT_TRUE(first->StderrHas("[restart] upgrade failed: "));
  EXPECT_TRUE(traffic.WaitMore(10, 60s)) << traffic.failures();
  EXPECT_EQ(pidInFile(), first->pid());

  // A storm of requests folds into one hand-over: one new copy starts.
  const int before = plane_->Connections();
  for (int i = 0; i < 20; ++i) first->Signal(SIGUSR2);
  EXPECT_EQ(first->Wait(180s), 0) << first->Stderr();
  const pid_t second = waitForPIDOtherThan(first->pid(), 10s);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(traffic.WaitMore(10, 60s)) << traffic.failures();
  int hellos = 0;  // the new copy's probe and stream, nothing more
  for (const auto& r : plane_->Received())
    if (r.connection > before && r.message.has_hello()) ++hellos;
  EXPECT_EQ(hellos, 2);

  traffic.Stop();
  EXPECT_EQ(traffic.failures(), "");
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  EXPECT_EQ(WaitExit(second, 60s), 0) << first->Stderr();
}

TEST_F(HandOverTest, StopSignalLetsAStartedRequestFinish) {
  origin_.Set("/slow", stub::Server::Hold(stub::Server::Body("slow answer")));
  auto a = start(withPIDFile());
  ASSERT_EQ(waitForPIDOtherThan(0, 180s), a->pid()) << a->Stderr();

  Answer slow;
  std::thread client([&] { slow = Get(port_, "/slow", 60s); });
  struct Join {
    std::thread& t;
    stub::Server& origin;
    ~Join() {
      origin.Release();
      t.join();
    }
  } join{client, origin_};
  ASSERT_TRUE(origin_.WaitForRequests("/slow", 1));

  a->Signal(SIGTERM);
  ASSERT_TRUE(a->WaitStderr("[quarn-waf-agent] shutdown signal — stopping", 30s)) << a->Stderr();
  // The port closes at once while the request is still held.
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !refused && std::chrono::steady_clock::now() < until;) {
    Answer b = Get(port_, "/", 5s);
    refused = b.err == ECONNREFUSED;
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(a->Wait(200ms), -1);  // still answering the held request

  origin_.Release();
  client.join();
  client = std::thread([] {});
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "slow answer");
  EXPECT_EQ(a->Wait(60s), 0) << a->Stderr();
}

// After a hand-over the old copy lets its requests in flight run to their
// end, past the bound that a stop signal gives them: a download that goes on
// for 20 s after the new copy took over arrives whole. A stop signal to a
// copy that is still finishing such requests gives them that bound.
TEST_F(HandOverTest, AHandOverLetsADownloadInFlightFinish) {
  // 40 pieces of a download too large to be collected before it is passed
  // on, all but the first sent after the hand-over, one each half second.
  const std::string piece(4000, 'd');
  constexpr size_t kPieces = 40;
  auto handedOver = std::make_shared<std::atomic<bool>>(false);
  origin_.Set("/download", [piece, handedOver](const stub::Request&, stub::Conn& c) {
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(piece.size() * kPieces) +
                 "\r\nConnection: close\r\n\r\n" + piece)) {
      return;
    }
    while (!*handedOver) {
      if (c.WaitStop(50ms)) return;
    }
    for (size_t i = 1; i < kPieces; ++i) {
      if (c.WaitStop(500ms) || !c.Write(piece)) return;
    }
  });
  origin_.Set("/held", stub::Server::Hold(stub::Server::Body("held answer")));
  auto first = startServing();

  Answer download, held;
  std::thread downloading([&] { download = Get(port_, "/download", 120s); });
  std::thread holding;
  struct Join {
    std::vector<std::thread*> threads;
    stub::Server& origin;
    ~Join() {
      origin.Release();
      for (auto* t : threads)
        if (t->joinable()) t->join();
    }
  } join{{&downloading, &holding}, origin_};
  ASSERT_TRUE(origin_.WaitForRequests("/download", 1));

  first->Signal(SIGUSR2);
  const pid_t second = waitForPIDOtherThan(first->pid(), 180s);
  ASSERT_GT(second, 0) << first->Stderr();
  *handedOver = true;
  EXPECT_EQ(Get(port_, "/").status, 200);  // the new copy serves meanwhile
  downloading.join();
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body.size(), piece.size() * kPieces);
  EXPECT_EQ(first->Wait(60s), 0) << first->Stderr();

  // The second copy hands over with a request it cannot finish (held at the
  // origin), then gets a stop signal: it ends within the bound.
  holding = std::thread([&] { held = Get(port_, "/held", 120s); });
  ASSERT_TRUE(origin_.WaitForRequests("/held", 1));
  ASSERT_EQ(::kill(second, SIGUSR2), 0);
  const pid_t third = waitForPIDOtherThan(second, 180s);
  ASSERT_GT(third, 0) << first->Stderr();
  EXPECT_EQ(WaitExit(second, 2s), -1);  // still answering the held request
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  EXPECT_EQ(WaitExit(second, 60s), 0) << first->Stderr();
  holding.join();
  EXPECT_NE(held.status, 200);
  EXPECT_EQ(Get(port_, "/").status, 200);
  ASSERT_EQ(::kill(third, SIGTERM), 0);
  EXPECT_EQ(WaitExit(third, 60s), 0) << first->Stderr();
}

// An undecodable bundle on the new copy's stream: it never becomes ready, the
// upgrade fails at its timeout with a line saying why, and the old copy
// serves on, its ports open throughout.
TEST_F(HandOverTest, ANewCopyWithoutABundleNeverTakesOver) {
  auto first = startServing();
  Traffic traffic(port_);
  ASSERT_TRUE(traffic.WaitMore(10, 60s)) << traffic.failures();

  plane_->SetAfterWelcome({cp::MakeBundle("broken", 0, R"({"apps": [)")});
  first->Signal(SIGUSR2);
  ASSERT_TRUE(first->WaitStderr("[restart] upgrade failed: ", 180s)) << first->Stderr();
  EXPECT_TRUE(first->StderrHas("not ready within 1m0s; stopped; this process keeps serving")) << first->Stderr();
  EXPECT_TRUE(first->StderrHas("[agent-grpc] decode bundle: ")) << first->Stderr();
  EXPECT_TRUE(first->StderrHas("[restart] no bundle yet — a hand-over completes only once one is applied"));
  // Readiness came from the bundle: the fallback's line is not written.
  EXPECT_FALSE(first->StderrHas("ready timeout")) << first->Stderr();
  EXPECT_EQ(first->Wait(0ms), -1);
  EXPECT_EQ(pidInFile(), first->pid());
  EXPECT_TRUE(traffic.WaitMore(10, 60s)) << traffic.failures();
  traffic.Stop();
  EXPECT_EQ(traffic.failures(), "");
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(60s), 0) << first->Stderr();
}

// A new copy starts with the hand-over's sockets and nothing else of its
// predecessor: after three hand-overs the serving copy has as many
// descriptors open as the first one had, each measured at rest after the
// same requests.
TEST_F(HandOverTest, DescriptorsStayFlatOverThreeHandOvers) {
  auto first = startServing();
  // The fewest descriptors seen over two seconds after five requests.
  auto atRest = [&](pid_t pid) {
    for (int i = 0; i < 5; ++i) {
      Answer a = Get(port_, "/", 30s, "X-Forwarded-For: 10.9.9." + std::to_string(i + 1) + "\r\n");
      EXPECT_EQ(a.status, 200) << a.err;
    }
    std::map<int, std::string> least = openDescriptors(pid);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(200ms);
      auto now = openDescriptors(pid);
      if (now.size() < least.size()) least = now;
    }
    return least;
  };
  // The first copy also holds what it inherited from the test process (the
  // same descriptor on the same pipe or file there; anonymous inodes all
  // look alike, so they are never taken for inherited); a new copy gets none
  // of that.
  auto base = atRest(first->pid());
  const auto ours = openDescriptors(::getpid());
  for (auto it = base.begin(); it != base.end();) {
    auto same = ours.find(it->first);
    const bool inherited = it->first > 2 && same != ours.end() && same->second == it->second &&
                           !it->second.starts_with("anon_inode:");
    it = inherited ? base.erase(it) : std::next(it);
  }
  ASSERT_FALSE(base.empty());

  pid_t current = first->pid();
  for (int i = 0; i < 3; ++i) {
    current = handOver(current, *first);
    ASSERT_GT(current, 0) << first->Stderr();
  }
  const auto last = atRest(current);
  EXPECT_EQ(last.size(), base.size()) << "first copy: " << listing(base) << "\nafter three hand-overs: " << listing(last);
  ASSERT_EQ(::kill(current, SIGTERM), 0);
  EXPECT_EQ(WaitExit(current, 60s), 0) << first->Stderr();
}

// Keep-alive clients sending back to back over three hand-overs: every
// request is answered. The old copy answers a request already on its way
// (telling the client the connection closes) before it closes.
TEST_F(HandOverTest, KeepAliveClientsLoseNoRequestOverThreeHandOvers) {
  auto first = startServing();
  KeepAliveTraffic traffic(port_, 8);
  ASSERT_TRUE(traffic.WaitMore(200, 60s)) << traffic.failures();

  pid_t current = first->pid();
  for (int i = 0; i < 3; ++i) {
    current = handOver(current, *first);
    ASSERT_GT(current, 0) << first->Stderr();
    EXPECT_TRUE(traffic.WaitMore(200, 60s)) << traffic.failures();
  }
  traffic.Stop();
  EXPECT_EQ(traffic.failures(), "");
  // The clients moved to each new copy on new connections.
  EXPECT_GE(traffic.connections(), 8 * 4);
  ASSERT_EQ(::kill(current, SIGTERM), 0);
  EXPECT_EQ(WaitExit(current, 60s), 0) << first->Stderr();
}

// A second agent started with the same flags finds the PID file locked by a
// live agent: it exits 1 with a clear message before it dials the control
// plane, and the file still names the first.
TEST_F(HandOverTest, ASecondAgentWithTheSamePIDFileIsRefused) {
  auto first = startServing();
  const std::string before = readAll(pidFile());
  struct stat st {};
  ASSERT_EQ(::stat(pidFile().c_str(), &st), 0);
  const int connections = plane_->Connections();

  fs::create_directories(dir_ / "second");
  AgentProcess second(dir_ / "second", withPIDFile(),
                      {"http_proxy=" + closedProxy_.URL(""), "https_proxy=" + closedProxy_.URL(""),
                       "no_proxy=127.0.0.1,localhost,::1"});
  EXPECT_EQ(second.Wait(60s), 1) << second.Stderr();
  EXPECT_EQ(lastLine(second.Stderr()), "quarn-waf-agent: another agent (pid " + std::to_string(first->pid()) +
                                           ") is running with PID file \"" + pidFile().string() + "\"");
  EXPECT_EQ(plane_->Connections(), connections);
  EXPECT_EQ(readAll(pidFile()), before);
  struct stat after {};
  ASSERT_EQ(::stat(pidFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, st.st_ino);
  EXPECT_EQ(Get(port_, "/", 30s, "X-Forwarded-For: 10.8.8.8\r\n").status, 200);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(60s), 0) << first->Stderr();
}

// SIGUSR2 during the start-up handshake is ignored with a line (it used to
// kill the agent); SIGHUP stops it gracefully, like SIGTERM, with one line
// however often it comes.
TEST_F(HandOverTest, EarlySIGUSR2IsIgnoredAndSIGHUPStopsGracefully) {
  plane_->SetHelloReplyFor(1, cp::HelloReply::Silent());  // the start-up probe waits
  auto a = start(withPIDFile());
  ASSERT_TRUE(plane_->WaitForConnections(1, 60s)) << a->Stderr();
  a->Signal(SIGUSR2);
  ASSERT_TRUE(a->WaitStderr("[restart] upgrade requested (SIGUSR2) before start-up finished — ignored", 30s))
      << a->Stderr();
  ASSERT_TRUE(plane_->Push(cp::MakeWelcome("test-agent-id", 30), 1));
  ASSERT_EQ(waitForPIDOtherThan(0, 180s), a->pid()) << a->Stderr();
  EXPECT_EQ(Get(port_, "/", 30s, "X-Forwarded-For: 10.7.7.7\r\n").status, 200);

  a->Signal(SIGHUP);
  ASSERT_TRUE(a->WaitStderr("[quarn-waf-agent] shutdown signal — stopping", 30s)) << a->Stderr();
  a->Signal(SIGHUP);
  EXPECT_EQ(a->Wait(60s), 0) << a->Stderr();
  const std::string err = a->Stderr();
  size_t lines = 0;
  for (size_t at = err.find("shutdown signal"); at != std::string::npos; at = err.find("shutdown signal", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

}  // namespace
}  // namespace quarn::cmd
