#include "internal/agent/proxy/route_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/agent/proxy/test_origin.h"
#include "internal/agent/proxy/test_raw_origin.h"
#include "internal/agent/proxy/route.h"
#include "internal/agent/proxy/test_nginx.h"
#include "internal/agent/proxy/test_tls.h"

namespace quarn::agent::proxy {
namespace {

using namespace std::chrono_literals;
using testing::OK;
using testing::Recorded;
using testing::Reply;
using testing::TestOrigin;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

RouteClientSettings tcpTo(const TestOrigin& o) {
  RouteClientSettings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(o.port());
  return s;
}

ClientRequest get(std::string target = "/") {
  ClientRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = {{"Host", "app.example"}};
  return r;
}

std::shared_ptr<RouteClient> client(RouteClientSettings s) {
  auto c = NewRouteClient(std::move(s));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return *c;
}

// What a streamed exchange handed over, in order.
struct Streamed {
  std::optional<ClientHead> head;
  std::vector<std::string> pieces;
  base::Error end;
  std::string body() const {
    std::string b;
    for (const auto& p : pieces) b += p;
    return b;
  }
};

// DoStreamed, blocking until onEnd. `stopAfter` pieces taken, the consumer
// says stop.
Streamed stream(RouteClient& c, ClientRequest req, std::chrono::steady_clock::time_point headDeadline,
                size_t stopAfter = SIZE_MAX) {
  auto out = std::make_shared<Streamed>();
  std::promise<void> ended;
  StreamedAnswer a;
  a.onHead = [out](ClientHead h) { out->head = std::move(h); };
  a.onChunk = [out, stopAfter](std::string piece, StreamedAnswer::Next next) {
    out->pieces.push_back(std::move(piece));
    next(out->pieces.size() < stopAfter);
  };
  a.onEnd = [out, &ended](base::Error e) {
    out->end = std::move(e);
    ended.set_value();
  };
  c.DoStreamed(std::move(req), headDeadline, std::move(a));
  ended.get_future().wait();
  return *out;
}

TEST(RouteClient, SendsHeadersInOrderWithRebuiltFramingAndReusesTheConnection) {
  TestOrigin origin([](const Recorded& r) { return OK("got " + r.method + " " + r.target, "X-Up: 1\r\n"); });
  auto c = client(tcpTo(origin));

  ClientRequest post;
  post.method = "POST";
  post.target = "/submit?x=1";
  post.headers = {{"Host", "app.example"},
                  {"Transfer-Encoding", "chunked"},
                  {"Content-Length", "999"},
                  {"X-A", "1"},
                  {"X-A", "2"}};
  post.body = "hello";
  auto r = DoSync(*c, post, in(20s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got POST /submit?x=1");

  ClientRequest withUA = get("/two");
  withUA.headers.emplace_back("User-Agent", "curl/8");
  ASSERT_TRUE(DoSync(*c, withUA, in(20s)).ok());
  ASSERT_TRUE(DoSync(*c, get("/three"), in(20s)).ok());

  auto got = origin.requests();
  ASSERT_EQ(got.size(), 3u);
  const Recorded& p = got[0];
  EXPECT_EQ(p.body, "hello");
  EXPECT_EQ(p.header("Content-Length"), "5");
  EXPECT_EQ(p.count("Transfer-Encoding"), 0);
  EXPECT_EQ(p.count("X-A"), 2);
  EXPECT_EQ(p.header("User-Agent"), "quarn-inline-proxy");
  EXPECT_EQ(p.headers.front().first, "Host");
  EXPECT_EQ(got[1].header("User-Agent"), "curl/8");
  EXPECT_EQ(got[1].count("User-Agent"), 1);
  EXPECT_EQ(got[2].count("Content-Length"), 0);  // a GET without body carries no framing
  // One connection served all three.
  EXPECT_EQ(c->Dials(), 1);
  EXPECT_EQ(origin.connectionsAccepted(), 1);
  EXPECT_EQ(got[2].connection, 0);
}

TEST(RouteClient, InterimAnswersAreSkippedAndHeadHasNoBody) {
  TestOrigin origin([](const Recorded& r) {
    if (r.method == "HEAD") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"};
    return Reply{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                 "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"};
  });
  auto c = client(tcpTo(origin));
  auto r = DoSync(*c, get(), in(20s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "ok");
  ClientRequest head = get();
  head.method = "HEAD";
  auto h = DoSync(*c, head, in(20s));
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
  // The connection stays usable after both.
  ASSERT_TRUE(DoSync(*c, get(), in(20s)).ok());
  EXPECT_EQ(c->Dials(), 1);
}

TEST(RouteClient, FailedExchanges) {
  const std::string big(2 << 20, 'h');
  struct Case {
    std::string name;
    Reply reply;
    size_t maxBody;
    std::string errorHas;
  } cases[] = {
      {"malformed status line", Reply{"HTTP/1.1 abc\r\n\r\n", true}, size_t{64} << 20, "read response"},
      {"closed before answering", Reply{"", true}, size_t{64} << 20, "read response"},
      {"closed inside the body", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}, size_t{64} << 20,
       "read response"},
      {"declared over 64 MiB", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n"}, size_t{64} << 20,
       "over 67108864 bytes"},
      {"chunked over the cap",
       Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, 0ms,
             std::vector<std::string>(40, "8000\r\n" + std::string(0x8000, 'x') + "\r\n")},
       size_t{1} << 20, "over 1048576 bytes"},
      {"header block over the limit", Reply{"HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n"},
       size_t{64} << 20, "header"},
      {"switching protocols unasked",
       Reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframes"},
       size_t{64} << 20, "101"},
  };
  for (auto& c : cases) {
    TestOrigin origin([&](const Recorded&) { return c.reply; });
    auto s = tcpTo(origin);
    s.maxBody = c.maxBody;
    auto cl = client(s);
    auto r = DoSync(*cl, get(), in(20s));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.errorHas), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(RouteClient, RefusedSilentAndSlowUpstreams) {
  // Refused: a port that was just free.
  int port;
  { TestOrigin probe([](const Recorded&) { return OK(""); }); port = probe.port(); }
  RouteClientSettings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(port);
  auto refused = DoSync(*client(s), get(), in(20s));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << refused.error().message();

  // Silent until the deadline.
  TestOrigin silent([](const Recorded&) { return Reply{OK("late").bytes, false, 3000ms}; });
  auto start = std::chrono::steady_clock::now();
  auto late = DoSync(*client(tcpTo(silent)), get(), in(300ms));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().message().find("deadline exceeded"), std::string::npos) << late.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // A read timeout between pieces of a slow answer.
  TestOrigin slow([](const Recorded&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", false, 0ms, {"a", "b", "c", "d"}, 800ms};
  });
  auto ss = tcpTo(slow);
  ss.readTimeout = 200ms;
  auto cut = DoSync(*client(ss), get(), in(20s));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().message().find("i/o timeout"), std::string::npos) << cut.error().message();
}

TEST(RouteClient, PoolLimitAndWait) {
  std::atomic<int> slowOnes{0};
  TestOrigin origin([&](const Recorded& r) {
    if (r.target == "/slow") {
      ++slowOnes;
      return Reply{OK("slow").bytes, false, 1500ms};
    }
    return OK("fast");
  });
  auto s = tcpTo(origin);
  s.maxConns = 1;
  s.connWait = 200ms;
  auto c = client(s);
  std::promise<base::Result<ClientResponse>> slowDone;
  c->Do(get("/slow"), in(20s), [&](base::Result<ClientResponse> r) { slowDone.set_value(std::move(r)); });
  ASSERT_TRUE(origin.waitRequests(1));
  // The only connection is busy past the wait: refused.
  auto refused = DoSync(*c, get("/fast"), in(20s));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("no free upstream connection within 200ms"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(slowDone.get_future().get().ok());

  // A waiter that gets the connection in time.
  s.connWait = 10000ms;
  auto c2 = client(s);
  std::promise<base::Result<ClientResponse>> first;
  c2->Do(get("/slow"), in(20s), [&](base::Result<ClientResponse> r) { first.set_value(std::move(r)); });
  ASSERT_TRUE(origin.waitRequests(2));
  auto second = DoSync(*c2, get("/fast"), in(20s));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(first.get_future().get().ok());
  EXPECT_EQ(c2->Dials(), 1);
  EXPECT_EQ(c2->OpenConnections(), 1);
}

// Every answer of a scripted origin names the request it belongs to, so a
// stale answer read for a later request shows.
TEST(RouteClient, BytesBeyondAnAnswerNeverReachTheNextRequest) {
  const std::string injected = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::string> pieces;  // the bad answer, written with a pause between pieces
  } cases[] = {
      {"more than the length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + injected}},
      {"more than the length, late", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", injected}},
      {"a body after 204", "GET", {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello"}},
      {"a body after 304", "GET", {"HTTP/1.1 304 Not Modified\r\n\r\n" + injected}},
      {"a body after the answer to HEAD", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n", "injected"}},
  };
  for (const auto& c : cases) {
    TestOrigin origin([&](const Recorded& r) {
      if (r.target == "/bad") return Reply{"", false, 0ms, c.pieces, 30ms};
      return OK("answer to " + r.target);
    });
    auto cl = client(tcpTo(origin));
    ClientRequest bad = get("/bad");
    bad.method = c.method;
    auto first = DoSync(*cl, bad, in(20s));
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().message();
    std::this_thread::sleep_for(100ms);  // the late bytes arrive while the connection is idle
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/victim-" + std::to_string(i);
      auto v = DoSync(*cl, get(path), in(20s));
      ASSERT_TRUE(v.ok()) << c.name << " " << path << ": " << v.error().message();
      EXPECT_EQ(v->status, 200) << c.name << " " << path;
      EXPECT_EQ(v->body, "answer to " + path) << c.name;
    }
    EXPECT_EQ(cl->Dials(), 2) << c.name;  // the spoilt connection went, the next one served the rest
  }
}

// The pool stays consistent with many callers while the origin now and then
// spoils a connection: every caller gets the answers to its own requests.
TEST(RouteClient, ConcurrentCallersGetOnlyTheirOwnAnswers) {
  std::atomic<int> served{0};
  TestOrigin origin([&](const Recorded& r) {
    Reply rep = OK("answer to " + r.target);
    if (served.fetch_add(1) % 7 == 3) rep.bytes += "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected";
    return rep;
  });
  auto s = tcpTo(origin);
  s.maxConns = 4;
  auto cl = client(s);
  constexpr int kCallers = 8, kEach = 200;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0}, failed{0};
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/c" + std::to_string(t) + "/" + std::to_string(i);
        auto r = DoSync(*cl, get(path), in(20s));
        if (!r.ok()) {
          failed.fetch_add(1);
        } else if (r->body != "answer to " + path) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(cl->OpenConnections(), 4);
}

TEST(RouteClient, ConnectionsTheUpstreamClosedAreNotReused) {
  // The origin closes every connection soon after its answer, without saying
  // so (as servers with a short keep-alive timeout do): the pooled connection
  // is dropped before reuse, so even a POST goes through on a new one.
  TestOrigin origin([](const Recorded& r) { return Reply{OK("n" + r.target).bytes, true, 0ms, {""}, 200ms}; });
  auto c = client(tcpTo(origin));
  ASSERT_TRUE(DoSync(*c, get("/1"), in(20s)).ok());
  std::this_thread::sleep_for(400ms);  // past the origin's idle close
  ClientRequest post = get("/2");
  post.method = "POST";
  post.body = "x";
  auto again = DoSync(*c, post, in(20s));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, "n/2");
  EXPECT_EQ(c->Dials(), 2);
  EXPECT_EQ(origin.requestCount(), 2u);
}

TEST(RouteClient, ACloseThatRacesTheRequestIsRetriedOnlyForIdempotentMethods) {
  // The second request on the first connection meets a close that no check
  // could foresee: the origin reads it and hangs up without answering.
  std::atomic<int> onFirst{0};
  TestOrigin origin([&](const Recorded& r) {
    if (r.connection == 0 && onFirst.fetch_add(1) == 1) return Reply{"", true};
    return OK("n" + r.target);
  });
  auto c = client(tcpTo(origin));
  ASSERT_TRUE(DoSync(*c, get("/1"), in(20s)).ok());
  auto again = DoSync(*c, get("/2"), in(20s));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, "n/2");
  EXPECT_EQ(c->Dials(), 2);

  TestOrigin origin2([&](const Recorded& r) {
    if (r.connection == 0 && r.target == "/post") return Reply{"", true};
    return OK("n" + r.target);
  });
  auto c2 = client(tcpTo(origin2));
  ASSERT_TRUE(DoSync(*c2, get("/1"), in(20s)).ok());
  ClientRequest post = get("/post");
  post.method = "POST";
  post.body = "x";
  auto failed = DoSync(*c2, post, in(20s));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(origin2.requestCount(), 2u);  // the POST was never repeated
}

TEST(RouteClient, IdleConnectionsExpireWhileThePoolIsQuiet) {
  TestOrigin origin([](const Recorded& r) {
    Reply rep = OK("n" + r.target);
    rep.delay = 200ms;  // keeps the three requests in flight together
    return rep;
  });
  auto s = tcpTo(origin);
  s.idleLifetime = 300ms;
  auto c = client(s);
  std::vector<std::future<base::Result<ClientResponse>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&c, i] { return DoSync(*c, get("/" + std::to_string(i)), in(20s)); }));
  }
  for (auto& f : calls) ASSERT_TRUE(f.get().ok());
  EXPECT_EQ(c->OpenConnections(), 3);
  // No request comes: the expired connections are closed all the same.
  for (int i = 0; i < 100 && c->OpenConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c->OpenConnections(), 0);
  ASSERT_TRUE(DoSync(*c, get("/after"), in(20s)).ok());
  EXPECT_EQ(c->Dials(), 4);
}

// Streamed answers of every framing pass whole beyond the buffered cap, in
// pieces of at most the read buffer; a connection whose answer ended by its
// framing serves the next request, one that ended with the close does not.
TEST(RouteClient, StreamedAnswersOfEveryFramingPassBeyondTheCap) {
  const std::string body = testing::Pattern(1 << 20);
  struct Case {
    std::string name;
    std::string bytes;
    bool close;
    std::optional<uint64_t> length;
    int dials;  // after two requests
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       false, body.size(), 1},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + testing::Chunked(body, 10000), false,
       std::nullopt, 1},
      {"up to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, true, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    TestOrigin origin([&](const Recorded&) { return Reply{c.bytes, c.close}; });
    auto s = tcpTo(origin);
    s.maxBody = 64 << 10;
    auto cl = client(s);
    ASSERT_FALSE(DoSync(*cl, get(), in(20s)).ok()) << c.name << ": the buffered form keeps its cap";
    for (int i = 0; i < 2; ++i) {
      Streamed got = stream(*cl, get(), in(20s));
      ASSERT_TRUE(got.end.ok()) << c.name << ": " << got.end.message();
      ASSERT_TRUE(got.head) << c.name;
      EXPECT_EQ(got.head->status, 200) << c.name;
      EXPECT_FALSE(got.head->bodyless) << c.name;
      EXPECT_EQ(got.head->contentLength, c.length) << c.name;
      EXPECT_TRUE(got.body() == body) << c.name << ": " << got.body().size() << " bytes";
      for (const auto& p : got.pieces) {
        EXPECT_FALSE(p.empty()) << c.name;
        EXPECT_LE(p.size(), s.readBuf) << c.name;
      }
    }
    EXPECT_EQ(cl->Dials(), 1 + c.dials) << c.name;  // the refused buffered one spoilt its connection
  }

  // Heads with nothing after them.
  TestOrigin origin([](const Recorded& r) {
    if (r.method == "HEAD") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"};
    return Reply{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"};
  });
  auto cl = client(tcpTo(origin));
  ClientRequest head = get();
  head.method = "HEAD";
  for (auto req : {head, get()}) {
    Streamed got = stream(*cl, req, in(20s));
    ASSERT_TRUE(got.end.ok()) << got.end.message();
    ASSERT_TRUE(got.head);
    EXPECT_TRUE(got.head->bodyless);
    EXPECT_TRUE(got.pieces.empty());
  }
  EXPECT_EQ(origin.requestCount(), 2u);
  EXPECT_EQ(cl->Dials(), 1);
}

// The deadline covers everything up to the head; after it each read must
// progress within the read timeout, however long the whole answer takes.
TEST(RouteClient, StreamedDeadlineCoversTheHeadThenEachRead) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n";
  TestOrigin trickle([&](const Recorded&) { return Reply{head, false, 0ms, {"a", "b", "c", "d", "e", "f", "g", "h"}, 100ms}; });
  auto s = tcpTo(trickle);
  s.readTimeout = 500ms;
  Streamed slow = stream(*client(s), get(), in(300ms));
  ASSERT_TRUE(slow.end.ok()) << slow.end.message();
  EXPECT_EQ(slow.body(), "abcdefgh");

  TestOrigin stalls([&](const Recorded&) { return Reply{head, false, 0ms, {"a", "b"}, 800ms}; });
  auto st = tcpTo(stalls);
  st.readTimeout = 200ms;
  Streamed cut = stream(*client(st), get(), in(20s));
  EXPECT_TRUE(cut.head);
  ASSERT_FALSE(cut.end.ok());
  EXPECT_NE(cut.end.message().find("i/o timeout"), std::string::npos) << cut.end.message();

  TestOrigin late([](const Recorded&) { return Reply{OK("late").bytes, false, 3000ms}; });
  Streamed none = stream(*client(tcpTo(late)), get(), in(300ms));
  EXPECT_FALSE(none.head);
  ASSERT_FALSE(none.end.ok());
  EXPECT_NE(none.end.message().find("deadline exceeded"), std::string::npos) << none.end.message();
}

// A body cut by the origin, or one the consumer stops taking, ends with an
// error and takes its connection with it: the next request dials anew.
TEST(RouteClient, CutOrStoppedStreamsCloseTheirConnection) {
  const std::string body = testing::Pattern(200000);
  std::atomic<int> served{0};
  testing::RawOrigin origin([&](int fd, const std::string&) {
    const int n = served.fetch_add(1);
    if (n == 0) {  // dies inside a body of known length
      testing::RawOrigin::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body.substr(0, 50000));
    } else if (n == 1) {  // dies inside a chunked body
      testing::RawOrigin::WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                           testing::Chunked(body, 10000).substr(0, 30030));
    } else {
      testing::RawOrigin::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body);
      char tmp[64];
      while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
      }
    }
  });
  RouteClientSettings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(origin.port());
  auto cl = client(s);
  for (const char* what : {"content-length", "chunked"}) {
    Streamed got = stream(*cl, get(), in(20s));
    ASSERT_TRUE(got.head) << what;
    EXPECT_FALSE(got.end.ok()) << what;
    EXPECT_LT(got.body().size(), body.size()) << what;
    EXPECT_TRUE(body.starts_with(got.body())) << what;
  }
  Streamed stopped = stream(*cl, get(), in(20s), 1);
  EXPECT_FALSE(stopped.end.ok());
  EXPECT_EQ(stopped.pieces.size(), 1u);
  for (int i = 0; i < 100 && cl->OpenConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cl->OpenConnections(), 0);
  EXPECT_EQ(cl->Dials(), 3);
}

// A request whose body is larger than the socket takes at once goes out
// whole (the rest after the part written at once), over TCP and a unix
// socket, and the connection then serves the next request.
// An upstream may answer a request before it has read its body (a 401 or a
// 413 ahead of an upload) and close. The answer reaches the caller, not the
// write that failed on the close: over TCP and TLS, buffered and streamed.
TEST(RouteClient, AnAnswerBeforeTheWholeBodyIsPassedOn) {
  testing::RawOrigin plain([](int fd, const std::string&) {
    testing::RawOrigin::WriteAll(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
  });
  testing::TestPKI pki;
  testing::TLSOrigin tls(pki);
  RouteClientSettings overTCP;
  overTCP.host = "127.0.0.1";
  overTCP.port = std::to_string(plain.port());
  RouteClientSettings overTLS;
  overTLS.host = "localhost";
  overTLS.port = std::to_string(tls.port());
  overTLS.tls = true;
  overTLS.extraCAFile = pki.caFile();
  for (const auto& s : {overTCP, overTLS}) {
    auto c = client(s);
    for (size_t size : {size_t{100}, size_t{8} << 20}) {
      SCOPED_TRACE(std::string(s.tls ? "tls " : "tcp ") + std::to_string(size));
      ClientRequest r;
      r.method = "POST";
      r.target = "/early";
      r.headers = {{"Host", "localhost"}};
      r.body = testing::Pattern(size);
      auto whole = DoSync(*c, r, in(20s));
      ASSERT_TRUE(whole.ok()) << whole.error().message();
      EXPECT_EQ(whole->status, 401);
      EXPECT_EQ(whole->body, "nope");
      Streamed streamed = stream(*c, r, in(20s));
      ASSERT_TRUE(streamed.end.ok()) << streamed.end.message();
      ASSERT_TRUE(streamed.head);
      EXPECT_EQ(streamed.head->status, 401);
      EXPECT_EQ(streamed.body(), "nope");
    }
  }
  // With nothing sent back the write's own error stays the cause.
  testing::RawOrigin silent([](int, const std::string&) {});
  RouteClientSettings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(silent.port());
  ClientRequest r;
  r.method = "POST";
  r.target = "/";
  r.body = testing::Pattern(size_t{8} << 20);
  auto res = DoSync(*client(s), r, in(20s));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("write request: "), std::string::npos) << res.error().message();
}

TEST(RouteClient, ABodyLargerThanTheSocketTakesGoesOutWhole) {
  const std::string body = testing::Pattern(16 << 20);
  auto dir = std::filesystem::temp_directory_path() / ("rc-large-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const bool unix : {false, true}) {
    SCOPED_TRACE(unix ? "unix socket" : "tcp");
    TestOrigin origin([&](const Recorded& r) { return OK(r.method + " " + testing::Digest(r.body)); },
                      unix ? (dir / "up.sock").string() : std::string());
    RouteClientSettings s;
    if (unix) {
      s.unixSocket = (dir / "up.sock").string();
      s.host = "localhost";
    } else {
      s = tcpTo(origin);
    }
    auto c = client(s);
    ClientRequest post;
    post.method = "POST";
    post.target = "/up";
    post.headers = {{"Host", "app.example"}};
    post.body = body;
    auto r = DoSync(*c, post, in(60s));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "POST " + testing::Digest(body));
    auto after = DoSync(*c, get("/after"), in(20s));
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after->body, "GET " + testing::Digest(""));
    EXPECT_EQ(c->Dials(), 1);
  }
  std::filesystem::remove_all(dir);
}

TEST(RouteClient, UnixSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("rc-unix-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    TestOrigin origin([](const Recorded& r) { return OK("unix " + r.target); }, (dir / "up.sock").string());
    RouteClientSettings s;
    s.unixSocket = (dir / "up.sock").string();
    s.host = "localhost";
    auto c = client(s);
    for (int i = 0; i < 3; ++i) {
      auto r = DoSync(*c, get("/u"), in(20s));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "unix /u");
    }
    EXPECT_EQ(c->Dials(), 1);
  }
  {
    // A listener whose backlog is full refuses at once: a failed dial, not
    // a connection that fails on its first write.
    const std::string path = (dir / "full.sock").string();
    ::quarn::testsupport::loopback::FullUnixListener busy(path);
    ASSERT_TRUE(busy.full());
    RouteClientSettings s;
    s.unixSocket = path;
    s.host = "localhost";
    auto r = DoSync(*client(s), get("/u"), in(20s));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("dial unix " + path + ": "), std::string::npos) << r.error().message();
  }
  std::filesystem::remove_all(dir);
}

TEST(RouteClient, TLSVerifiesTheChainAndTheNameAndSendsWholeBodies) {
  testing::TestPKI pki;
  testing::TLSOrigin origin(pki);
  RouteClientSettings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(origin.port());
  s.tls = true;

  // Unknown CA: refused.
  auto unknown = DoSync(*client(s), get("/t"), in(20s));
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message().find("tls handshake"), std::string::npos) << unknown.error().message();

  // Trusted through the test-only CA setting, by IP and by name.
  s.extraCAFile = pki.caFile();
  auto ok = DoSync(*client(s), get("/t"), in(20s));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body, "tls /t");
  s.host = "localhost";
  auto byName = DoSync(*client(s), get("/n"), in(20s));
  ASSERT_TRUE(byName.ok()) << byName.error().message();
  EXPECT_EQ(origin.lastServerName(), "localhost");

  // A request body goes out whole, whatever its size against the 16 KiB
  // that the TLS stream gathers into one write.
  auto c = client(s);
  for (size_t size : {size_t{1}, size_t{16000}, size_t{16384}, size_t{16385}, size_t{17000}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    ClientRequest r;
    r.method = "POST";
    r.target = "/p";
    r.headers = {{"Host", "localhost"}};
    r.body = testing::Pattern(size);
    const std::string want = "tls /p " + testing::Digest(r.body);
    auto res = DoSync(*c, r, in(20s));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, want);
  }

  // An answer ended by the close is whole also when the origin closes
  // without TLS's closure alert; one cut short of its length fails either
  // way. Buffered and streamed.
  struct Ending {
    std::string target;
    bool whole;
  };
  for (const auto& e : {Ending{"/upto-close", true}, Ending{"/upto-close-raw", true}, Ending{"/short", false},
                        Ending{"/short-raw", false}}) {
    SCOPED_TRACE(e.target);
    const std::string want = testing::Pattern(testing::TLSOrigin::kLongBody);
    auto whole = DoSync(*c, get(e.target), in(20s));
    Streamed streamed = stream(*c, get(e.target), in(20s));
    EXPECT_EQ(whole.ok(), e.whole) << (whole.ok() ? "" : whole.error().message());
    EXPECT_EQ(streamed.end.ok(), e.whole) << streamed.end.message();
    if (e.whole && whole.ok()) {
      EXPECT_TRUE(whole->body == want) << whole->body.size();
    }
    if (e.whole) {
      EXPECT_TRUE(streamed.body() == want) << streamed.body().size();
    }
  }

  // A certificate for another name.
  testing::TLSOrigin other(pki, "wrong");
  s.host = "127.0.0.1";
  s.port = std::to_string(other.port());
  auto mismatch = DoSync(*client(s), get("/m"), in(20s));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().message().find("tls handshake"), std::string::npos) << mismatch.error().message();
}

TEST(RouteClient, RealNginxOnAUnixSocket) {
  testing::TestNginx nginx(R"(    location / { return 200 "nginx $request_method $request_uri host=$http_host ua=$http_user_agent len=$content_length\n"; })");
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  for (std::string form : {"unix:", "http://unix:", "https://unix:"}) {
    BundleApp app;
    app.AppID = "ngx";
    app.Upstream = form + nginx.socket() + (form == "unix:" ? "" : "/");
    auto route = newAppRoute(app);
    ASSERT_TRUE(route.ok()) << route.error().message();
    EXPECT_EQ((*route)->upstreamURL.host, "localhost");
    for (int i = 0; i < 5; ++i) {
      ClientRequest r;
      r.method = i % 2 ? "POST" : "GET";
      r.target = "/p" + std::to_string(i) + "?q=1";
      r.headers = {{"Host", "localhost"}};
      if (i % 2) r.body = "abc";
      auto res = DoSync(*(*route)->client, r, in(20s));
      ASSERT_TRUE(res.ok()) << form << ": " << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "nginx " + r.method + " " + r.target + " host=localhost ua=quarn-inline-proxy len=" +
                               (i % 2 ? "3" : "") + "\n");
    }
    // Kept alive: one connection for all five.
    EXPECT_EQ((*route)->client->Dials(), 1) << form;
  }
}

}  // namespace
}  // namespace quarn::agent::proxy
