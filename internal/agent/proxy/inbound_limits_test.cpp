// What the per-route listeners refuse or keep to themselves, seen from
// outside: the client's address behind a trusted proxy (a client in a
// private network namespace), bodies answered from their head, the process
// budget for bodies under many slow uploads, and secrets kept out of the
// decision records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "internal/agent/decision/queue.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/proxy/preview_mask.h"
#include "internal/agent/proxy/test_client.h"
#include "internal/agent/proxy/test_origin.h"
#include "internal/ebpf/nettest/nettest.h"

namespace quarn::agent::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::offline;
using testing::OK;
using testing::Recorded;
using testing::request;
using testing::roundTrip;
using testing::TestOrigin;

[[maybe_unused]] ::testing::Environment* const kTables =
    ::testing::AddGlobalTestEnvironment(new testsupport::EngineTables);

using testing::kBrowser;

class InboundTest : public ::testing::Test {
 protected:
  std::shared_ptr<inlineProxy> makeProxy(std::shared_ptr<const runtime::localExecutor> e, ProxyOptions o = {}) {
    o.observeAnalysis = [this](const domain::IncomingRequest& r) {
      std::lock_guard lock(mu_);
      analysed_.push_back(r);
    };
    auto p = newInlineProxy(base::Context(), "", std::make_shared<runtime::ExecutorHolder>(std::move(e)), "", "",
                            offline(std::move(o)));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }
  static std::shared_ptr<const appRoute> route(const std::string& upstream, const std::string& mode = "block") {
    BundleApp a;
    a.AppID = "shop";
    a.Upstream = upstream;
    a.Mode = mode;
    auto r = newAppRoute(a);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }
  static int listen(inlineProxy& proxy, std::shared_ptr<const appRoute> r, const std::string& ip = "127.0.0.1") {
    std::lock_guard lock(proxy.routeMu);
    const std::string addr = ip + ":0";
    base::Error e = proxy.openPerRouteListener(addr, std::move(r));
    EXPECT_TRUE(e.ok()) << e.message();
    if (!e.ok()) return -1;
    std::string bound = proxy.perRoutes[addr]->ln.Addr();
    return std::atoi(bound.substr(bound.rfind(':') + 1).c_str());
  }
  static void drainRecords() {
    while (decision::DecisionQueue().Pop(0ns)) {
    }
  }
  static std::optional<decision::decisionRecord> recordFor(const std::string& uri) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto d = decision::DecisionQueue().Pop(1s);
      if (d && d->URI == uri) return d;
    }
    return std::nullopt;
  }
  domain::IncomingRequest analysedFor(const std::string& uri) {
    std::lock_guard lock(mu_);
    for (auto it = analysed_.rbegin(); it != analysed_.rend(); ++it)
      if (it->URI == uri) return *it;
    return {};
  }

  testsupport::LogCapture log_;
  std::mutex mu_;
  std::vector<domain::IncomingRequest> analysed_;
};

// ---- the client's address ----

// One raw exchange from src to dst:port inside the calling thread's
// namespace; the answer's status (0: none).
int exchangeFrom(const std::string& src, const std::string& dst, int port, const std::string& req) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, dst.c_str(), &a.sin_addr);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string buf;
  Answer ans = testing::readAnswer(fd, buf);
  ::close(fd);
  return ans.status;
}

// Behind a trusted proxy that appends to X-Forwarded-For, the client is the
// entry that proxy wrote, not the one the client put on the left; from a
// peer that is not trusted, the headers count for nothing.
TEST_F(InboundTest, ClientAddressBehindATrustedProxyInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto veth = ebpf::nettest::VethPair::Create();
  ASSERT_TRUE(veth.ok()) << veth.error().message();
  auto& v = **veth;
  const std::string untrusted = "192.0.2.3";
  ASSERT_TRUE(v.AddPeerSource(untrusted).ok());

  TestOrigin origin([](const Recorded& r) { return OK("seen " + r.target); });
  ::setenv("QUARN_TRUSTED_PROXIES", (std::string(ebpf::nettest::VethPair::kPeerV4) + "/32").c_str(), 1);
  auto proxy = makeProxy(testing::globalExecutor());
  ::unsetenv("QUARN_TRUSTED_PROXIES");
  ASSERT_TRUE(proxy);
  // Threads inherit their creator's namespace: the process-wide server,
  // client and analysis threads start here, outside, with one request.
  ASSERT_EQ(roundTrip(listen(*proxy, route(origin.url())), request("GET", "/warm", kBrowser)).status, 200);
  ASSERT_TRUE(v.EnterAgent().ok());
  const int port = listen(*proxy, route(origin.url()), ebpf::nettest::VethPair::kAgentV4);
  ASSERT_TRUE(v.LeaveAgent().ok());
  ASSERT_GT(port, 0);

  struct Case {
    std::string from, xff, xRealIP, want;
  } cases[] = {
      {ebpf::nettest::VethPair::kPeerV4, "6.6.6.6, 203.0.113.7", "", "203.0.113.7"},
      {ebpf::nettest::VethPair::kPeerV4, "6.6.6.6,203.0.113.8, 192.0.2.2", "", "203.0.113.8"},
      {ebpf::nettest::VethPair::kPeerV4, "192.0.2.2", "", "192.0.2.2"},  // every entry trusted: the leftmost
      {untrusted, "203.0.113.9", "198.51.100.1", untrusted},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xff);
    const std::string target = "/who/" + std::to_string(n++);
    std::string extra = "X-Forwarded-For: " + c.xff + "\r\n";
    if (!c.xRealIP.empty()) extra += "X-Real-IP: " + c.xRealIP + "\r\n";
    int status = 0;
    ASSERT_TRUE(v.InPeer([&] {
                   status = exchangeFrom(c.from, ebpf::nettest::VethPair::kAgentV4, port,
                                         request("GET", target, kBrowser + extra));
                 }).ok());
    ASSERT_EQ(status, 200);
    EXPECT_EQ(analysedFor(target).RemoteAddr, c.want);
    bool found = false;
    for (const auto& r : origin.requests()) {
      if (r.target != target) continue;
      found = true;
      EXPECT_EQ(r.header("X-Real-IP"), c.want);
    }
    EXPECT_TRUE(found);
  }
  proxy->shutdownPerRoutes();
}

// ---- bodies ----

std::shared_ptr<const runtime::localExecutor> withBodyLimit(int64_t limit) {
  auto e = std::make_shared<runtime::localExecutor>(*testing::globalExecutor());
  e->cfg.RequestBodyLimit = limit;
  return e;
}

// A declared length over the application's limit gets the analysis's own
// body-limit page at once, with its decision record, while the body is
// still unsent; the origin sees nothing. In monitor mode the body is read
// and forwarded as before.
TEST_F(InboundTest, DeclaredBodyOverTheLimitAnsweredFromItsHead) {
  TestOrigin origin([](const Recorded& r) { return OK("got " + std::to_string(r.body.size())); });
  auto proxy = makeProxy(withBodyLimit(1 << 20));
  ASSERT_TRUE(proxy);
  const int port = listen(*proxy, route(origin.url()));
  drainRecords();

  int fd = testing::connectTo(port, "127.0.0.1");
  ASSERT_GE(fd, 0);
  const std::string head = "POST /upload HTTP/1.1\r\n" + kBrowser +
                           "Content-Type: application/octet-stream\r\nContent-Length: 62914560\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string buf;
  Answer a = testing::readAnswer(fd, buf);
  ::close(fd);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.header("Connection"), "close");
  EXPECT_NE(a.body.find("Request body exceeds configured limit"), std::string::npos) << a.body;
  auto d = recordFor("/upload");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Action, "block");
  EXPECT_EQ(d->AnalyzeMethod, "body_limit");
  EXPECT_EQ(d->BodySize, 62914560);
  EXPECT_TRUE(origin.requests().empty());

  // Within the limit: read, analysed and forwarded.
  Answer ok = roundTrip(port, request("POST", "/small", kBrowser + "Content-Type: text/plain\r\n", "hello"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "got 5");
  proxy->shutdownPerRoutes();

  auto monitor = makeProxy(withBodyLimit(4));
  const int mport = listen(*monitor, route(origin.url(), "monitor"));
  Answer m = roundTrip(mport, request("POST", "/watched", kBrowser + "Content-Type: text/plain\r\n", "hello"));
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body, "got 5");
  monitor->shutdownPerRoutes();
}

std::uint64_t residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// 500 clients announce 1 MiB bodies at once and send all but the last byte,
// against a budget of 16 MiB: the bodies that fit are held, the others get
// 503 before their bodies are read, the agent's resident memory grows by
// less than 160 MiB (without the budget the held bodies alone are 500 MiB),
// and other clients are still served meanwhile.
TEST_F(InboundTest, FiveHundredSlowUploadsAgainstASmallBudget) {
  TestOrigin origin([](const Recorded& r) { return OK("got " + std::to_string(r.body.size())); });
  ProxyOptions o;
  o.bodyBudget = std::make_shared<httpserver::BodyBudget>(16u << 20);
  auto proxy = makeProxy(testing::globalExecutor(), o);
  ASSERT_TRUE(proxy);
  const int port = listen(*proxy, route(origin.url()));
  constexpr int kClients = 500;
  constexpr size_t kBody = 1u << 20;
  const std::uint64_t before = residentBytes();

  struct Upload {
    int fd = -1;
    size_t sent = 0;
    bool done = false;
    std::string got;
  };
  std::vector<Upload> ups(kClients);
  const std::string head = "POST /big HTTP/1.1\r\n" + kBrowser + "Content-Type: application/octet-stream\r\n" +
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  for (auto& u : ups) {
    u.fd = testing::connectTo(port, "127.0.0.1");
    ASSERT_GE(u.fd, 0);
    ASSERT_EQ(::send(u.fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    ::fcntl(u.fd, F_SETFL, ::fcntl(u.fd, F_GETFL) | O_NONBLOCK);
  }
  const std::string chunk(64u << 10, 'u');
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::uint64_t peak = 0;
  int open = kClients;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    bool progress = false;
    for (auto& u : ups) {
      if (u.done) continue;
      char tmp[4096];
      ssize_t r = ::recv(u.fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (r > 0) {
        u.got.append(tmp, static_cast<size_t>(r));
        progress = true;
      }
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        u.done = true;
        --open;
        continue;
      }
      if (u.sent + 1 >= kBody) {
        // Held with its last byte unsent: counts as settled.
        if (!u.done) {
          u.done = true;
          --open;
        }
        continue;
      }
      size_t n = std::min(chunk.size(), kBody - 1 - u.sent);
      ssize_t w = ::send(u.fd, chunk.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        u.sent += static_cast<size_t>(w);
        progress = true;
      }
    }
    peak = std::max(peak, residentBytes());
    if (!progress) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(open, 0);
  // Answers still on their way (the server drains what refused clients
  // already sent before it closes). A refused client sees its 503 or, when
  // the server closed with some of its body unread, a reset.
  int refused = 0, held = 0, saw503 = 0;
  std::vector<bool> closed(ups.size(), false);
  for (int round = 0; round < 200; ++round) {
    refused = held = saw503 = 0;
    for (size_t i = 0; i < ups.size(); ++i) {
      auto& u = ups[i];
      char tmp[4096];
      ssize_t r = -1;
      while (!closed[i] && (r = ::recv(u.fd, tmp, sizeof tmp, MSG_DONTWAIT)) > 0) u.got.append(tmp, static_cast<size_t>(r));
      if (!closed[i] && (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))) closed[i] = true;
      if (u.got.rfind("HTTP/1.1 503", 0) == 0) ++saw503;
      if (closed[i] || !u.got.empty()) {
        ++refused;
      } else {
        ++held;
      }
    }
    peak = std::max(peak, residentBytes());
    if (held <= 16) break;
    std::this_thread::sleep_for(100ms);
  }
  // Meanwhile a client without a body is served.
  Answer other = roundTrip(port, request("GET", "/other", kBrowser));
  EXPECT_EQ(other.status, 200);
  peak = std::max(peak, residentBytes());
  EXPECT_EQ(refused + held, kClients);
  EXPECT_LE(held, 16);  // what the budget holds, still waiting for their last byte
  EXPECT_GT(saw503, 0);
  EXPECT_LE(o.bodyBudget->inUse(), o.bodyBudget->limit());
  const std::uint64_t growth = peak > before ? peak - before : 0;
  EXPECT_LT(growth, std::uint64_t{160} << 20) << "resident memory grew by " << (growth >> 20) << " MiB";
  std::cout << "[ measure  ] 500 slow 1 MiB uploads, 16 MiB budget: refused " << refused << " (" << saw503
            << " read their 503), held " << held << ", resident growth " << (growth >> 20) << " MiB\n";
  for (auto& u : ups) ::close(u.fd);
  proxy->shutdownPerRoutes();
}

// ---- decision records ----

// Secrets in form, JSON and multipart bodies reach the analysis but leave
// the host only masked.
TEST_F(InboundTest, DecisionRecordsMaskSecretFields) {
  TestOrigin origin([](const Recorded&) { return OK("ok"); });
  auto proxy = makeProxy(testing::globalExecutor());
  ASSERT_TRUE(proxy);
  const int port = listen(*proxy, route(origin.url()));
  drainRecords();
  const std::string mp =
      "--XB\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nann\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"Password\"\r\n\r\nhunter2\r\n--XB--\r\n";
  struct Case {
    std::string target, type, body, secret, preview;
  } cases[] = {
      {"/login-form", "application/x-www-form-urlencoded", "user=ann&password=hunter2&api_key=k-123&note=hi",
       "hunter2", "user=ann&password=[MASKED]&api_key=[MASKED]&note=hi"},
      {"/login-json", "application/json",
       R"({"user":"ann","auth":{"Access_Token":"tok-9","card_number":4111111111111111},"pin":1234})", "tok-9",
       R"({"user":"ann","auth":{"Access_Token":"[MASKED]","card_number":"[MASKED]"},"pin":"[MASKED]"})"},
      {"/login-mp", "multipart/form-data; boundary=XB", mp, "hunter2", "user=ann&Password=[MASKED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = roundTrip(port, request("POST", c.target, kBrowser + "Content-Type: " + c.type + "\r\n", c.body));
    EXPECT_TRUE(a.status == 200 || a.status == 403) << a.status;  // forwarded or blocked, a record either way
    auto d = recordFor(c.target);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->BodyPreview, c.preview);
    EXPECT_EQ(d->BodyPreview.find(c.secret), std::string::npos);
    EXPECT_NE(analysedFor(c.target).Body.find(c.secret), std::string::npos);  // the analysis saw it
  }
  proxy->shutdownPerRoutes();
}

TEST(PreviewMask, NamesAndCutPreviews) {
  for (const char* name : {"password", "PASSWD", "pwd", "pass", "secret", "token", "access_token", "refresh-token",
                           "id_token", "api_key", "apikey", "X-Api-Key", "client_secret", "Authorization", "session",
                           "ssn", "card_number", "cardNumber", "cc-number", "credit_card", "user[password]",
                           "user.new_password", "csrf_token", "cvv"}) {
    EXPECT_TRUE(isSecretFieldName(name)) << name;
  }
  for (const char* name : {"user", "email", "passenger", "compass", "sessions_count", "tokens_left", "note", ""}) {
    EXPECT_FALSE(isSecretFieldName(name)) << name;
  }
  // A preview cut inside a secret value, or inside the document.
  EXPECT_EQ(maskSecretFields(R"({"a":1,"password":"hun)", "json"), R"({"a":1,"password":"[MASKED]")");
  EXPECT_EQ(maskSecretFields(R"({"token": "x\"y", "b":[1,2]})", "json"), R"({"token": "[MASKED]", "b":[1,2]})");
  EXPECT_EQ(maskSecretFields(R"([{"secret":null},{"v":"password"}])", "text"),
            R"([{"secret":"[MASKED]"},{"v":"password"}])");
  EXPECT_EQ(maskSecretFields("pass%77ord=x&a=1&token", "form"), "pass%77ord=[MASKED]&a=1&token");
  EXPECT_EQ(maskSecretFields("q=1&pwd=abc", ""), "q=1&pwd=[MASKED]");
  EXPECT_EQ(maskSecretFields("", "json"), "");
  // A multipart body the summary could not read is previewed as sent.
  EXPECT_EQ(maskSecretFields("--XyZ\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nann\r\n"
                             "--XyZ\r\nContent-Disposition: form-data; name=\"Password\"\r\n\r\nhunter2\r\n"
                             "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"token\"\r\n\r\nx\r\n"
                             "--XyZ\r\nContent-Disposition: form-data; name=api_key\n\nsecr",
                             "multipart"),
            "--XyZ\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nann\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"Password\"\r\n\r\n[MASKED]\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"token\"\r\n\r\nx\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=api_key\n\n[MASKED]");
}

}  // namespace
}  // namespace quarn::agent::proxy
