// The upstream side of the inline proxy, end to end: a per-route listener in
// front of a loopback origin that misbehaves on cue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agent/decision/queue.h"
#include "internal/agent/proxy/bundle_apply.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/proxy/test_client.h"
#include "internal/agent/fieldrules/aes.h"
#include "internal/agent/proxy/test_origin.h"
#include "internal/agent/proxy/test_raw_origin.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/base/json.h"
#include "internal/engine/rulemap/path_exceptions.h"

namespace quarn::agent::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::OK;
using testing::RawOrigin;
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
    return listenRoute(*r);
  }

  // The same with a route of the test's making (a client of its own).
  int listenRoute(std::shared_ptr<const appRoute> r) {
    std::lock_guard lock(proxy_->routeMu);
    const std::string addr = "127.0.0.1:0";
    base::Error e = proxy_->openPerRouteListener(addr, std::move(r));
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
  // The origin's Connection field stays behind; the agent's own says the
  // client's request asked to close (its last Connection field).
  EXPECT_EQ(a.header("Connection"), "close");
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

// --- Answers that pass as they arrive ---

// What the browser got of one answer, read as it came (chunked coding
// removed); `end` is an error when the answer was cut (a short body of
// known length, a chunked body without its last chunk).
struct Fetched {
  int status = 0;
  HeaderList headers;
  std::string body;
  base::Error end;
  bool gotHead = false;
};

// The browser: a client of our own through the proxy's listener. `seen`
// runs on every piece with the body so far.
Fetched fetch(int port, const std::string& target, std::function<void(const std::string&)> seen = {}) {
  RouteClientSettings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(port);
  s.readTimeout = 30s;
  auto c = NewRouteClient(s);
  EXPECT_TRUE(c.ok());
  ClientRequest req;
  req.method = "GET";
  req.target = target;
  const std::string text = browser();
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    const size_t colon = line.find(':');
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    rest.remove_prefix(eol + 2);
  }
  auto out = std::make_shared<Fetched>();
  std::promise<void> ended;
  StreamedAnswer a;
  a.onHead = [out](ClientHead h) {
    out->gotHead = true;
    out->status = h.status;
    out->headers = std::move(h.headers);
  };
  a.onChunk = [out, seen](std::string piece, StreamedAnswer::Next next) {
    out->body += piece;
    if (seen) seen(out->body);
    next(true);
  };
  a.onEnd = [out, &ended](base::Error e) {
    out->end = std::move(e);
    ended.set_value();
  };
  (*c)->DoStreamed(std::move(req), std::chrono::steady_clock::now() + 30s, std::move(a));
  ended.get_future().wait();
  return *out;
}

std::string headerIn(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

// The route's client holds at most 256 KiB of a buffered answer; a streamed
// answer of any framing passes whole however large.
TEST_F(UpstreamExchange, AnswersOfEveryFramingPassWholeBeyondTheBufferCap) {
  const std::string body = testing::Pattern(3 << 20);
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
                  "Trailer: X-Checksum\r\n\r\n" + testing::Chunked(body, 12345)},
      {"up to the close", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" + body},
  };
  std::atomic<int> which{0};
  RawOrigin origin([&](int fd, const std::string&) { RawOrigin::WriteAll(fd, cases[which.load()].bytes); });
  BundleApp a;
  a.AppID = "big";
  a.Upstream = origin.url();
  a.Mode = "block";
  auto made = newAppRoute(a);
  ASSERT_TRUE(made.ok());
  auto route = std::make_shared<appRoute>(**made);
  RouteClientSettings small = resolveUpstream(a)->client;
  small.maxBody = 256 << 10;
  route->client = *NewRouteClient(small);
  const int port = listenRoute(route);
  for (size_t i = 0; i < std::size(cases); ++i) {
    which = static_cast<int>(i);
    Fetched f = fetch(port, "/file");
    EXPECT_TRUE(f.end.ok()) << cases[i].name << ": " << f.end.message();
    EXPECT_EQ(f.status, 200) << cases[i].name;
    EXPECT_EQ(f.body.size(), body.size()) << cases[i].name;
    EXPECT_TRUE(f.body == body) << cases[i].name;
    EXPECT_EQ(headerIn(f.headers, "Content-Type"), "application/octet-stream") << cases[i].name;
    EXPECT_EQ(headerIn(f.headers, "Trailer"), "") << cases[i].name;
  }
  auto records = waitRecords("big", 3);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) EXPECT_NE(r.Action, "upstream_error");
}

// The origin holds the rest of its answer back until the browser has seen
// the first part: only an answer passed on as it arrives completes.
TEST_F(UpstreamExchange, TheFirstBytesReachTheClientBeforeTheOriginSendsTheRest) {
  const std::string body = testing::Pattern(1 << 20);
  const size_t first = 200 << 10;
  for (const bool chunked : {false, true}) {
    auto seenFirst = std::make_shared<std::promise<void>>();
    std::atomic<bool> heldBack{false};
    RawOrigin origin([&](int fd, const std::string&) {
      const std::string all = chunked ? testing::Chunked(body, 8192) : body;
      const std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      const size_t cut = all.size() / 2;  // past the first part, whichever the framing
      if (!RawOrigin::WriteAll(fd, head + all.substr(0, cut))) return;
      heldBack = seenFirst->get_future().wait_for(20s) == std::future_status::ready;
      RawOrigin::WriteAll(fd, all.substr(cut));
    });
    const int port = listen(origin.url(), chunked ? "held-chunked" : "held-sized");
    std::atomic<bool> told{false};
    Fetched f = fetch(port, "/events", [&](const std::string& soFar) {
      if (soFar.size() >= first && !told.exchange(true)) seenFirst->set_value();
    });
    EXPECT_TRUE(heldBack) << "chunked=" << chunked << ": the first part came only with the rest";
    EXPECT_TRUE(f.end.ok()) << f.end.message();
    EXPECT_TRUE(f.body == body) << "chunked=" << chunked << ": " << f.body.size() << " bytes";
  }
}

// An origin that dies inside a body: the browser sees a cut answer (a short
// body of known length, or chunks without the last one), never one that
// looks whole; the request keeps its one record, and the next one works.
TEST_F(UpstreamExchange, AnOriginThatDiesMidBodyGivesACutAnswer) {
  const std::string body = testing::Pattern(1 << 20);
  std::atomic<int> served{0};
  RawOrigin origin([&](int fd, const std::string& head) {
    if (head.find("GET /after ") == 0) {
      RawOrigin::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nafter");
      return;
    }
    if (served.fetch_add(1) == 0) {
      RawOrigin::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                  body.substr(0, 300 << 10));
    } else {
      const std::string all = testing::Chunked(body, 8192);
      RawOrigin::WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + all.substr(0, all.size() / 3));
    }
  });
  const int port = listen(origin.url(), "dies");
  for (const char* framing : {"content-length", "chunked"}) {
    drainRecords();
    Fetched f = fetch(port, "/download");
    EXPECT_TRUE(f.gotHead) << framing;
    EXPECT_EQ(f.status, 200) << framing;
    EXPECT_FALSE(f.end.ok()) << framing << ": a cut answer arrived looking whole (" << f.body.size() << " bytes)";
    EXPECT_LT(f.body.size(), body.size()) << framing;
    EXPECT_TRUE(body.starts_with(f.body)) << framing;
    auto records = waitRecords("dies", 1);
    ASSERT_EQ(records.size(), 1u) << framing;
    EXPECT_EQ(records[0].URI, "/download");
    EXPECT_TRUE(log_.Contains("[inline-proxy] app=dies upstream " + origin.url() + " error: ")) << framing;
  }
  EXPECT_EQ(fetch(port, "/after").body, "after");
}

// A browser that stops reading holds back the origin: the proxy reads the
// next piece only once the last one was written, so the origin's writes
// stall long before the answer's end, and the answer still arrives whole
// once the browser reads on.
TEST_F(UpstreamExchange, AClientThatStopsReadingStallsItsOrigin) {
  const size_t total = size_t{96} << 20;
  const std::string block = testing::Pattern(64 << 10);
  std::atomic<size_t> written{0};
  RawOrigin origin(
      [&](int fd, const std::string&) {
        if (!RawOrigin::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                         std::to_string(total) + "\r\n\r\n")) {
          return;
        }
        for (size_t at = 0; at < total; at += block.size()) {
          if (!RawOrigin::WriteAll(fd, block)) return;
          written += block.size();
        }
      },
      64 << 10);
  const int port = listen(origin.url(), "slow-reader");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = testing::request("GET", "/big.iso", browser());
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char tmp[65536];
  while (got.size() < (1 << 20)) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    ASSERT_GT(n, 0);
    got.append(tmp, static_cast<size_t>(n));
  }
  // The browser stops. The origin goes on until every buffer between is
  // full, then its writes block.
  size_t last = 0;
  for (int quiet = 0, i = 0; quiet < 5 && i < 400; ++i) {
    std::this_thread::sleep_for(50ms);
    const size_t now = written.load();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  EXPECT_LT(last, total / 2) << "the origin wrote " << last << " bytes into a browser that read 1 MiB";
  // Reading on, the browser gets the whole answer.
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    got.append(tmp, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(written.load(), total);
  const size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::string head = got.substr(0, headEnd);
  std::string bodyGot = got.substr(headEnd + 4);
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string plain;
    size_t at = 0;
    for (;;) {
      const size_t eol = bodyGot.find("\r\n", at);
      ASSERT_NE(eol, std::string::npos);
      const size_t n = std::stoul(bodyGot.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      plain.append(bodyGot, eol + 2, n);
      at = eol + 2 + n + 2;
    }
    bodyGot = std::move(plain);
  }
  ASSERT_EQ(bodyGot.size(), total);
  for (size_t at = 0; at < total; at += block.size()) {
    if (bodyGot.compare(at, block.size(), block) != 0) {
      ADD_FAILURE() << "the body differs at block " << at / block.size();
      break;
    }
  }
}

// An answer that a response rule decrypts is read whole (here a chunked one
// that comes in pieces, larger than what is sent whole otherwise) and the
// browser gets the plain text with its length.
TEST_F(UpstreamExchange, AnAnswerToDecryptIsStillReadWholeAndDecrypted) {
  const std::string key = "8f3c2a1b0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a";
  auto doc = base::ParseJSON(R"([{"path":"/secret","response_decrypt_aes":")" + key + R"("}])");
  ASSERT_TRUE(doc.ok());
  auto list = engine::decodePathExceptions(*doc);
  ASSERT_TRUE(list.ok()) << list.error().message();
  runtime::localExecutor e = *testing::globalExecutor();
  e.cfg.PathExceptions = std::make_shared<const std::vector<engine::PathExceptionConfig>>(std::move(*list));
  auto p = newInlineProxy(base::Context(), "",
                          std::make_shared<runtime::ExecutorHolder>(std::make_shared<const runtime::localExecutor>(e)),
                          "", "", testing::offline());
  ASSERT_TRUE(p.ok()) << p.error().message();
  proxy_->shutdownPerRoutes();
  proxy_ = *p;

  std::string plain;
  for (int i = 0; plain.size() < (200 << 10); ++i) plain += "line " + std::to_string(i) + " of the secret text\n";
  const std::string sealed =
      base::Base64StdEncode(*fieldrules::aesGCMEncrypt(*fieldrules::aesKeyFromHex(key), plain));
  RawOrigin origin([&](int fd, const std::string& head) {
    const bool secret = head.find("GET /secret ") == 0;
    const std::string all = testing::Chunked(secret ? sealed : plain, 10000);
    RawOrigin::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (size_t at = 0; at < all.size(); at += 50000) {
      if (!RawOrigin::WriteAll(fd, all.substr(at, 50000))) return;
      std::this_thread::sleep_for(10ms);
    }
  });
  const int port = listen(origin.url(), "sealed");
  Fetched f = fetch(port, "/secret");
  ASSERT_TRUE(f.end.ok()) << f.end.message();
  EXPECT_EQ(f.body.size(), plain.size());
  EXPECT_TRUE(f.body == plain);
  EXPECT_EQ(headerIn(f.headers, "Content-Length"), std::to_string(plain.size()));
  EXPECT_EQ(headerIn(f.headers, "Content-Type"), "text/plain; charset=utf-8");
  // Beside it, a path without response rules passes as it came.
  Fetched other = fetch(port, "/open");
  ASSERT_TRUE(other.end.ok()) << other.end.message();
  EXPECT_TRUE(other.body == plain);
}

}  // namespace
}  // namespace quarn::agent::proxy
