// The upstream side of the inline proxy, end to end: a per-route listener in
// front of a loopback origin that misbehaves on cue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/agent/decision/queue.h"
#include "internal/agent/proxy/bundle_apply.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/proxy/test_client.h"
#include "internal/agent/proxy/test_origin.h"
#include "internal/agent/runtime/test_support.h"

namespace quarn::agent::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::OK;
using testing::Recorded;
using testing::Reply;
using testing::request;
using testing::roundTrip;
using testing::TestOrigin;

[[maybe_unused]] ::testing::Environment* const kTables =
    ::testing::AddGlobalTestEnvironment(new testsupport::EngineTables);

using testing::kBrowser;

// The browser headers from a client address of its own each time, so the
// rule set's request-rate limits never see one client.
std::string browser() {
  static std::atomic<int> n{0};
  const int i = n.fetch_add(1);
  return kBrowser + "X-Real-IP: 10.47." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1) + "\r\n";
}

// The records queued so far; with an app id, only that application's (the
// queue is shared with every other test of the binary).
std::vector<decision::decisionRecord> drainRecords(const std::string& appID = "") {
  std::vector<decision::decisionRecord> out;
  while (auto r = decision::DecisionQueue().Pop(0ns)) {
    if (appID.empty() || r->AppID == appID) out.push_back(std::move(*r));
  }
  return out;
}

// The records of `appID`, waiting up to 5 s for the first `n`: a record is
// queued as its answer goes out, so it may trail the answer a little.
std::vector<decision::decisionRecord> waitRecords(const std::string& appID, size_t n) {
  std::vector<decision::decisionRecord> out;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    if (auto r = decision::DecisionQueue().Pop(50ms)) {
      if (r->AppID == appID) out.push_back(std::move(*r));
    }
  }
  return out;
}

class UpstreamExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    drainRecords();
    auto p = newInlineProxy(base::Context(), "", std::make_shared<runtime::ExecutorHolder>(testing::globalExecutor()),
                            "", "", testing::offline());
    ASSERT_TRUE(p.ok()) << p.error().message();
    proxy_ = *p;
  }

  // A per-route listener for the upstream on a free loopback port.
  int listen(const std::string& upstream, const std::string& id = "shop") {
    BundleApp a;
    a.AppID = id;
    a.Upstream = upstream;
    a.Mode = "block";
    auto r = newAppRoute(a);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::lock_guard lock(proxy_->routeMu);
    const std::string addr = "127.0.0.1:0";
    base::Error e = proxy_->openPerRouteListener(addr, *r);
    EXPECT_TRUE(e.ok()) << e.message();
    std::string bound = proxy_->perRoutes[addr]->ln.Addr();
    auto opened = proxy_->perRoutes[addr];
    proxy_->perRoutes.erase(addr);
    proxy_->perRoutes[bound] = opened;
    return std::atoi(bound.substr(bound.rfind(':') + 1).c_str());
  }

  testsupport::LogCapture log_;
  std::shared_ptr<inlineProxy> proxy_;
};

TEST_F(UpstreamExchange, EveryClientGetsTheAnswerToItsOwnRequest) {
  // The origin sends bytes beyond its answer's length for /cllong (a whole
  // forged answer), and a body after 204, 304 and HEAD answers.
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected";
  TestOrigin origin([&](const Recorded& r) {
    if (r.target == "/cllong") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + forged};
    if (r.target == "/204") return Reply{"HTTP/1.1 204 No Content\r\n\r\n" + forged};
    if (r.target == "/304") return Reply{"HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n" + forged};
    if (r.method == "HEAD") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected"};
    return OK("answer to " + r.target);
  });
  const int port = listen(origin.url());
  for (const std::string spoiler : {"GET /cllong", "GET /204", "GET /304", "HEAD /page"}) {
    roundTrip(port, spoiler + " HTTP/1.1\r\n" + browser() + "Connection: close\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/victim-" + std::to_string(i);
      Answer a = roundTrip(port, request("GET", path, browser()));
      EXPECT_EQ(a.status, 200) << spoiler << " " << path;
      EXPECT_EQ(a.body, "answer to " + path) << spoiler;
    }
  }
}

TEST_F(UpstreamExchange, ConcurrentClientsGetOnlyTheirOwnAnswers) {
  std::atomic<int> served{0};
  TestOrigin origin([&](const Recorded& r) {
    Reply rep = OK("answer to " + r.target);
    if (served.fetch_add(1) % 9 == 4) rep.bytes += "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected";
    return rep;
  });
  const int port = listen(origin.url());
  constexpr int kClients = 8, kEach = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/client-" + std::to_string(t) + "/" + std::to_string(i);
        Answer a = roundTrip(port, request("GET", path, browser()));
        if (a.status != 200 || a.body != "answer to " + path) wrong.fetch_add(1);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(origin.requestCount(), size_t{kClients * kEach});
}

TEST_F(UpstreamExchange, FormPostsAfterAnIdleCloseAndAnOriginRestart) {
  // The origin closes keep-alive connections after 1 s of quiet.
  auto idleClose = [](const Recorded& r) { return Reply{OK("got " + r.method + " " + r.body).bytes, true, 0ms, {""}, 1000ms}; };
  TestOrigin origin(idleClose);
  const int port = listen(origin.url());
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  EXPECT_EQ(roundTrip(port, request("GET", "/form", browser())).status, 200);
  std::this_thread::sleep_for(1500ms);
  Answer post = roundTrip(port, request("POST", "/form", browser() + form, "name=ann"));
  EXPECT_EQ(post.status, 200) << post.body;
  EXPECT_EQ(post.body, "got POST name=ann");

  // An origin on a unix socket restarts between two requests.
  const auto dir = std::filesystem::temp_directory_path() / ("ux-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string sock = (dir / "app.sock").string();
  auto plain = [](const Recorded& r) { return OK("got " + r.method + " " + r.body); };
  auto first = std::make_unique<TestOrigin>(plain, sock);
  const int uport = listen("unix:" + sock, "restarted");
  EXPECT_EQ(roundTrip(uport, request("GET", "/form", browser())).status, 200);
  first.reset();
  TestOrigin second(plain, sock);
  std::this_thread::sleep_for(50ms);
  Answer after = roundTrip(uport, request("POST", "/form", browser() + form, "name=bo"));
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, "got POST name=bo");
  std::filesystem::remove_all(dir);
}

TEST_F(UpstreamExchange, HopByHopHeadersStayOnTheirSide) {
  TestOrigin origin([](const Recorded& r) {
    if (r.method == "HEAD") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-Head: yes\r\n\r\n"};
    return OK("ok",
              "Connection: keep-alive, X-Origin-Hop\r\nX-Origin-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
              "Proxy-Connection: keep-alive\r\nUpgrade: h2c\r\nTrailer: X-Sum\r\nProxy-Authenticate: Basic\r\n"
              "X-Kept: yes\r\n");
  });
  const int port = listen(origin.url());
  Answer a = roundTrip(port, request("GET", "/", kBrowser +
                                                     "Connection: keep-alive, X-Client-Hop\r\nX-Client-Hop: a\r\n"
                                                     "Keep-Alive: 300\r\nTE: trailers\r\nUpgrade: websocket\r\n"
                                                     "Proxy-Authorization: Basic c2VjcmV0\r\n"
                                                     "Proxy-Connection: keep-alive\r\nTrailer: X-Sum\r\n"
                                                     "X-Forwarded-For: 198.51.100.7\r\n"));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(origin.waitRequests(1));
  const Recorded got = origin.requests()[0];
  for (const char* h : {"Connection", "X-Client-Hop", "Keep-Alive", "TE", "Upgrade", "Proxy-Authorization",
                        "Proxy-Connection", "Trailer", "Transfer-Encoding"}) {
    EXPECT_EQ(got.count(h), 0) << h;
  }
  EXPECT_EQ(got.header("Accept"), "text/html");
  EXPECT_EQ(got.header("X-Real-IP"), "198.51.100.7");
  EXPECT_EQ(got.header("X-Forwarded-For"), "198.51.100.7, 198.51.100.7");
  EXPECT_EQ(got.header("X-Forwarded-Host"), "shop.example");
  EXPECT_EQ(got.header("X-Forwarded-Proto"), "http");
  for (const char* h : {"X-Origin-Hop", "Keep-Alive", "Proxy-Connection", "Upgrade", "Trailer", "Proxy-Authenticate"}) {
    EXPECT_EQ(a.header(h), "") << h;
  }
  EXPECT_EQ(a.header("Connection"), "");
  EXPECT_EQ(a.header("X-Kept"), "yes");

  // HEAD keeps the length the upstream announced.
  Answer head = roundTrip(port, "HEAD /big HTTP/1.1\r\n" + browser() + "Connection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1234");
  EXPECT_EQ(head.header("X-Head"), "yes");
  EXPECT_EQ(head.body, "");
}

TEST_F(UpstreamExchange, UnusableAnswersAre502WithALogLineAndARecord) {
  TestOrigin origin([](const Recorded& r) {
    if (r.target == "/ws") {
      return Reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframes"};
    }
    return Reply{"HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\nContent-Length: 2\r\n\r\nok"};
  });
  const int port = listen(origin.url(), "limits");
  for (const std::string path : {"/ws", "/huge-head"}) {
    log_.clear();
    drainRecords();
    Answer a = roundTrip(port, request("GET", path, browser() + "Connection: Upgrade\r\nUpgrade: websocket\r\n"));
    EXPECT_EQ(a.status, 502) << path;
    EXPECT_EQ(a.body, R"({"error":"upstream unavailable"})") << path;
    EXPECT_TRUE(log_.Contains("[inline-proxy] app=limits upstream " + origin.url() + " error: ")) << path;
    auto records = drainRecords("limits");
    ASSERT_EQ(records.size(), 1u) << path;
    EXPECT_EQ(records[0].Action, "upstream_error") << path;
    EXPECT_EQ(records[0].URI, path);
  }
}

TEST_F(UpstreamExchange, ConnectAndTraceAreRefusedByTheProxy) {
  TestOrigin origin([](const Recorded&) { return OK("origin"); });
  const int port = listen(origin.url(), "methods");
  const struct {
    std::string requestLine;
    std::string method;
  } cases[] = {{"TRACE / HTTP/1.1", "TRACE"}, {"CONNECT shop.example:443 HTTP/1.1", "CONNECT"}};
  for (const auto& c : cases) {
    drainRecords();
    Answer a = roundTrip(port, c.requestLine + "\r\n" + browser() + "Authorization: Basic c2VjcmV0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, 405) << c.method;
    EXPECT_EQ(a.header("Allow"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS") << c.method;
    auto records = waitRecords("methods", 1);
    ASSERT_EQ(records.size(), 1u) << c.method;
    EXPECT_EQ(records[0].Action, "block");
    EXPECT_EQ(records[0].Method, c.method);
    EXPECT_EQ(records[0].MatchDetail, "method_not_allowed");
    EXPECT_EQ(records[0].AppID, "methods");
  }
  EXPECT_EQ(origin.requestCount(), 0u);
}

TEST_F(UpstreamExchange, UpstreamPasswordsNeverReachTheLog) {
  int closedPort;
  {
    TestOrigin probe([](const Recorded&) { return OK(""); });
    closedPort = probe.port();
  }
  const std::string secretURL = "http://admin:hunter2@127.0.0.1:" + std::to_string(closedPort);
  const int port = listen(secretURL, "secret");
  EXPECT_EQ(roundTrip(port, request("GET", "/", browser())).status, 502);
  bundle::Bundle b;
  bundle::BundleApp bad;
  bad.AppID = "bad";
  bad.ListenHost = "127.0.0.1";
  bad.ListenPort = testing::freePort();
  bad.Upstream = "http://admin:hunter2@[::1";
  bundle::BundleApp moved = bad;
  moved.AppID = "hosted";
  moved.ListenPort = 0;
  b.Apps = {bad, moved};
  applyBundle(*proxy_, b);

  const std::string masked = "http://admin:xxxxx@127.0.0.1:" + std::to_string(closedPort);
  EXPECT_TRUE(log_.Contains("[per-route proxy] listening on 127.0.0.1:0 \xE2\x86\x92 " + masked));
  EXPECT_TRUE(log_.Contains("[inline-proxy] app=secret upstream " + masked + " error: "));
  EXPECT_TRUE(log_.Contains("[per-route proxy] skipping app bad in bundle: "));
  EXPECT_TRUE(log_.Contains("[inline-proxy] skipping app in bundle: "));
  for (const auto& line : testsupport::LogCapture::Lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace quarn::agent::proxy
