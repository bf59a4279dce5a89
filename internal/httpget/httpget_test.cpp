#include "internal/httpget/httpget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::httpget {
namespace {

using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::Conn;
using testsupport::httpstub::Request;
using testsupport::httpstub::Server;

struct collected {
  std::string body;
  std::vector<long> statuses;
  BodyFunc Body() {
    return [this](std::string_view c) {
      body.append(c);
      return base::Error();
    };
  }
  StatusFunc Status() {
    return [this](long s) {
      statuses.push_back(s);
      return base::Error();
    };
  }
};

TEST(HTTPGetTest, StreamsBodyAndStatusWithoutUserAgentUnlessGiven) {
  Server srv;
  srv.Set("/a", Server::Body("hello\nworld\n"));
  srv.Set("/empty", Server::Body("", 500));

  collected c;
  auto r = Fetch(srv.URL("/a"), Options{}, c.Body(), c.Status());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->bodyBytes, 12);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(c.body, "hello\nworld\n");
  EXPECT_EQ(c.statuses, std::vector<long>{200});

  // An answer without body still reports its status once.
  collected e;
  auto r2 = Fetch(srv.URL("/empty"), Options{}, e.Body(), e.Status());
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->status, 500);
  EXPECT_EQ(e.statuses, std::vector<long>{500});

  Options ua;
  ua.userAgent = "quarn-test/2";
  ASSERT_TRUE(Fetch(srv.URL("/a"), ua, {}).ok());
  Options head;
  head.method = "HEAD";
  collected h;
  auto r3 = Fetch(srv.URL("/a"), head, h.Body(), h.Status());
  ASSERT_TRUE(r3.ok()) << r3.error().message();
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.statuses, std::vector<long>{200});

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].Has("User-Agent"));
  EXPECT_FALSE(reqs[1].Has("User-Agent"));
  EXPECT_EQ(reqs[2].Header("User-Agent"), "quarn-test/2");
  EXPECT_EQ(reqs[3].method, "HEAD");

  Options put;
  put.method = "PUT";
  EXPECT_FALSE(Fetch(srv.URL("/a"), put, {}).ok());
}

TEST(HTTPGetTest, SessionPostsBodyAndHeadersDirectly) {
  Server srv;
  srv.Set("/in", Server::Body("", 204));
  ClosedPort proxy;
  ::setenv("http_proxy", proxy.URL("").c_str(), 1);
  Session session;
  Options post;
  post.method = "POST";
  post.body = R"({"a":1})";
  post.headers = {"Content-Type: application/json", "X-Test: yes"};
  post.noProxy = true;
  for (int i = 0; i < 2; ++i) {
    auto r = session.Do(srv.URL("/in"), post, {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().status, 204);
  }
  // Without noProxy the environment's (closed) proxy is used.
  post.noProxy = false;
  EXPECT_FALSE(session.Do(srv.URL("/in"), post, {}).ok());
  ::unsetenv("http_proxy");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].Header("X-Test"), "yes");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");

  auto parts = SplitURL("HTTPS://[::1]:8443/x?y");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts.value().scheme, "https");
  EXPECT_EQ(parts.value().host, "[::1]");
  EXPECT_FALSE(SplitURL("not a url").ok());
}

TEST(HTTPGetTest, PostFormSendsTheFieldsEncodedInKeyOrder) {
  Server srv;
  srv.Set("/form", Server::Body("{\"ok\":true}", 200, "application/json"));
  Options o;
  o.headers = {"X-Test: yes"};
  std::string body;
  auto r = PostForm(srv.URL("/form"), {{"secret", "s=1&2"}, {"response", "a b"}, {"remoteip", "203.0.113.7"}}, o,
                    [&](std::string_view chunk) {
                      body.append(chunk);
                      return base::Error();
                    });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().status, 200);
  EXPECT_EQ(body, "{\"ok\":true}");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "remoteip=203.0.113.7&response=a+b&secret=s%3D1%262");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("X-Test"), "yes");
  EXPECT_FALSE(reqs[0].Has("User-Agent"));
}

TEST(HTTPGetTest, SinkErrorsAbortTheTransfer) {
  Server srv;
  srv.Set("/a", Server::Big(1 << 20, 'x'));
  auto r = Fetch(srv.URL("/a"), Options{}, [](std::string_view) { return base::Error("sink says no"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sink says no");

  size_t bodyBytes = 0;
  auto r2 = Fetch(
      srv.URL("/a"), Options{},
      [&](std::string_view c) {
        bodyBytes += c.size();
        return base::Error();
      },
      [](long s) { return base::Error("HTTP " + std::to_string(s)); });
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "HTTP 200");
  EXPECT_EQ(bodyBytes, 0u);
}

TEST(HTTPGetTest, RedirectCapAndProtocols) {
  Server srv;
  // /r/N redirects to /r/N-1; /r/0 answers.
  for (int i = 1; i <= 11; ++i) srv.Set("/r/" + std::to_string(i), Server::Redirect("/r/" + std::to_string(i - 1)));
  srv.Set("/r/0", Server::Body("end"));
  srv.Set("/ftp", Server::Redirect("ftp://127.0.0.1:" + std::to_string(srv.port()) + "/x"));
  srv.Set("/file", Server::Redirect("file:///etc/hostname"));

  collected ok;
  auto r = Fetch(srv.URL("/r/10"), Options{}, ok.Body());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ok.body, "end");

  auto tooMany = Fetch(srv.URL("/r/11"), Options{}, {});
  ASSERT_FALSE(tooMany.ok());
  EXPECT_NE(tooMany.error().message().find("redirects"), std::string::npos) << tooMany.error().message();

  // No redirects followed: the redirect is the final answer.
  Options none;
  none.maxRedirects = 0;
  auto first = Fetch(srv.URL("/r/3"), none, {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 302);

  for (const char* path : {"/ftp", "/file"}) {
    collected c;
    auto refused = Fetch(srv.URL(path), Options{}, c.Body());
    EXPECT_FALSE(refused.ok()) << path;
    EXPECT_EQ(c.body, "") << path;
  }
  EXPECT_FALSE(Fetch("file:///etc/hostname", Options{}, {}).ok());
  Options httpOnly;
  httpOnly.protocols = "https";
  EXPECT_FALSE(Fetch(srv.URL("/r/0"), httpOnly, {}).ok());
}

TEST(HTTPGetTest, TimeLowSpeedAndSizeLimits) {
  Server srv;
  srv.Set("/stall", Server::Stall("partial"));
  srv.Set("/silent", Server::Stall());
  srv.Set("/big", Server::Big(3 << 20, 'y'));

  Options timed;
  timed.timeout = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto r = Fetch(srv.URL("/stall"), timed, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));

  Options slow;
  slow.lowSpeedBytes = 1;
  slow.lowSpeedTime = std::chrono::seconds(1);
  auto r2 = Fetch(srv.URL("/silent"), slow, {});
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().message().find("too slow"), std::string::npos) << r2.error().message();

  Options capped;
  capped.maxBodyBytes = 2 << 20;
  size_t got = 0;
  auto count = [&](std::string_view c) {
    got += c.size();
    return base::Error();
  };
  auto r3 = Fetch(srv.URL("/big"), capped, count);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().message(), "response body exceeds 2097152 bytes");
  EXPECT_LE(got, size_t{2} << 20);

  capped.truncateAtCap = true;
  got = 0;
  auto r4 = Fetch(srv.URL("/big"), capped, count);
  ASSERT_TRUE(r4.ok()) << r4.error().message();
  EXPECT_TRUE(r4->truncated);
  EXPECT_EQ(r4->bodyBytes, 2 << 20);
  EXPECT_EQ(got, size_t{2} << 20);

  // A body of exactly the cap is whole.
  srv.Set("/exact", Server::Big(1000, 'z'));
  capped.maxBodyBytes = 1000;
  capped.truncateAtCap = false;
  auto r5 = Fetch(srv.URL("/exact"), capped, {});
  ASSERT_TRUE(r5.ok()) << r5.error().message();
  EXPECT_FALSE(r5->truncated);
  EXPECT_EQ(r5->bodyBytes, 1000);
}

TEST(HTTPGetTest, CancellationEndsAStalledTransfer) {
  Server srv;
  srv.Set("/stall", Server::Stall());
  base::Context ctx = base::Context::WithCancel();
  std::thread canceller([&] {
    srv.WaitForRequests("/stall", 1);
    ctx.Cancel();
  });
  Options o;
  o.ctx = ctx;
  auto r = Fetch(srv.URL("/stall"), o, {});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kCancelledText);

  // Already cancelled: no request at all.
  auto again = Fetch(srv.URL("/stall"), o, {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kCancelledText);
  EXPECT_EQ(srv.RequestCount("/stall"), 1u);
}

TEST(HTTPGetTest, ErrorTextsCarryNoAddress) {
  ClosedPort closed;
  Server srv;
  srv.Set("/stall", Server::Stall());
  srv.Set("/loop", Server::Redirect("/loop?token=l00pkey"));
  const std::string secretParts[] = {"s3cret", "k3y", "l00pkey", "/private/path", "alice"};

  struct tc {
    std::string url;
    Options options;
  };
  Options timed;
  timed.timeout = std::chrono::milliseconds(200);
  std::vector<tc> cases = {
      {"http://alice:s3cret@127.0.0.1:" + std::to_string(closed.port()) + "/private/path?key=k3y", {}},
      {"http://alice:s3cret@127.0.0.1:" + std::to_string(srv.port()) + "/stall?key=k3y", timed},
      {"http://alice:s3cret@127.0.0.1:" + std::to_string(srv.port()) + "/loop?key=k3y", {}},
      {"http://alice:s3cret@127.0.0.1:99999/private/path?key=k3y", {}},
      {"gopher://alice:s3cret@127.0.0.1/private/path?key=k3y", {}},
  };
  for (const auto& c : cases) {
    auto r = Fetch(c.url, c.options, {});
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_FALSE(r.error().message().empty());
    for (const auto& s : secretParts) {
      EXPECT_EQ(r.error().message().find(s), std::string::npos) << c.url << " -> " << r.error().message();
    }
  }
}

// Writes a CA and a server certificate for 127.0.0.1 signed by it.
struct testPKI {
  std::filesystem::path dir;
  std::string caFile, certFile, keyFile, otherCA;

  testPKI() {
    char tmpl[] = "/tmp/httpget-pki-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto p = [&](const char* n) { return (dir / n).string(); };
    caFile = p("ca.pem");
    certFile = p("server.pem");
    keyFile = p("server.key");
    otherCA = p("other-ca.pem");
    std::ofstream(p("ext.cnf")) << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = dir.string();
    const std::string cmd =
        "cd '" + d + "' && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=quarn-test-ca -days 2 "
        "-keyout ca.key -out ca.pem && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=quarn-other-ca -days 2 "
        "-keyout other-ca.key -out other-ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
        "-keyout server.key -out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out server.pem";
    ok = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~testPKI() { std::filesystem::remove_all(dir); }
  bool ok = false;
};

TEST(HTTPGetTest, CABundleOverride) {
  testPKI pki;
  ASSERT_TRUE(pki.ok) << "openssl could not make the test PKI";
  Server srv({pki.certFile, pki.keyFile});
  srv.Set("/a", Server::Body("secure"));

  Options trusted;
  trusted.caFile = pki.caFile;
  collected c;
  auto r = Fetch(srv.URL("/a"), trusted, c.Body());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(c.body, "secure");

  Options wrong;
  wrong.caFile = pki.otherCA;
  auto r2 = Fetch(srv.URL("/a"), wrong, {});
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().message().find("certificate"), std::string::npos) << r2.error().message();

  // The system's store does not know the test CA.
  EXPECT_FALSE(Fetch(srv.URL("/a"), Options{}, {}).ok());
}

}  // namespace
}  // namespace quarn::httpget
