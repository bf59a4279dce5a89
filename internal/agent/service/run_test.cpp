/*
 * Drives Run and buildListeners through real sockets, files and log output, first for listeners
 * and modes, then for the kernel firewall, tracer and push client. Since Run blocks, a test either
 * starts it on another thread and cancels its context, or calls RunWhile, which keeps Run on the
 * calling thread and cancels from a watcher. The captured log is the main signal: the line
 * beginning "agent mode=" marks the end of start-up, and other lines show which pieces started or
 * failed. Tests replace the process-wide inline proxy starter to see what Run hands over, above
 * all the error queue through which they inject failures.
 */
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
#include "internal/base/json.h"
#include "internal/ebpf/nettest/nettest.h"
#include "internal/ebpf/trace/trace_manager.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::agent::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCRS = std::string(QUARN_SHARED_DIR) + "/crs/v4.9.0";


// A successful connect shows that a listener is behind the path, which the file's existence alone
// does not: a leftover socket file refuses connections. The struct starts zeroed and one byte is
// left out of the copy, so the path stays terminated; a longer one is cut off.
bool unixConnects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Gives each test its own directory and puts the environment back afterwards, since the variables
// belong to the whole process and would leak into later tests.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, the test name keeps tests within one run apart.
    dir_ = fs::temp_directory_path() /
           ("quarn-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    for (const char* n : {"QUARN_CRS_DEFAULT_DIR", "QUARN_CRS_SETUP_FILE", "QUARN_CRS_RULES_GLOB",
                          "QUARN_GEO_COUNTRY_DB_PATH"}) {
      const char* v = std::getenv(n);
      // nullopt records that the variable was unset, which TearDown must tell apart from one set
      // to an empty string.
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    // The setup file only: the engine builds fast.
    ::setenv("QUARN_CRS_DEFAULT_DIR", kCRS.c_str(), 1);
    ::setenv("QUARN_CRS_SETUP_FILE", "crs-setup.conf.example", 1);
    ::setenv("QUARN_CRS_RULES_GLOB", "no-such-dir/*.conf", 1);
    ::setenv("QUARN_GEO_COUNTRY_DB_PATH", "", 1);
  }
  void TearDown() override {
    // Starters installed by the tests capture test locals by reference. Those are gone by now, so
    // the starter must not stay installed.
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
  // An ordinary file rather than a socket: whatever sits at the path is unlinked before binding.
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
  // The endpoint repeats the trimmed setting, so it still says port 0 and not the port the kernel
  // picked.
  EXPECT_EQ((*ls)[1].endpoint, "http://127.0.0.1:0");
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Nobody accepts here; the kernel completes the connection from the listen backlog.
  EXPECT_TRUE(unixConnects(sock));
}

TEST_F(RunTest, BuildListenersFailures) {
  runtime::Config missingDir;
  missingDir.SocketPath = path("no/such/dir/api.sock");
  auto r = buildListeners(missingDir);
  ASSERT_FALSE(r.ok());
  // The directory does not exist, so the unlink before binding reports ENOENT and is passed over;
  // the error comes from the bind.
  EXPECT_EQ(r.error().message(), "listen unix " + missingDir.SocketPath + ": bind: no such file or directory");

  // A taken TCP port closes the unix listener opened before it.
  auto taken = runtime::ListenTCPPlain("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  runtime::Config both;
  both.SocketPath = path("api.sock");
  // Uses the address actually bound, as asking for port 0 again would simply get another free
  // port. taken stays open during the call, which keeps the port busy.
  both.ListenAddr = taken->Addr();
  auto b = buildListeners(both);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "listen tcp " + taken->Addr() + ": bind: address already in use");
  // Both halves of the undo are checked: no listener answers, and the file is gone as well.
  EXPECT_FALSE(unixConnects(both.SocketPath));
  EXPECT_FALSE(fs::exists(both.SocketPath));

  runtime::Config none;
  // Blanks trim down to nothing, which counts as no socket and not as an error.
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
  // seen is filled on Run's thread and read here after done.get(), which orders the two accesses.
  runtime::SetInlineProxyStarter([&](const runtime::InlineProxyParams& p) {
    seen = p;
    return base::Error();
  });
  c.ProxyListen = " 127.0.0.1:0 ";
  c.ProxyUpstream = "http://127.0.0.1:1";
  // Run blocks until cancelled, so it needs a thread of its own.
  auto done = std::async(std::launch::async, [&] { return service::Run(ctx, c); });
  // Running: the socket serves connections (the kernel accepts them).
  for (int i = 0; i < 600 && !testsupport::LogCapture::Contains("agent mode="); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(testsupport::LogCapture::Contains("agent mode=local local=true upstream=false"));
  EXPECT_TRUE(unixConnects(c.SocketPath));
  // A timeout is the wanted outcome: Run is still waiting on its queue although start-up has
  // finished.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "Run does not return while running";
  ctx.Cancel();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_FALSE(fs::exists(c.SocketPath)) << "socket file removed on the way out";
  ASSERT_NE(seen.exec, nullptr);
  // The executor can still be loaded after Run returned, because the copied parameters share
  // ownership of its holder.
  ASSERT_NE(seen.exec->Load(), nullptr);
  // The listen address arrives trimmed; the blanks around it were set above.
  EXPECT_EQ(seen.proxyListen, "127.0.0.1:0");
  EXPECT_EQ(seen.proxyUpstream, "http://127.0.0.1:1");
  EXPECT_NE(seen.errors, nullptr);
  // The copied context shares its state with the original, so cancelling ctx shows here.
  EXPECT_TRUE(seen.ctx.Cancelled()) << "the proxy got the run context";
}

// Runs Run once per table row. Rows with an error text must fail during start-up, before the proxy
// is created; a row without one must reach the mode line and is then cancelled.
TEST_F(RunTest, ModesAndStartUpFailures) {
  std::ofstream(path("bad.json")) << "[]";
  struct Case {
    std::string name;
    runtime::Config cfg;
    std::string err;      // empty: runs (cancelled by the test)
    // The log is not cleared between rows, so a line expected here must be one that no earlier row
    // writes.
    std::string logLine;  // expected in the log
    bool proxyCreated;
  };
  runtime::Config badLocal;
  badLocal.Mode = "local";
  // The file holds a JSON array, which the rule map parser refuses.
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
  // Asks the parser for its own message, so the rows below compare what Run passes on without
  // fixing the parser's wording.
  const std::string badRules = engine::parseRuleMapJSON("[]").error().message();
  const std::vector<Case> cases = {
      {"unknown mode", remote, "invalid mode \"remote\" (use local|proxy|hybrid)", "", false},
      {"local with bad rules", badLocal, badRules, "", false},
      // Without a local executor the remote settings must hold (the pool's own
      // case with valid settings is in api_run_test.cpp).
      {"hybrid with bad rules and no upstream", badHybrid, "upstream required for proxy/hybrid mode",
       "agent local init failed, fallback to proxy mode: " + badRules, false},
      {"proxy without an upstream", proxy, "upstream required for proxy/hybrid mode", "", false},
      {"socket directory missing", missingSocketDir,
       "listen unix " + missingSocketDir.SocketPath + ": bind: no such file or directory", "", false},
      {"hybrid runs as local", hybrid, "", "agent mode=hybrid local=true upstream=false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> created{0};
    // Counts the calls, so a row can show both that the proxy was created once and that a failed
    // start-up never got that far.
    runtime::SetInlineProxyStarter([&](const runtime::InlineProxyParams&) {
      ++created;
      return base::Error();
    });
    auto ctx = base::Context::WithCancel();
    if (c.err.empty()) {
      auto done = std::async(std::launch::async, [&] { return service::Run(ctx, c.cfg); });
      for (int i = 0; i < 600 && !testsupport::LogCapture::Contains(c.logLine); ++i) std::this_thread::sleep_for(50ms);
      // Cancels even when the line did not show up within about 30 seconds, so get() below can
      // return and the missing line is reported as a failure.
      ctx.Cancel();
      EXPECT_TRUE(done.get().ok());
    } else {
      // No extra thread is needed, as these rows are expected to return during start-up.
      EXPECT_EQ(service::Run(ctx, c.cfg).message(), c.err);
    }
    if (!c.logLine.empty()) {
      EXPECT_TRUE(testsupport::LogCapture::Contains(c.logLine));
    }
    EXPECT_EQ(created.load(), c.proxyCreated ? 1 : 0);
  }
}

// Errors reach the caller by two ways: straight from a start-up stage, and through the queue once
// Run is waiting.
TEST_F(RunTest, ServeFailureEndsRunAndProxyErrorsPassUnchanged) {
  auto ctx = base::Context::WithCancel();
  runtime::Config c;
  // The proxy's creation error ends Run unchanged.
  runtime::SetInlineProxyStarter([](const runtime::InlineProxyParams&) {
    return base::Error("proxy listen 127.0.0.1:1: bind: permission denied");
  });
  // An otherwise empty record means local mode without listeners, so the starter's error is what
  // ends Run, before it logs its mode.
  EXPECT_EQ(service::Run(ctx, c).message(), "proxy listen 127.0.0.1:1: bind: permission denied");

  // A serve failure offered later is what Run returns; Run takes only the first.
  std::promise<std::shared_ptr<runtime::ErrorQueue>> queue;
  // Passes Run's own queue out to the test. The promise can be set just once, so this starter
  // suits a single Run.
  runtime::SetInlineProxyStarter([&](const runtime::InlineProxyParams& p) {
    queue.set_value(p.errors);
    return base::Error();
  });
  auto done = std::async(std::launch::async, [&] { return service::Run(ctx, c); });
  auto q = queue.get_future().get();
  // Waits for the mode line so that the failure comes after start-up, as one from a running server
  // would.
  for (int i = 0; i < 600 && !testsupport::LogCapture::Contains("agent mode=local"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(q->Offer(base::Error("accept: too many open files")));
  // Run may already have taken the first and closed the queue, so a second
  // offer is either queued unread or refused; either way it never wins.
  (void)q->Offer(base::Error("second"));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get().message(), "accept: too many open files");
  // After Run: the queue is closed, a late task never blocks.
  EXPECT_FALSE(q->Put(base::Error("late")));
  // Run ended because of the error alone; it leaves the caller's context as it was.
  EXPECT_FALSE(ctx.Cancelled());
}

// ---- host dataplane pieces ----

using testsupport::LogCapture;
using quarn::testsupport::httpstub::ClosedPort;
using quarn::testsupport::httpstub::Server;

std::string Obj(const char* name) { return std::string(QUARN_BPF_OBJECT_DIR) + "/" + name; }

// The position of the first log line whose message (after the time stamp
// "YYYY/MM/DD HH:MM:SS ") starts with prefix, or -1.
int LineAt(const std::vector<std::string>& lines, std::string_view prefix) {
  // The date takes 10 characters and the time 8, each followed by a blank: 10 + 1 + 8 + 1 = 20.
  // Shorter lines are passed over, since taking a substring past their end would throw.
  constexpr size_t kStamp = 20;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].size() >= kStamp && std::string_view(lines[i]).substr(kStamp).starts_with(prefix))
      return static_cast<int>(i);
  return -1;
}

// Runs Run on the calling thread (so it starts in this thread's network
// namespace). A watcher waits for the start-up line, runs during, then ends
// the context; it ends it also when the line never comes, so Run always
// returns.
base::Error RunWhile(runtime::Config c, const std::function<void()>& during) {
  auto ctx = base::Context::WithCancel();
  std::atomic<bool> returned{false};
  std::thread watcher([&] {
    // Waits up to 60 seconds (1200 times 50 ms). Checking returned lets the watcher stop early
    // when Run fails during start-up.
    for (int i = 0; i < 1200 && !returned && !LogCapture::Contains("agent mode="); ++i)
      std::this_thread::sleep_for(50ms);
    // during runs before the cancel, so it sees the pieces while they are still running.
    if (!returned && LogCapture::Contains("agent mode=")) during();
    ctx.Cancel();
  });
  base::Error err = service::Run(ctx, std::move(c));
  returned = true;
  // The watcher uses ctx, returned and during by reference, so it must be finished before they go
  // out of scope. Joining also makes what during wrote visible to the caller.
  watcher.join();
  return err;
}

// Only a local executor (the inline proxy counts as the served part).
runtime::Config LocalOnly() {
  runtime::SetInlineProxyStarter([](const runtime::InlineProxyParams&) { return base::Error(); });
  return runtime::Config{};
}

// Runs the firewall, GeoIP enricher, tracer and push client together against a real kernel, then
// checks the log, the first pushed payload and the order of shutdown. It needs kernel support and
// built objects, and is skipped otherwise.
TEST_F(RunTest, HostDataplaneTracerAndPushRunUntilTheEnd) {
  std::string why = ebpf::nettest::SkipReason();
#ifndef QUARN_TRACER_OBJECTS
  // Keeps an earlier reason if there is one; this one applies when the build did not define the
  // macro.
  if (why.empty()) why = "tracer objects not built (no BTF or bpftool at build time)";
#endif
  if (!why.empty()) GTEST_SKIP() << "kernel test skipped: " << why;
  ASSERT_TRUE(ebpf::nettest::PrepareKernel(/*tracefs=*/true).ok());
  auto veth = ebpf::nettest::VethPair::Create();
  ASSERT_TRUE(veth.ok()) << veth.error().message();
  ASSERT_TRUE((*veth)->EnterAgent().ok());
  // Leaves the namespace from a destructor, because a failing ASSERT returns from the test early.
  // Declared after veth, it is destroyed first, while the pointer it holds is still valid.
  struct Leave {
    ebpf::nettest::VethPair* v;
    ~Leave() { v->LeaveAgent(); }
  } leave{veth->get()};
  const std::string pin = ebpf::nettest::NewPinDir();
  // Removes the pin directory on early returns too.
  struct RemovePin {
    std::string p;
    ~RemovePin() { ebpf::nettest::RemovePinDir(p); }
  } removePin{pin};

  // The receiver lives in the agent's namespace, on its loopback.
  Server rx;
  rx.Set("/api/internal/host/ingest", Server::Body("", 200));
  const std::string db = std::string(QUARN_SHARED_DIR) + "/testdata/mmdb/GeoIP2-Country-Test.mmdb";
  // Counts the tracepoints this kernel really offers, as each existing path adds one. If one of
  // them is missing, the expected number drops by one, so the test fits kernels that differ.
  int probes = 0;
  for (const auto& tp : ebpf::trace::traceTracepoints())
    probes += fs::exists("/sys/kernel/tracing/events/" + std::string(tp.group) + "/" + std::string(tp.event));

  runtime::Config c = LocalOnly();
  c.EBPFEnabled = true;
  c.EBPFInterface = ebpf::nettest::VethPair::kAgentIf;
  c.EBPFXDPObject = Obj("xdp_firewall.o");
  c.EBPFTCObject = Obj("tc.o");
  c.EBPFPinPath = pin;
  c.EBPFXDPMode = "SKB";  // lower-cased: generic XDP
  // The blanks must not reach the log: the line expected below holds the bare path.
  c.GeoIPDBPath = " " + db + " ";
  c.TraceEnabled = true;
  c.TraceObjectPath = Obj("tracer.o");
  c.ServerURL = rx.URL("");
  c.HostKey = "host-key-1";
  c.AgentName = "agent-1";

  // This and the next two variables are written by the watcher and read after RunWhile has joined
  // it.
  bool pinnedWhileRunning = false;
  std::optional<base::Json> first;
  std::string hostKey;
  base::Error err = RunWhile(c, [&] {
    pinnedWhileRunning = ebpf::nettest::PathExists(pin);
    // Without a request there is nothing to index below. Returning leaves first empty, which the
    // ASSERT after the run reports.
    if (!rx.WaitForRequests("/api/internal/host/ingest", 1)) return;
    auto reqs = rx.Requests();
    hostKey = reqs[0].Header("X-Quarn-Host-Key");
    if (auto j = base::ParseJSON(reqs[0].body); j.ok()) first = j.value();
  });
  EXPECT_TRUE(err.ok()) << err.message();

  // Taken after Run returned, so it covers shutdown as well as start-up.
  const auto lines = LogCapture::Lines();
  for (const std::string& want :
       {std::string("eBPF kernel firewall active on qa0"), "eBPF GeoIP enricher active (MaxMind db: " + db + ")",
        "eBPF runtime security tracing active (" + std::to_string(probes) + " probes)",
        "agent push client started \u2192 " + c.ServerURL + " (auth=host-key)"}) {
    EXPECT_NE(LineAt(lines, want), -1) << want;
  }
  // Checked as a pair with the next line: the pins exist during the run and are gone after it, so
  // their absence is due to the shutdown.
  EXPECT_TRUE(pinnedWhileRunning);
  EXPECT_FALSE(ebpf::nettest::PathExists(pin)) << "the dataplane stopped on the way out";

  // The first push holds both managers' documents.
  ASSERT_TRUE(first.has_value()) << "no payload reached the receiver";
  EXPECT_EQ(hostKey, "host-key-1");
  EXPECT_EQ((*first)["ebpf_status"]["running"], true);
  EXPECT_EQ((*first)["ebpf_status"]["interface"], "qa0");
  EXPECT_EQ((*first)["ebpf_status"]["xdp_mode"], "skb");
  EXPECT_EQ((*first)["trace_status"]["running"], true);
  // The payload must agree with both the log line and the count made from the kernel's own list.
  EXPECT_EQ((*first)["trace_status"]["probes"], probes);
  EXPECT_TRUE((*first).contains("trace_stats"));

  // The way out: tracer first, then the dataplane.
  const int traceStopped = LineAt(lines, "[trace] trace manager stopped");
  const int ebpfStopping = LineAt(lines, "[ebpf] stopping eBPF on qa0");
  // Both lines have to be found first: a missing tracer line gives -1, which would pass the
  // less-than check below.
  EXPECT_NE(traceStopped, -1);
  EXPECT_NE(ebpfStopping, -1);
  EXPECT_LT(traceStopped, ebpfStopping);
  EXPECT_NE(LineAt(lines, "[ebpf] eBPF stopped"), -1);
  EXPECT_EQ(LineAt(lines, "trace stop error"), -1);
}

// A firewall or tracer that cannot start is logged and left out, and Run still reaches its mode
// line and ends without an error.
TEST_F(RunTest, HostPiecesThatFailToStartLeaveRunGoing) {
  ClosedPort closed;
  runtime::Config c = LocalOnly();
  c.EBPFEnabled = true;
  // An interface that does not exist makes the firewall's start fail with an error naming it.
  c.EBPFInterface = "qz-nosuch0";
  c.EBPFXDPObject = "/nonexistent/xdp.o";
  c.EBPFPinPath = ebpf::nettest::NewPinDir();
  c.GeoIPDBPath = std::string(QUARN_SHARED_DIR) + "/testdata/mmdb/GeoIP2-Country-Test.mmdb";
  c.TraceEnabled = true;
  c.TraceObjectPath = path("missing-tracer.o");
  c.ServerURL = closed.URL("");
  // With this key set and no host key, the push client reports the legacy form of authentication
  // below.
  c.AgentAPIKey = "api-key-1";
  base::Error err = RunWhile(c, [] {});
  EXPECT_TRUE(err.ok()) << err.message();

  const auto lines = LogCapture::Lines();
  const int dp = LineAt(lines, "eBPF start failed: interface \"qz-nosuch0\": ");
  // Must stop the test here: dp is used as an index next, and -1 would be out of range.
  ASSERT_NE(dp, -1);
  // Checks the start and the end of the line and leaves the system's reason in between open.
  EXPECT_TRUE(lines[dp].ends_with(" (continuing without kernel firewall)")) << lines[dp];
  const int tr = LineAt(lines, "trace start failed: ");
  ASSERT_NE(tr, -1);
  EXPECT_NE(lines[tr].find(c.TraceObjectPath), std::string::npos) << lines[tr];
  EXPECT_TRUE(lines[tr].ends_with(" (continuing without runtime tracing)")) << lines[tr];
  // Without a running dataplane there is no enricher; the push client runs
  // without either manager.
  EXPECT_EQ(LineAt(lines, "eBPF GeoIP enricher"), -1);
  EXPECT_NE(LineAt(lines, "agent push client started \u2192 " + c.ServerURL + " (auth=api-key (legacy))"), -1);
  // Neither manager started, so neither success lines nor stop lines may appear.
  for (const char* absent : {"eBPF kernel firewall active", "eBPF runtime security tracing active",
                             "[ebpf] stopping eBPF", "[trace] trace manager stopped"}) {
    EXPECT_EQ(LineAt(lines, absent), -1) << absent;
  }
  // The failed start must not leave a pin directory behind.
  EXPECT_FALSE(ebpf::nettest::PathExists(c.EBPFPinPath));
  EXPECT_NE(LineAt(lines, "agent mode=local local=true upstream=false"), -1);
}

// Takes away one condition per row: the key, both switches, then the server. Only the missing key
// earns a warning, as the other two look like a push that was not asked for.
TEST_F(RunTest, PushClientNeedsAServerAKeyAndASwitch) {
  ClosedPort closed;
  const std::string warning =
      "WARNING: server URL configured but no QUARN_HOST_KEY / agent API key set; push disabled";
  struct Case {
    std::string name, serverURL, hostKey;
    bool traceEnabled;
    std::string want;  // the push line, or empty for none
  };
  const std::vector<Case> cases = {
      {"no key", closed.URL(""), "", true, warning},
      {"key but neither switch", closed.URL(""), "host-key-1", false, ""},
      {"no server", "", "host-key-1", true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Otherwise the warning from the first row would still be found in the later ones.
    LogCapture::clear();
    runtime::Config c = LocalOnly();
    c.ServerURL = k.serverURL;
    c.HostKey = k.hostKey;
    // The switch alone counts for the push client. The tracer itself cannot start, as its object
    // file is missing, so the first and last rows have the switch on without a running tracer.
    c.TraceEnabled = k.traceEnabled;
    c.TraceObjectPath = path("missing-tracer.o");
    EXPECT_TRUE(RunWhile(c, [] {}).ok());
    const auto lines = LogCapture::Lines();
    EXPECT_EQ(LineAt(lines, "agent push client"), -1);
    EXPECT_EQ(LineAt(lines, "[push]"), -1) << "nothing was pushed";
    // Compares two truth values, so the warning must be present in the first row and absent in the
    // others.
    EXPECT_EQ(LineAt(lines, warning) != -1, k.want == warning);
  }
}

// When an injected error ends Run, its clean-up has to cancel the tasks' child context, because
// the caller's context is still live. If it did not, joining the push task would wait on the held
// exchange.
TEST_F(RunTest, ServeFailureEndsThePushTaskThatRunStarted) {
  // The receiver holds the push mid-exchange: only the end of the task's
  // context frees it while the run context still runs.
  Server rx;
  rx.Set("/api/internal/host/ingest", Server::Hold(Server::Body("", 200)));
  std::promise<std::shared_ptr<runtime::ErrorQueue>> queue;
  runtime::SetInlineProxyStarter([&](const runtime::InlineProxyParams& p) {
    queue.set_value(p.errors);
    return base::Error();
  });
  runtime::Config c;
  // Turns the push client on; the tracer fails to load, which does not matter here.
  c.TraceEnabled = true;
  c.TraceObjectPath = path("missing-tracer.o");
  c.ServerURL = rx.URL("");
  c.HostKey = "host-key-1";
  auto ctx = base::Context::WithCancel();
  auto done = std::async(std::launch::async, [&] { return service::Run(ctx, c); });
  auto q = queue.get_future().get();
  // Makes sure the push is under way before the error is offered; otherwise the task might be idle
  // and the test would show nothing.
  EXPECT_TRUE(rx.WaitForRequests("/api/internal/host/ingest", 1));
  EXPECT_TRUE(q->Offer(base::Error("accept: too many open files")));
  // Recorded before the cancel below, so a return brought about by that cancel does not count as
  // success.
  const bool returned = done.wait_for(60s) == std::future_status::ready;
  ctx.Cancel();  // frees Run anyway when it did not return
  EXPECT_TRUE(returned) << "Run waited for a push task it had started";
  // Even if the cancel was needed to free Run, get() waits for its end, and the result must still
  // be the injected error.
  EXPECT_EQ(done.get().message(), "accept: too many open files");
}

}  // namespace
}  // namespace quarn::agent::service
