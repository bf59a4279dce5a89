/*
 * Tests how the upstream string and settings of an app turn into a route, and how a request's host
 * then picks one. Most cases start from the small app() helper, set further fields where needed,
 * and pass the result to resolveUpstream, which yields the client settings and upstream URL, or to
 * newAppRoute, which builds the whole route. Expected values are exact, error texts included.
 * Nothing here sends a request, so the addresses need no listener.
 */
#include "internal/agent/proxy/route.h"

#include <gtest/gtest.h>

namespace quarn::agent::proxy {
namespace {

// The id "shop" reappears in the expected error texts, so changing it here breaks those
// comparisons. Fields not set here keep the defaults of BundleApp.
BundleApp app(std::string upstream) {
  BundleApp a;
  a.AppID = "shop";
  a.Upstream = std::move(upstream);
  return a;
}

// Surrounding blanks go and the scheme is lower-cased, while the host keeps its case. An IPv6 host
// loses its brackets in the client settings but keeps them in the URL. A socket path turns TLS off
// and gives scheme http even when written with https, and its trailing colons and slashes are cut.
TEST(Route, UpstreamForms) {
  struct {
    std::string upstream;
    std::string unixPath, host, port;
    bool tls;
    std::string scheme, urlHost;
  } cases[] = {
      {"http://192.0.2.10", "", "192.0.2.10", "80", false, "http", "192.0.2.10"},
      {"https://192.0.2.11", "", "192.0.2.11", "443", true, "https", "192.0.2.11"},
      {"http://[::1]", "", "::1", "80", false, "http", "[::1]"},
      {"  HTTPS://App.Example:8443/base  ", "", "App.Example", "8443", true, "https", "App.Example:8443"},
      {"unix:/run/app.sock", "/run/app.sock", "localhost", "", false, "http", "localhost"},
      {"unix:/run/app.sock::", "/run/app.sock", "localhost", "", false, "http", "localhost"},
      {"https://unix:/run/app.sock/", "/run/app.sock", "localhost", "", false, "http", "localhost"},
      {"http://unix:/run/app.sock", "/run/app.sock", "localhost", "", false, "http", "localhost"},
  };
  for (const auto& c : cases) {
    auto t = resolveUpstream(app(c.upstream));
    ASSERT_TRUE(t.ok()) << c.upstream << ": " << t.error().message();
    EXPECT_EQ(t->client.unixSocket, c.unixPath) << c.upstream;
    EXPECT_EQ(t->client.host, c.host) << c.upstream;
    EXPECT_EQ(t->client.port, c.port) << c.upstream;
    EXPECT_EQ(t->client.tls, c.tls) << c.upstream;
    EXPECT_EQ(t->upstreamURL.scheme, c.scheme) << c.upstream;
    EXPECT_EQ(t->upstreamURL.host, c.urlHost) << c.upstream;
  }
}

// Whole messages are compared, so any rewording shows. A bare "unix:" holds no path and so fails
// as an unknown scheme; "backend:8080" fails the same way, because the text before the colon is
// read as the scheme.
TEST(Route, UpstreamErrors) {
  struct {
    std::string upstream, err;
  } cases[] = {
      {"  ", "app \"shop\": empty upstream"},
      {"ftp://files.example", "app \"shop\": upstream scheme must be http or https (or unix:/path), got \"ftp\""},
      {"unix:", "app \"shop\": upstream scheme must be http or https (or unix:/path), got \"unix\""},
      {"http://[::1", "app \"shop\": parse upstream \"http://[::1\": parse \"http://[::1\": missing ']' in host"},
      {"fcgi:host", "app \"shop\": fcgi upstream: missing host"},
      {"fcgi:unix:?root=/srv", "app \"shop\": fcgi unix: empty socket path"},
      {"backend:8080", "app \"shop\": upstream scheme must be http or https (or unix:/path), got \"backend\""},
  };
  for (const auto& c : cases) {
    auto r = newAppRoute(app(c.upstream));
    ASSERT_FALSE(r.ok()) << c.upstream;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// A FastCGI route carries fcgi and leaves client null, so code using a route has to look at which
// one is set. Root and index can come from the query of the upstream.
TEST(Route, FastCGIUpstreams) {
  BundleApp a = app(" fcgi:unix:/run/php.sock?root=/srv/q&index=q.php ");
  auto r = newAppRoute(a);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE((*r)->fcgi);
  EXPECT_FALSE((*r)->client);
  EXPECT_EQ((*r)->upstreamURL.scheme, "fcgi");
  EXPECT_EQ((*r)->upstreamURL.host, "fastcgi");
  EXPECT_EQ((*r)->fcgi->network(), "unix");
  EXPECT_EQ((*r)->fcgi->addr(), "/run/php.sock");
  EXPECT_EQ((*r)->fcgi->DocRoot(), "/srv/q");
  EXPECT_EQ((*r)->fcgi->Index(), "q.php");
  EXPECT_EQ((*r)->fcgi->maxConns(), 512);  // the route's connection limit

  a = app("fcgi://127.0.0.1?root=/srv/q");
  a.FCGIDocRoot = "/var/www";
  a.FCGIIndex = "main.php";
  a.ProxyMaxConns = 6;
  r = newAppRoute(a);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->fcgi->addr(), "127.0.0.1:9000");
  EXPECT_EQ((*r)->fcgi->DocRoot(), "/var/www");
  EXPECT_EQ((*r)->fcgi->Index(), "main.php");
  EXPECT_EQ((*r)->fcgi->maxConns(), 6);

  // Only the exact lower-case prefix names a FastCGI upstream.
  EXPECT_EQ(newAppRoute(app("FCGI://x")).error().message(),
            "app \"shop\": upstream scheme must be http or https (or unix:/path), got \"fcgi\"");
}

TEST(Route, ModeLimitsAndNames) {
  BundleApp a = app("http://127.0.0.1:9");
  a.Mode = " Monitor ";
  a.ListenHost = "Shop.Example";
  a.Aliases = {"WWW.Shop.Example", "Ünï.example"};
  a.RulesJSON = "{}";
  a.BodyLimit = 10;
  a.Sensitivity = 3;
  auto r = newAppRoute(a);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->mode, "monitor");
  EXPECT_EQ((*r)->host, "shop.example");
  EXPECT_EQ((*r)->aliases, (std::vector<std::string>{"www.shop.example", "ünï.example"}));
  EXPECT_EQ((*r)->upstream, "http://127.0.0.1:9");
  EXPECT_EQ((*r)->rulesJSON, "{}");
  EXPECT_EQ((*r)->bodyLimit, 10);
  EXPECT_EQ((*r)->sensitivity, 3);
  // Anything but monitor, after trimming and lower-casing, ends up as block, so an unknown or
  // empty mode blocks.
  for (std::string m : {"observe", "", "BLOCK"}) {
    a.Mode = m;
    EXPECT_EQ((*newAppRoute(a))->mode, "block") << m;
  }

  BundleApp d = app("http://127.0.0.1:9");
  // Zero and negative values count as unset: 0 connections becomes 512 and a wait of -1 becomes
  // 5000 ms.
  d.ProxyMaxConns = 0;
  d.ProxyConnWaitMs = -1;
  auto t = resolveUpstream(d);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->client.maxConns, 512);
  EXPECT_EQ(t->client.connWait, std::chrono::milliseconds(5000));
  EXPECT_EQ(t->client.readBuf, 16384u);
  EXPECT_EQ(t->client.writeBuf, 16384u);
  EXPECT_EQ(t->client.readTimeout, std::chrono::seconds(30));
  EXPECT_EQ(t->client.writeTimeout, std::chrono::seconds(30));
  EXPECT_EQ(t->client.idleLifetime, std::chrono::seconds(90));
  EXPECT_EQ(t->client.userAgent, "quarn-inline-proxy");
  d.ProxyMaxConns = 7;
  d.ProxyConnWaitMs = 250;
  d.ProxyReadBuf = 4096;
  d.ProxyWriteBuf = 8192;
  t = resolveUpstream(d);
  EXPECT_EQ(t->client.maxConns, 7);
  EXPECT_EQ(t->client.connWait, std::chrono::milliseconds(250));
  EXPECT_EQ(t->client.readBuf, 4096u);
  EXPECT_EQ(t->client.writeBuf, 8192u);
}

// The prefix must be lower case. Trailing slashes and colons are stripped in any mix, so "/x//:"
// leaves "/x", while a lone "/" leaves nothing and is refused.
TEST(Route, UnixSocketFormsAndLowerAll) {
  EXPECT_EQ(parseUnixSocketUpstream("unix:/a.sock"), std::make_pair(std::string("/a.sock"), true));
  EXPECT_EQ(parseUnixSocketUpstream("unix:"), std::make_pair(std::string(), false));
  EXPECT_EQ(parseUnixSocketUpstream("unix:::"), std::make_pair(std::string(), false));
  EXPECT_EQ(parseUnixSocketUpstream("https://unix:/"), std::make_pair(std::string(), false));
  EXPECT_EQ(parseUnixSocketUpstream("http://unix:/x//:"), std::make_pair(std::string("/x"), true));
  EXPECT_EQ(parseUnixSocketUpstream("UNIX:/a"), std::make_pair(std::string(), false));
  EXPECT_TRUE(lowerAll({}).empty());
  EXPECT_EQ(lowerAll({"A.B", "c"}), (std::vector<std::string>{"a.b", "c"}));
}

// The asked host is lower-cased and loses its port before the lookup, so "Shop.Example:8080" finds
// the key "shop.example". An unknown or empty host gets the default route, or null while none is
// set.
TEST(Route, LookupRoute) {
  auto shop = *newAppRoute(app("http://127.0.0.1:9"));
  auto fallback = *newAppRoute(app("http://127.0.0.1:10"));
  appTable t;
  t.byHost["shop.example"] = shop;
  EXPECT_EQ(lookupRoute(nullptr, "shop.example"), nullptr);
  EXPECT_EQ(lookupRoute(&t, "Shop.Example:8080"), shop);
  EXPECT_EQ(lookupRoute(&t, "other.example"), nullptr);
  t.defaultRoute = fallback;
  EXPECT_EQ(lookupRoute(&t, "other.example"), fallback);
  EXPECT_EQ(lookupRoute(&t, ""), fallback);
  EXPECT_EQ(lookupRoute(&t, "SHOP.EXAMPLE"), shop);
}

}  // namespace
}  // namespace quarn::agent::proxy
