/*
 * Drives the inline proxy end to end over real loopback sockets: a raw client sends requests to a
 * listener, scripted origins record what is forwarded to them, and a hook records what the
 * analysis was given. Tests therefore check three views of one request: the client's answer, the
 * origin's copy and the analysed copy. The first tests open listeners or publish routes by hand,
 * while the later ones let applyBundle build listeners, executors and the host table. The origin's
 * and the analysis's records fill on other threads, so a test waits for the origin's count before
 * it indexes a record.
 */
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/proxy/bundle_apply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agent/proxy/test_client.h"
#include "internal/agent/proxy/test_origin.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/base/json.h"

namespace quarn::agent::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::connectTo;
using testing::readAnswer;
using testing::globalExecutor;
using testing::OK;
using testing::offline;
using testing::request;
using testing::roundTrip;
using testing::Recorded;
using testing::Reply;
using testing::TestOrigin;

// Registered during static initialisation, so the tables are set up before the first test runs.
// The test framework takes ownership of the object; the variable exists only to make the call
// happen.
[[maybe_unused]] ::testing::Environment* const kTables =
    ::testing::AddGlobalTestEnvironment(new testsupport::EngineTables);

using testing::kBrowser;

// State shared by the proxy tests. The analysis hook appends to analysed_ from a worker thread
// while the test reads it, so both sides go through mu_.
class ProxyTest : public ::testing::Test {
 protected:
  // A new holder for each test, so an executor that applyBundle publishes into it does not carry
  // over to the next test's proxy.
  void SetUp() override { holder_ = std::make_shared<runtime::ExecutorHolder>(globalExecutor()); }

  // Builds a proxy with no static route (blank upstream) and no reputation files. Any
  // observeAnalysis the caller set is replaced. The hook captures the fixture itself, so no
  // request may still be waiting for analysis when the test object goes away.
  std::shared_ptr<inlineProxy> makeProxy(ProxyOptions o = {}) {
    o.observeAnalysis = [this](const domain::IncomingRequest& r) {
      std::lock_guard lock(mu_);
      analysed_.push_back(r);
    };
    auto p = newInlineProxy(base::Context(), "", holder_, "", "", offline(std::move(o)));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return *p;
  }

  // Goes through newAppRoute, so mode and upstream get the same parsing as an application from a
  // bundle. A refused upstream is reported as a test failure and gives null, which a listener
  // treats as having no route.
  static std::shared_ptr<const appRoute> route(const std::string& upstream, const std::string& mode = "block",
                                               const std::string& id = "shop") {
    BundleApp a;
    a.AppID = id;
    a.Upstream = upstream;
    a.Mode = mode;
    auto r = newAppRoute(a);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }

  // Opens a per-route listener on a free port of ip; returns the port.
  static int listen(inlineProxy& proxy, std::shared_ptr<const appRoute> r, const std::string& ip = "127.0.0.1") {
    // openPerRouteListener requires the caller to hold routeMu, and the same lock covers the
    // lookup in perRoutes below.
    std::lock_guard lock(proxy.routeMu);
    const std::string addr = ip + ":0";
    base::Error e = proxy.openPerRouteListener(addr, std::move(r));
    EXPECT_TRUE(e.ok()) << e.message();
    std::string bound = proxy.perRoutes[addr]->ln.Addr();
    return std::atoi(bound.substr(bound.rfind(':') + 1).c_str());
  }

  // Returns a copy, so the caller can index it without the lock while later requests are still
  // being recorded.
  std::vector<domain::IncomingRequest> analysed() {
    std::lock_guard lock(mu_);
    return analysed_;
  }

  std::shared_ptr<runtime::ExecutorHolder> holder_;
  testsupport::LogCapture log_;
  std::mutex mu_;
  std::vector<domain::IncomingRequest> analysed_;
};

// The client connects from loopback, which counts as a trusted proxy, so its X-Forwarded-For is
// believed. The spoofed X-Forwarded-Host is not: it has to be replaced, not joined by a second
// one.
TEST_F(ProxyTest, ForwardsWithTheForwardedHeadersAndRebuiltFraming) {
  TestOrigin origin([](const Recorded& r) { return OK("origin saw " + r.target, "X-Up: yes\r\nConnection: keep-alive\r\n"); });
  auto proxy = makeProxy();
  int port = listen(*proxy, route(origin.url()));

  Answer a = roundTrip(port, request("GET", "/products?id=42", kBrowser + "X-Forwarded-For: 198.51.100.1\r\n"
                                                                          "X-Forwarded-Host: spoofed\r\n"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "origin saw /products?id=42");
  EXPECT_EQ(a.header("X-Up"), "yes");
  EXPECT_EQ(a.header("Server"), "quarn-route-proxy");
  ASSERT_TRUE(origin.waitRequests(1));
  Recorded got = origin.requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/products?id=42");
  // The origin gets its own address as Host; the name the client asked for survives only in
  // X-Forwarded-Host.
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(got.header("X-Real-IP"), "198.51.100.1");
  EXPECT_EQ(got.header("X-Forwarded-For"), "198.51.100.1, 198.51.100.1");
  EXPECT_EQ(got.header("X-Forwarded-Host"), "shop.example");
  EXPECT_EQ(got.header("X-Forwarded-Proto"), "http");
  EXPECT_EQ(got.count("X-Forwarded-Host"), 1);
  EXPECT_EQ(got.header("Accept"), "text/html");
  auto seen = analysed();
  ASSERT_EQ(seen.size(), 1u);
  // The analysis works on the request as the client meant it, with the resolved client address and
  // the public host, not on the rewritten headers sent upstream.
  EXPECT_EQ(seen[0].RemoteAddr, "198.51.100.1");
  EXPECT_EQ(seen[0].Host, "shop.example");
  EXPECT_EQ(seen[0].URI, "/products?id=42");
  EXPECT_EQ(seen[0].BodySize, 0);
  EXPECT_TRUE(seen[0].Body.empty());

  // A chunked upload reaches the origin with a Content-Length of its own.
  Answer c = roundTrip(port, "POST /up HTTP/1.1\r\n" + kBrowser +
                                "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_EQ(c.status, 200);
  ASSERT_TRUE(origin.waitRequests(2));
  got = origin.requests()[1];
  EXPECT_EQ(got.body, "hello world");
  // The chunks of 5 and 6 bytes make 11. The length stands in the head, so it has to be known
  // before the forwarded head is sent.
  EXPECT_EQ(got.header("Content-Length"), "11");
  EXPECT_EQ(got.count("Transfer-Encoding"), 0);
  EXPECT_EQ(got.header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(analysed().back().Body, "hello world");
}

TEST_F(ProxyTest, BodyKindsSeenByTheAnalysis) {
  TestOrigin origin([](const Recorded& r) { return OK(std::to_string(r.body.size())); });
  auto proxy = makeProxy();
  int port = listen(*proxy, route(origin.url()));

  // 2 MB of PNG: forwarded unchanged, not analysed, its size passed.
  std::string png(2'000'000, '\0');
  // 131 is odd, so each run of 256 bytes holds every byte value once, zero, CR and LF included. A
  // copy that stops at a zero byte or treats the body as text would not compare equal.
  for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>((i * 131) & 0xff);
  Answer a = roundTrip(port, request("POST", "/upload", kBrowser + "Content-Type: image/png\r\n", png));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "2000000");
  ASSERT_TRUE(origin.waitRequests(1));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 2 MB.
  EXPECT_TRUE(origin.requests()[0].body == png);
  auto seen = analysed();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].BodySize, 2'000'000);
  EXPECT_TRUE(seen[0].Body.empty());

  // 25 multipart fields: a file and 24 values give 20 entries.
  std::string mp = "--b0und\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"a.jpg\"\r\n"
                   "Content-Type: image/jpeg\r\n\r\n" + std::string(10000, 'J') + "\r\n";
  // The summary the analysis should get: the file stands as its name without its 10000 bytes,
  // followed by f1 to f19. Fields f20 to f24 are sent but must be missing from it.
  std::string want = "photo=[file:a.jpg]";
  for (int i = 1; i < 25; ++i) {
    mp += "--b0und\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv" +
          std::to_string(i) + "\r\n";
    if (i < 20) want += "&f" + std::to_string(i) + "=v" + std::to_string(i);
  }
  mp += "--b0und--\r\n";
  a = roundTrip(port, request("POST", "/form", kBrowser + "Content-Type: multipart/form-data; boundary=b0und\r\n", mp));
  ASSERT_EQ(a.status, 200);
  seen = analysed();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Body, want);
  // BodySize counts the raw multipart body, boundaries and file bytes included, and not the much
  // shorter summary.
  EXPECT_EQ(seen[1].BodySize, static_cast<int64_t>(mp.size()));
  ASSERT_TRUE(origin.waitRequests(2));
  // The summary is for the analysis alone; the origin gets the original bytes with all 25 fields.
  EXPECT_EQ(origin.requests()[1].body, mp);

  // Multipart without a boundary: no summary, so the body is analysed whole.
  a = roundTrip(port, request("POST", "/form", kBrowser + "Content-Type: multipart/form-data\r\n", "abc=1"));
  ASSERT_EQ(a.status, 200);
  seen = analysed();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].Body, "abc=1");
}

TEST_F(ProxyTest, BlockAnswersTheBlockPageAndMonitorForwards) {
  TestOrigin origin([](const Recorded& r) { return OK("forwarded " + r.target); });
  auto proxy = makeProxy();
  int blockPort = listen(*proxy, route(origin.url(), "block"), "127.0.0.1");
  // The padding and the capital are deliberate input: the mode still has to act as monitor,
  // otherwise the attack below would get 403 here too.
  int monitorPort = listen(*proxy, route(origin.url(), " Monitor "), "127.0.0.2");
  // Percent-decoded, the id is 1' union select 1,2,password from users--. The monitor case also
  // checks that the target is forwarded still encoded, exactly as it was sent.
  const std::string attack = "/products?id=1%27%20union%20select%201%2C2%2Cpassword%20from%20users--";

  Answer b = roundTrip(blockPort, request("GET", attack, kBrowser));
  ASSERT_EQ(b.status, 403) << b.body;
  EXPECT_EQ(b.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(b.body.find("Potential Threat Detected"), std::string::npos);
  EXPECT_EQ(b.header("X-Quarn-Mitigated"), "");
  EXPECT_EQ(b.header("Cache-Control"), "");
  // A blocked request is answered before anything is forwarded, so the origin's count stays at 0
  // here and reaches 1 only through the monitor route.
  EXPECT_EQ(origin.requestCount(), 0u);

  Answer m = roundTrip(monitorPort, request("GET", attack, kBrowser), "127.0.0.2");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.body, "forwarded " + attack);
  EXPECT_EQ(origin.requestCount(), 1u);
}

TEST_F(ProxyTest, FailedForwardsAnswer502) {
  // The probe origin is destroyed at the end of its scope, which frees its port; a connection to
  // that port is then refused.
  int closedPort;
  { TestOrigin probe([](const Recorded&) { return OK(""); }); closedPort = probe.port(); }
  TestOrigin malformed([](const Recorded&) { return Reply{"HTTP/1.1 2x0 Nope\r\n\r\n", true}; });
  // Announces 64 MiB plus one byte (67108864 + 1), sends three bytes and closes.
  TestOrigin huge([](const Recorded&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nabc", true}; });
  TestOrigin silent([](const Recorded&) { return Reply{OK("late").bytes, false, 5000ms}; });
  ProxyOptions o;
  // Well below the 5 s the silent origin waits, so that case ends at the forward deadline and not
  // with the late answer.
  o.forwardDeadline = 700ms;  // real routes wait 30 s (checked below)
  auto proxy = makeProxy(o);
  EXPECT_EQ(ProxyOptions{}.forwardDeadline, 30s);
  struct {
    std::string upstream;
    std::string ip;
  } cases[] = {{"http://127.0.0.1:" + std::to_string(closedPort), "127.0.0.1"},
               {malformed.url(), "127.0.0.2"},
               {silent.url(), "127.0.0.4"}};
  for (const auto& c : cases) {
    // Each case looks for its own error line, so lines of the previous one must not be left to
    // match.
    log_.clear();
    int port = listen(*proxy, route(c.upstream, "block", "app-" + c.ip), c.ip);
    Answer a = roundTrip(port, request("GET", "/x", kBrowser), c.ip);
    EXPECT_EQ(a.status, 502) << c.upstream;
    EXPECT_EQ(a.header("Content-Type"), "application/json") << c.upstream;
    // Refused connection, malformed head and timeout give the client one and the same body; the
    // upstream and the cause go to the log only.
    EXPECT_EQ(a.body, R"({"error":"upstream unavailable"})") << c.upstream;
    EXPECT_TRUE(testsupport::LogCapture::Contains("[inline-proxy] app=app-" + c.ip + " upstream " + c.upstream +
                                                  " error: "))
        << c.upstream;
  }

  // An answer of any size streams once its head is good; one that the
  // origin cuts short reaches the client cut (its announced length, then
  // the close), never whole-looking and never as the next answer.
  int port = listen(*proxy, route(huge.url(), "block", "app-127.0.0.3"), "127.0.0.3");
  Answer cut = roundTrip(port, request("GET", "/x", kBrowser), "127.0.0.3");
  // The good head has already gone to the client when the origin breaks off, so a 502 is no longer
  // possible. The client notices the loss by comparing the announced length with the three bytes
  // it got.
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.header("Content-Length"), "67108865");
  EXPECT_EQ(cut.body, "abc");
}

TEST_F(ProxyTest, MissingRouteVerifyPathAndRouteSwap) {
  TestOrigin a([](const Recorded& r) {
    if (r.target == "/slow") return Reply{OK("old route").bytes, false, 1500ms};
    return OK("A " + r.method + " " + r.target);
  });
  TestOrigin b([](const Recorded& r) { return OK("B " + r.target); });
  auto proxy = makeProxy();
  int port = listen(*proxy, route(a.url()));

  // A GET to the verification path is an ordinary request.
  Answer g = roundTrip(port, request("GET", std::string(kVerifyPath), kBrowser));
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "A GET /_quarn/challenge/verify");
  // A POST is the verification, which this agent does not offer yet.
  Answer v = roundTrip(port, request("POST", std::string(kVerifyPath), kBrowser + "Content-Type: text/plain\r\n", "x"));
  EXPECT_EQ(v.status, 404);
  EXPECT_EQ(v.body, "not found");
  // Only the GET was forwarded; the POST to the same path was answered by the agent itself. The
  // count of 2 awaited below builds on this.
  EXPECT_EQ(a.requestCount(), 1u);

  // A request in flight finishes on the route it started with.
  std::promise<Answer> slow;
  // Runs on its own thread because the answer takes 1.5 s and the route has to be swapped while it
  // is outstanding.
  std::thread t([&] { slow.set_value(roundTrip(port, request("GET", "/slow", kBrowser))); });
  // Once the origin has the second request, that request has already loaded its route. Without
  // this wait the swap could come first and the answer would be from the second origin.
  ASSERT_TRUE(a.waitRequests(2));
  {
    std::lock_guard lock(proxy->routeMu);
    // The lock is for the lookup in perRoutes. The route itself is a snapshot, so publishing a new
    // one does not disturb the request that holds the old one.
    proxy->perRoutes["127.0.0.1:0"]->route.Publish(route(b.url()));
  }
  Answer next = roundTrip(port, request("GET", "/after", kBrowser));
  EXPECT_EQ(next.body, "B /after");
  t.join();
  EXPECT_EQ(slow.get_future().get().body, "old route");

  // No route on the listener.
  {
    std::lock_guard lock(proxy->routeMu);
    // A null route leaves the listener open: connections are still accepted and each request is
    // answered 503.
    proxy->perRoutes["127.0.0.1:0"]->route.Publish(nullptr);
  }
  Answer none = roundTrip(port, request("GET", "/", kBrowser));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.header("Content-Type"), "application/json");
  EXPECT_EQ(none.body, R"({"error":"route not configured"})");
}

TEST_F(ProxyTest, StaticListenerRoutesByHost) {
  TestOrigin shop([](const Recorded& r) { return OK("shop " + r.target); });
  TestOrigin fallback([](const Recorded& r) { return OK("static " + r.target); });
  // The blanks around the upstream must be trimmed before it is parsed.
  auto made = newInlineProxy(base::Context(), "  " + fallback.url() + " ", holder_, "", "", offline());
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto proxy = *made;
  // A published table is immutable and may be in use by requests, so a change means copying it,
  // editing the copy and publishing that. The copy also keeps the default route.
  auto table = std::make_shared<appTable>(*proxy->routes.Load());
  ASSERT_NE(table->defaultRoute, nullptr);
  EXPECT_EQ(table->defaultRoute->appID, "static");
  EXPECT_EQ(table->defaultRoute->mode, "block");
  // Keys are lower case and carry no port, which is how the request for Shop.Example:8080 below
  // finds this route.
  table->byHost["shop.example"] = route(shop.url());
  proxy->routes.Publish(table);

  auto ln = runtime::ListenTCPPlain("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const std::string addr = ln->Addr();
  const int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  httpserver::Server server(staticListenerSettings(), [proxy](std::shared_ptr<httpserver::Exchange> ex) {
    proxy->Handle(std::move(ex));
  });
  auto errors = std::make_shared<runtime::ErrorQueue>();
  std::promise<void> ended;
  // Returns while serving goes on elsewhere. The callback refers to the local promise, so the test
  // must wait for it before leaving.
  serveInlineProxy(server, ln->fd(), addr, fallback.url(), errors, [&] { ended.set_value(); });
  EXPECT_TRUE(testsupport::LogCapture::Contains("agent inline proxy listening on http://" + addr + " \xE2\x86\x92 " +
                                                fallback.url()));

  Answer s = roundTrip(port, request("GET", "/cart", "Host: Shop.Example:8080\r\nUser-Agent: Mozilla/5.0\r\n"));
  EXPECT_EQ(s.body, "shop /cart");
  EXPECT_EQ(s.header("Server"), "quarn-inline-proxy");
  Answer d = roundTrip(port, request("GET", "/other", "Host: unknown.example\r\nUser-Agent: Mozilla/5.0\r\n"));
  EXPECT_EQ(d.body, "static /other");

  // Without a default route an unknown host is refused.
  table = std::make_shared<appTable>(*table);
  table->defaultRoute = nullptr;
  proxy->routes.Publish(table);
  Answer u = roundTrip(port, request("GET", "/", "Host: unknown.example\r\n"));
  EXPECT_EQ(u.status, 404);
  EXPECT_EQ(u.header("Content-Type"), "application/json");
  EXPECT_EQ(u.body, R"({"error":"unknown host","hint":"no app bundle configured for this Host header"})");

  EXPECT_TRUE(server.Shutdown(httpserver::kNoDeadline).ok());
  ended.get_future().wait();
  // A closed listener is no serve failure.
  EXPECT_TRUE(errors->Offer(base::Error("probe 1")));
  EXPECT_TRUE(errors->Offer(base::Error("probe 2")));
}

TEST_F(ProxyTest, TrustedProxiesComeFromTheEnvironmentOnce) {
  ::setenv("QUARN_TRUSTED_PROXIES", "10.9.0.0/16, bogus", 1);
  // The variable is read during this call only. It is unset straight afterwards, and the checks
  // below still see its entries.
  auto proxy = newInlineProxy(base::Context(), "", holder_, "", "", offline());
  ::unsetenv("QUARN_TRUSTED_PROXIES");
  ASSERT_TRUE(proxy.ok());
  EXPECT_TRUE((*proxy)->trusted().Trusted("10.9.8.7"));
  EXPECT_TRUE((*proxy)->trusted().Trusted("127.0.0.1"));
  EXPECT_FALSE((*proxy)->trusted().Trusted("10.10.0.1"));
  EXPECT_TRUE(testsupport::LogCapture::Contains("[inline-proxy] ignoring trusted proxy entry bogus"));
  auto plain = newInlineProxy(base::Context(), "", holder_, "", "", offline());
  EXPECT_FALSE((*plain)->trusted().Trusted("10.9.8.7"));
}

TEST_F(ProxyTest, StarterAndStaticRouteErrors) {
  auto bad = newInlineProxy(base::Context(), "ftp://files.example", holder_, "", "", offline());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "app \"static\": upstream scheme must be http or https (or unix:/path), got \"ftp\"");

  runtime::InlineProxyParams p;
  p.ctx = base::Context::WithCancel();
  p.proxyListen = "127.0.0.1:notaport";
  p.proxyUpstream = "http://127.0.0.1:9";
  p.exec = holder_;
  p.errors = std::make_shared<runtime::ErrorQueue>();
  base::Error e = startInlineProxy(p, offline());
  ASSERT_FALSE(e.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(e.message().rfind("proxy listen 127.0.0.1:notaport: ", 0), 0u) << e.message();

  p.proxyListen = "127.0.0.1:0";
  EXPECT_TRUE(startInlineProxy(p, offline()).ok());
  // The log shows the configured address, port 0 included, and not the port the system chose.
  EXPECT_TRUE(testsupport::LogCapture::Contains("agent inline proxy listening on http://127.0.0.1:0"));
  // Ending the run context starts the shutdown of the proxy started above, which would otherwise
  // go on serving during later tests.
  p.ctx.Cancel();
}

TEST_F(ProxyTest, ClientSideLimits) {
  TestOrigin origin([](const Recorded&) { return OK("ok"); });
  ProxyOptions o;
  // Shortened from 60 s for the slow client below; the other requests here are complete or refused
  // well within it.
  o.perRouteReadTimeout = 1s;
  auto proxy = makeProxy(o);
  int port = listen(*proxy, route(origin.url()));

  // A body over 64 MiB is refused unread.
  Answer big = roundTrip(port, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 67108865\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  Answer malformed = roundTrip(port, "GET / HTTP/1.1\r\nHost a\r\n\r\n");
  EXPECT_EQ(malformed.status, 400);
  Answer headers = roundTrip(port, "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n");
  EXPECT_EQ(headers.status, 431);
  EXPECT_EQ(origin.requestCount(), 0u);

  // A slow client is cut at the read timeout.
  int fd = connectTo(port, "127.0.0.1");
  ASSERT_GE(fd, 0);
  // The blank line that ends the head is missing, so the server goes on waiting for more until its
  // read timeout.
  std::string partial = "GET / HTTP/1.1\r\nHost: a\r\n";
  ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  const auto start = std::chrono::steady_clock::now();
  std::string buf;
  Answer cut = readAnswer(fd, buf);
  EXPECT_TRUE(cut.closedWithoutAnswer);
  // Generous for slow machines, yet far under the default of 60 s, so it still fails if the 1 s
  // option is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ::close(fd);

  // Pipelined requests are answered in order.
  std::string two = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  fd = connectTo(port, "127.0.0.1");
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  // One buffer serves both reads below: bytes of the second answer may arrive together with the
  // first and must not be lost between the calls.
  buf.clear();
  Answer first = readAnswer(fd, buf);
  Answer second = readAnswer(fd, buf);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  ::close(fd);
  ASSERT_TRUE(origin.waitRequests(2));
  EXPECT_EQ(origin.requests()[0].target, "/1");
  EXPECT_EQ(origin.requests()[1].target, "/2");
}

}  // namespace
}  // namespace quarn::agent::proxy

namespace quarn::agent::proxy {
namespace {

using testing::freePort;

// The listener's close runs on the server's I/O thread: wait a little for
// connections to be refused.
bool refusedSoon(int port) {
  // 100 tries with 20 ms between them give the close about 2 s. A connection that still succeeds
  // is closed at once and tried again.
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(port, "127.0.0.1");
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Port 0 makes an application without a listen address of its own, reached through the host table
// once a test sets ListenHost. A positive port, even one out of range, is paired with loopback.
bundle::BundleApp app(const std::string& id, int port, const std::string& upstream) {
  bundle::BundleApp a;
  a.AppID = id;
  a.ListenHost = port > 0 ? "127.0.0.1" : "";
  a.ListenPort = port;
  a.Upstream = upstream;
  a.Mode = "block";
  return a;
}

// An IPv6 host needs brackets so that its colons are not taken for the port's, and an empty host
// means all interfaces. The port is not range-checked here: 70000 passes through and fails only
// when the listener is opened.
TEST(ListenAddress, FromHostAndPort) {
  EXPECT_EQ(listenAddress("::1", 8443), "[::1]:8443");
  EXPECT_EQ(listenAddress("", 80), "0.0.0.0:80");
  EXPECT_EQ(listenAddress("127.0.0.1", 70000), "127.0.0.1:70000");
}

TEST_F(ProxyTest, BundlesOpenSwapAndDropListeners) {
  std::vector<std::string> closed;
  std::mutex closedMu;
  // The hook captures two locals by reference, so it has to be cleared before this test returns.
  SetListenerClosedHook([&](const std::string& a) {
    std::lock_guard lock(closedMu);
    closed.push_back(a);
  });
  TestOrigin first([](const Recorded&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"}; });
  TestOrigin second([](const Recorded&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"}; });
  auto proxy = makeProxy();
  const int p1 = freePort(), p2 = freePort();
  bundle::Bundle b;
  b.Generation = 7;
  // Two usable applications and two that must fail in different places: 70000 is no valid port and
  // fails at listen, ftp is refused when the route is built. Neither may keep a1 and a2 from being
  // served.
  b.Apps = {app("a1", p1, first.url()), app("a2", p2, first.url()), app("big", 70000, first.url()),
            app("broken", freePort(), "ftp://x")};
  applyBundle(*proxy, b);
  EXPECT_EQ(roundTrip(p1, request("GET", "/", kBrowser)).body, "first");
  EXPECT_EQ(roundTrip(p2, request("GET", "/", kBrowser)).body, "first");
  EXPECT_TRUE(log_.Contains("[per-route proxy] listen 127.0.0.1:70000 failed: "));
  EXPECT_TRUE(log_.Contains("[per-route proxy] skipping app broken in bundle: "));

  // a1 moves to the second origin on the same address; a2 goes away.
  bundle::Bundle next;
  next.Generation = 8;
  next.Apps = {app("a1", p1, second.url())};
  // The 200 ms is the time that requests in flight on dropped listeners get to finish.
  applyBundle(*proxy, next, std::chrono::milliseconds(200));
  EXPECT_EQ(roundTrip(p1, request("GET", "/", kBrowser)).body, "second");
  EXPECT_TRUE(log_.Contains("[per-route proxy] updated route for 127.0.0.1:" + std::to_string(p1)));
  EXPECT_TRUE(log_.Contains("[per-route proxy] removing listener 127.0.0.1:" + std::to_string(p2)));
  EXPECT_TRUE(refusedSoon(p2));
  {
    std::lock_guard lock(closedMu);
    // Only a2's address is reported closed. a1 kept its socket and merely had a new route
    // published, so its clients see no gap.
    EXPECT_EQ(closed, std::vector<std::string>{"127.0.0.1:" + std::to_string(p2)});
  }

  // Two applications on one address: one listener, the later route.
  bundle::Bundle shared;
  // The order in the bundle decides: y comes after x on the same address, so its upstream answers.
  shared.Apps = {app("x", p1, first.url()), app("y", p1, second.url())};
  applyBundle(*proxy, shared);
  EXPECT_EQ(roundTrip(p1, request("GET", "/", kBrowser)).body, "second");

  // No applications: no listener, only the default route in the table.
  applyBundle(*proxy, bundle::Bundle{});
  EXPECT_TRUE(proxy->perRoutes.empty());
  EXPECT_TRUE(refusedSoon(p1));
  SetListenerClosedHook(nullptr);
}

TEST_F(ProxyTest, BundlesBuildExecutorsAndTheHostTable) {
  auto proxy = makeProxy();
  bundle::Bundle b;
  b.Generation = 3;
  b.ProjectID = "p-1";
  bundle::BundleApp shop = app("shop", 0, "http://127.0.0.1:1");
  // No request is sent in this test, so the upstream only has to parse; nothing needs to listen on
  // port 1.
  shop.ListenHost = "Shop.Example";
  shop.Aliases = {"WWW.Shop.Example", ""};
  shop.RulesJSON = R"({"thresholds":{"block":120}})";
  shop.Sensitivity = 3;
  bundle::BundleApp plain = app("plain", 0, "http://127.0.0.1:1");
  plain.ListenHost = "plain.example";
  plain.RulesJSON = R"({"thresholds":{"block":120}})";  // sensitivity 0: the global executor
  bundle::BundleApp bad = app("bad", 0, "http://127.0.0.1:1");
  bad.RulesJSON = "{oops";
  bad.Sensitivity = 2;
  b.Apps = {shop, plain, bad};
  applyBundle(*proxy, b);

  auto apps = proxy->perAppExec.Load();
  // An executor of its own takes both rules and a sensitivity above 0. shop has both, plain has
  // sensitivity 0, and bad has rules that do not parse, so it is skipped with a log line.
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ(apps->at("shop")->cfg.Sensitivity, 3);
  EXPECT_EQ(apps->at("shop")->cfg.ProjectID, "p-1");
  // The bundle's project also reaches the global executor, which serves applications such as
  // plain.
  EXPECT_EQ(proxy->exec->Load()->cfg.ProjectID, "p-1");
  EXPECT_TRUE(log_.Contains("[per-app-exec] skipping app bad: load per-app rules_json: "));
  auto table = proxy->routes.Load();
  EXPECT_EQ(table->generation, 3);
  EXPECT_EQ(table->byHost.count("shop.example"), 1u);
  EXPECT_EQ(table->byHost.count("www.shop.example"), 1u);
  EXPECT_EQ(table->byHost.count("plain.example"), 1u);
  // shop.example, its one usable alias and plain.example, all in lower case. The empty alias and
  // bad, which has no host, add no entry.
  EXPECT_EQ(table->byHost.size(), 3u);

  // A management bundle lifts blocks and changes nothing else.
  proxy->exec->Load()->cfg.BlockStore->SetBlockUntil("203.0.113.9",
                                                     std::chrono::system_clock::now() + std::chrono::hours(1));
  bundle::Bundle m;
  m.ManagementOnly = true;
  m.UnblockEntries = {{"blockpolicy", "", "203.0.113.9"}};
  applyBundle(*proxy, m);
  EXPECT_FALSE(proxy->exec->Load()->cfg.BlockStore->GetBlockUntil("203.0.113.9").blocked);
  // The management bundle names no applications. Taken as an ordinary bundle it would have emptied
  // the executors and replaced the table of generation 3.
  EXPECT_EQ(proxy->routes.Load()->generation, 3);
  EXPECT_EQ(proxy->perAppExec.Load()->size(), 1u);
  EXPECT_TRUE(log_.Contains("[waf-agent] processed 1 unblock entries"));

  // The application dropped from the bundle loses its executor.
  bundle::Bundle none;
  // The executor map is replaced as a whole. plain is still present but has no executor of its
  // own, so leaving shop out empties the map.
  none.Apps = {plain};
  applyBundle(*proxy, none);
  EXPECT_TRUE(proxy->perAppExec.Load()->empty());
}

}  // namespace
}  // namespace quarn::agent::proxy
