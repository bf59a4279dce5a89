// FastCGI routes end to end: a per-route listener of the proxy in front of
// Debian's php-fpm (unix socket and TCP), the real rule set analysing every
// request, an HTTP client of our own as the browser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "internal/agent/fastcgi/test_php_fpm.h"
#include "internal/agent/fieldrules/aes.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/proxy/test_client.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::agent::proxy {
namespace {

using namespace std::chrono_literals;
using fastcgi::testing::PhpFpm;

// Compares names without regard to case; used to show that a header is not sent twice.
int countFold(const ClientResponse& r, std::string_view name) {
  int n = 0;
  for (const auto& [k, v] : r.headers) n += base::EqualFold(k, name) ? 1 : 0;
  return n;
}

// Returns the first match; an absent header and an empty one both give "".
std::string headerOf(const ClientResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

// Unlike the gate tests, no bundle is applied: serve() builds a route and opens its listener
// directly on the proxy, and send() plays the browser through a RouteClient.
class FastCGIRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with proxy_ still null, which is why TearDown checks it.
    if (!PhpFpm::Available()) GTEST_SKIP() << "php-fpm8.2 is not installed";
    fpm_ = std::make_unique<PhpFpm>();
    ASSERT_TRUE(fpm_->Start()) << fpm_->log();
    auto p = newInlineProxy(base::Context(), "", std::make_shared<runtime::ExecutorHolder>(testing::globalExecutor()), "",
                            "", testing::offline());
    ASSERT_TRUE(p.ok()) << p.error().message();
    proxy_ = *p;
  }
  void TearDown() override {
    if (proxy_) proxy_->shutdownPerRoutes();
  }

  // A per-route listener for an application with this upstream; returns a
  // client for it.
  std::shared_ptr<RouteClient> serve(const std::string& upstream, int64_t maxConns = 0) {
    BundleApp a;
    a.AppID = "shop";
    a.Upstream = upstream;
    a.FCGIDocRoot = fpm_->dir;
    a.FCGIIndex = "echo.php";
    a.ProxyMaxConns = maxConns;
    auto r = newAppRoute(a);
    EXPECT_TRUE(r.ok()) << r.error().message();
    route_ = *r;
    // Held to the end of serve(), as opening the listener and moving its entry both touch
    // perRoutes.
    std::lock_guard lock(proxy_->routeMu);
    EXPECT_TRUE(proxy_->openPerRouteListener("127.0.0.1:0", *r).ok());
    const std::string bound = proxy_->perRoutes["127.0.0.1:0"]->ln.Addr();
    proxy_->perRoutes[bound] = proxy_->perRoutes["127.0.0.1:0"];
    proxy_->perRoutes.erase("127.0.0.1:0");
    RouteClientSettings s;
    s.host = "127.0.0.1";
    // The text after the last colon is the port the system chose.
    s.port = bound.substr(bound.rfind(':') + 1);
    auto c = NewRouteClient(s);
    EXPECT_TRUE(c.ok());
    return *c;
  }

  static base::Result<ClientResponse> send(RouteClient& c, const std::string& method, const std::string& target,
                                           std::string body = "", HeaderList extra = {}) {
    ClientRequest req;
    req.method = method;
    req.target = target;
    req.headers = {{"Host", "shop.example"}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                   {"Accept", "text/html"}};
    for (auto& h : extra) req.headers.push_back(std::move(h));
    req.body = std::move(body);
    // The 60 s deadline keeps a hung route from blocking the test run.
    return DoSync(c, std::move(req), std::chrono::steady_clock::now() + 60s);
  }

  std::unique_ptr<PhpFpm> fpm_;
  std::shared_ptr<inlineProxy> proxy_;
  std::shared_ptr<const appRoute> route_;  // the last one served
  testsupport::LogCapture log_;
};

TEST_F(FastCGIRouteTest, GetAndPostThroughTheRoute) {
  // The same checks run over both transports, and SCOPED_TRACE names the failing one.
  for (const std::string& upstream : {fpm_->unixUpstream(), fpm_->tcpUpstream()}) {
    SCOPED_TRACE(upstream);
    auto client = serve(upstream);
    auto get = send(*client, "GET", "/echo.php?item=42");
    ASSERT_TRUE(get.ok()) << get.error().message();
    EXPECT_EQ(get->status, 200) << get->body;
    EXPECT_NE(get->body.find("SCRIPT_FILENAME=" + fpm_->dir + "/echo.php\n"), std::string::npos) << get->body;
    EXPECT_NE(get->body.find("QUERY_STRING=item=42\n"), std::string::npos);
    EXPECT_NE(get->body.find("REMOTE_ADDR=127.0.0.1\n"), std::string::npos);
    EXPECT_NE(get->body.find("HTTP_ACCEPT=text/html\n"), std::string::npos);
    // Exactly one length header may reach the client, however the script's own headers are merged.
    EXPECT_EQ(countFold(*get, "content-length"), 1);
    EXPECT_EQ(headerOf(*get, "Server"), "quarn-route-proxy");

    // 19 characters of fields and 2000 of filler make a body of 2019 bytes, which the script must
    // echo whole.
    const std::string form = "name=alice&comment=" + std::string(2000, 'c');
    auto post = send(*client, "POST", "/echo.php", form, {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_EQ(post->status, 200);
    EXPECT_NE(post->body.find("METHOD=POST\n"), std::string::npos);
    EXPECT_NE(post->body.find("BODY=" + form), std::string::npos);
  }
}

TEST_F(FastCGIRouteTest, StatusRepeatedHeadersAndBlocks) {
  auto client = serve(fpm_->unixUpstream());
  auto st = send(*client, "GET", "/echo.php?cue=status");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->status, 404);
  EXPECT_EQ(countFold(*st, "content-type"), 1);
  EXPECT_EQ(headerOf(*st, "Content-Type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(st->body, "missing");

  auto rep = send(*client, "GET", "/echo.php?cue=repeat");
  ASSERT_TRUE(rep.ok()) << rep.error().message();
  // Both values have to arrive as separate headers, neither merged nor overwritten.
  EXPECT_EQ(countFold(*rep, "x-multi"), 2);

  // An attack is answered by the block page; the script never runs.
  auto attack = send(*client, "GET", "/echo.php?id=1%27%20OR%20%271%27=%271%27%20union%20select%201,2--");
  ASSERT_TRUE(attack.ok()) << attack.error().message();
  EXPECT_EQ(attack->status, 403);
  EXPECT_EQ(attack->body.find("METHOD="), std::string::npos);
}

TEST_F(FastCGIRouteTest, UpstreamFailuresAnswer502) {
  // Nothing listens at this path, so the dial itself fails; opening the route still succeeds, as
  // the socket is only needed once a request comes.
  auto dead = serve("fcgi:unix:" + fpm_->dir + "/absent.sock");
  auto r = send(*dead, "GET", "/echo.php");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, R"({"error":"upstream unavailable"})");
  EXPECT_EQ(headerOf(*r, "Content-Type"), "application/json");
  EXPECT_TRUE(testsupport::LogCapture::Contains("[inline-proxy] app=shop fastcgi fcgi:unix:" + fpm_->dir +
                                                "/absent.sock error: fcgi dial unix:" + fpm_->dir +
                                                "/absent.sock: no such file or directory"));

  auto live = serve(fpm_->tcpUpstream());
  // Asks for 65 where the limit is 64 x 1024 x 1024 = 67108864 bytes, so the answer is refused as
  // a whole with a 502 and not cut short.
  auto big = send(*live, "GET", "/echo.php?cue=big&mb=65");
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->status, 502);
  EXPECT_TRUE(testsupport::LogCapture::Contains("error: fcgi: response larger than 67108864 bytes"));
}

TEST_F(FastCGIRouteTest, TwoSleepersHoldALimitOfTwo) {
  auto client = serve(fpm_->unixUpstream(), 2);
  // The sleepers go out through the asynchronous Do, since send() would block until each had
  // finished. The callbacks hold references into this array, so it must outlive them; the get()
  // calls at the end wait for both.
  std::promise<int> sleepers[2];
  for (auto& s : sleepers) {
    ClientRequest req;
    req.method = "GET";
    req.target = "/echo.php?cue=sleep&ms=6500";
    req.headers = {{"Host", "shop.example"}, {"User-Agent", "Mozilla/5.0 Firefox/120.0"}};
    client->Do(std::move(req), std::chrono::steady_clock::now() + 60s, [&s](base::Result<ClientResponse> r) {
      s.set_value(r.ok() ? r->status : -1);
    });
  }
  // Both sleepers hold their connections.
  for (int i = 0; i < 1000 && route_->fcgi->OpenConnections() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Polled for up to 10 s above. Sending the third request earlier could let it take one of the
  // two connections.
  ASSERT_EQ(route_->fcgi->OpenConnections(), 2);
  const auto start = std::chrono::steady_clock::now();
  auto third = send(*client, "GET", "/echo.php");
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->status, 502);
  // The third request waits about 5 s for a free connection before it fails; 4900 ms leaves some
  // slack. The sleepers hold theirs for 6500 ms, so none comes free in that time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  EXPECT_TRUE(testsupport::LogCapture::Contains("error: fcgi pool exhausted (max 2 conns)"));
  for (auto& s : sleepers) EXPECT_EQ(s.get_future().get(), 200);
}

TEST_F(FastCGIRouteTest, ResponsesAreNeverDecrypted) {
  // Every path decrypts whole HTTP answers and the JSON field t.
  const std::string key(64, '7');
  // The path "/" sets a key for whole bodies and one for the field t. The 64 hex digits make a
  // 32-byte key.
  auto doc = base::ParseJSON(R"([{"path":"/","response_decrypt_aes":")" + key +
                             R"(","response_field_rules":[{"field":"t","aes_key":")" + key + R"("}]}])");
  ASSERT_TRUE(doc.ok());
  auto list = engine::decodePathExceptions(*doc);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Changes a copy and publishes it, because the executor in the holder is a shared const snapshot
  // that requests may be reading.
  runtime::localExecutor e = *testing::globalExecutor();
  e.cfg.PathExceptions = std::make_shared<const std::vector<engine::PathExceptionConfig>>(std::move(*list));
  proxy_->exec->Publish(std::make_shared<const runtime::localExecutor>(std::move(e)));

  auto k = fieldrules::aesKeyFromHex(key);
  ASSERT_TRUE(k.ok());
  const std::string sealed = base::Base64StdEncode(*fieldrules::aesGCMEncrypt(*k, R"({"t":1})"));
  auto client = serve(fpm_->unixUpstream());
  // One body would trigger the whole-body key and the other the field rule. The spaces inside the
  // braces would also betray a JSON body that had been parsed and written out again.
  for (const std::string& body : {sealed, R"({ "t": ")" + sealed + R"(" })"}) {
    auto r = send(*client, "POST", "/echo.php?cue=raw", body, {{"Content-Type", "text/plain"}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(headerOf(*r, "Content-Type"), "application/json");
    EXPECT_EQ(r->body, body);
  }
  // The decryption steps log their failures with the word "response", so its absence shows that
  // decryption was not tried and dropped either.
  EXPECT_FALSE(testsupport::LogCapture::Contains("response"));
}

}  // namespace
}  // namespace quarn::agent::proxy
