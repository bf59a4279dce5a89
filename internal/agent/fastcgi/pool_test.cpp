/*
 * Runs the pool against a fake server in the same process and checks what the script would see,
 * how connections are counted and which error each fault gives. A test passes a handler that plays
 * the script, builds a pool on the server's address, shortens the waits where it has to, and
 * compares the answer with the counters of both sides. Most handlers answer through echo, whose
 * X-Conn header tells which server connection carried the request. Timings and the clock are set
 * before the first request, so that request already runs under them.
 */
#include "internal/agent/fastcgi/pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "internal/agent/fastcgi/test_fake_server.h"
#include "internal/testsupport/loopback/loopback.h"

namespace quarn::agent::fastcgi {
namespace {

using namespace std::chrono_literals;
using testing::answerRecords;
using testing::FakeFCGIServer;
using testing::ReceivedRequest;
using testing::sendAll;

// Answers with the variables the script would see and the body it read.
bool echo(int fd, const ReceivedRequest& r) {
  std::string out = "Content-Type: text/plain\r\nX-Conn: " + std::to_string(r.connection) + "\r\n\r\n";
  for (const auto& [k, v] : r.params) out += k + "=" + v + "\n";
  out += "BODY=" + r.stdinData;
  return sendAll(fd, answerRecords(out));
}

// The empty index leaves the default "index.php" in force. The root is passed as an argument
// because it wins over a query in the upstream string; an empty one means no document root.
std::shared_ptr<FCGIPool> poolFor(const FakeFCGIServer& s, int limit, std::string_view root = "/srv/app") {
  auto p = ParseFCGIUpstream(s.upstream(), root, "", limit);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return *p;
}

// The added newline pins the end of the value, so "QUERY_STRING=i=1" does not match a line ending
// in "i=10". The BODY line is written last without a newline, so tests look for it with a plain
// find.
bool has(const std::string& body, const std::string& line) { return body.find(line + "\n") != std::string::npos; }

TEST(FCGIPool, GetAndPostOverUnixAndTCP) {
  for (bool unixSocket : {true, false}) {
    SCOPED_TRACE(unixSocket ? "unix" : "tcp");
    FakeFCGIServer server(unixSocket, echo);
    auto pool = poolFor(server, 4);

    auto get = pool->Do("GET", "/index.php?a=1", "app.test:8080", "203.0.113.7", {{"Accept", {"*/*"}}}, "");
    ASSERT_TRUE(get.ok()) << get.error().message();
    EXPECT_EQ(get->Status, 200);
    EXPECT_EQ(get->Headers["Content-Type"], std::vector<std::string>{"text/plain"});
    EXPECT_TRUE(has(get->Body, "SCRIPT_FILENAME=/srv/app/index.php")) << get->Body;
    EXPECT_TRUE(has(get->Body, "QUERY_STRING=a=1"));
    EXPECT_TRUE(has(get->Body, "SERVER_PORT=8080"));
    EXPECT_TRUE(has(get->Body, "REMOTE_ADDR=203.0.113.7"));
    EXPECT_TRUE(has(get->Body, "HTTP_ACCEPT=*/*"));
    // An empty body leaves the variable out altogether instead of sending a zero.
    EXPECT_EQ(get->Body.find("CONTENT_LENGTH"), std::string::npos);

    // More than one STDIN record can carry: 200000 bytes go out as three records of 65535 and one
    // of 3395, then the end record. Finding the form whole in the echo shows that the pieces were
    // joined in order.
    std::string form(200000, 'f');
    auto post = pool->Do("POST", "/form.php", "app.test", "203.0.113.7",
                         {{"Content-Type", {"application/x-www-form-urlencoded"}}}, form);
    ASSERT_TRUE(post.ok()) << post.error().message();
    EXPECT_TRUE(has(post->Body, "CONTENT_LENGTH=200000"));
    EXPECT_TRUE(has(post->Body, "CONTENT_TYPE=application/x-www-form-urlencoded"));
    EXPECT_NE(post->Body.find("BODY=" + form), std::string::npos);
  }
}

TEST(FCGIPool, KeepsOneConnectionForSequentialRequests) {
  FakeFCGIServer server(true, echo);
  auto pool = poolFor(server, 8);
  for (int i = 0; i < 25; ++i) {
    auto r = pool->Do("GET", "/", "h", "192.0.2.1", {}, "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Headers["X-Conn"], std::vector<std::string>{"1"});
  }
  // Both sides are counted: the server saw one connection for 25 requests, and the pool dialled
  // once and holds that connection idle.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests(), 25);
  EXPECT_EQ(pool->Dials(), 1);
  EXPECT_EQ(pool->OpenConnections(), 1);
  EXPECT_EQ(pool->IdleConnections(), 1);
  pool->Close();
  // The one connection was idle, so closing the idle ones brings the open count to zero.
  EXPECT_EQ(pool->OpenConnections(), 0);
}

TEST(FCGIPool, ConcurrentRequestsShareTheLimit) {
  FakeFCGIServer server(false, [](int fd, const ReceivedRequest& r) {
    std::this_thread::sleep_for(20ms);
    return echo(fd, r);
  });
  auto pool = poolFor(server, 3);
  PoolTimings t;
  // With 3 connections and 20 ms per answer, 24 requests need about 8 rounds, or 160 ms. The long
  // wait keeps queued requests from failing as exhausted on a slow machine.
  t.slotWait = 20s;
  pool->SetTimingsForTest(t);
  constexpr int kRequests = 24;
  std::vector<std::future<base::Result<FCGIResponse>>> results;
  std::vector<std::shared_ptr<std::promise<base::Result<FCGIResponse>>>> promises;
  for (int i = 0; i < kRequests; ++i) {
    // std::function needs a copyable callable and a promise can only be moved, so the callback
    // holds it through a shared pointer.
    auto pr = std::make_shared<std::promise<base::Result<FCGIResponse>>>();
    results.push_back(pr->get_future());
    FCGIRequest req;
    req.method = "GET";
    req.uri = "/n.php?i=" + std::to_string(i);
    req.host = "h";
    pool->DoAsync(std::move(req), [pr](base::Result<FCGIResponse> r) { pr->set_value(std::move(r)); });
  }
  for (int i = 0; i < kRequests; ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The index comes back in the query, which shows that no request received the answer to
    // another.
    EXPECT_TRUE(has(r->Body, "QUERY_STRING=i=" + std::to_string(i)));
  }
  EXPECT_LE(server.maxConcurrent(), 3);
  EXPECT_LE(server.connections(), 3);
  EXPECT_LE(pool->OpenConnections(), 3);
}

// Holds both connections of a pool of 2 busy with a handler that blocks until released, so a third
// request can get neither an idle connection nor a free slot.
TEST(FCGIPool, ExhaustedPoolFailsAfterTheSlotWait) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeFCGIServer server(true, [released](int fd, const ReceivedRequest& r) {
    released.wait();
    return echo(fd, r);
  });
  auto pool = poolFor(server, 2);
  PoolTimings t;
  // Short enough to keep the test quick; the two requests already holding a connection are not
  // bound by it and still succeed after the release.
  t.slotWait = 300ms;
  pool->SetTimingsForTest(t);
  std::promise<void> twoDone[2];
  for (auto& d : twoDone) {
    pool->DoAsync({"GET", "/", "h", "", {}, ""}, [&d](base::Result<FCGIResponse> r) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      d.set_value();
    });
  }
  // Both slots are held by the sleeping requests once both have connected.
  for (int i = 0; i < 500 && server.requests() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto third = pool->Do("GET", "/", "h", "", {}, "");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), "fcgi pool exhausted (max 2 conns)");
  release.set_value();
  for (auto& d : twoDone) d.get_future().wait();
  // Both connections served their request without a fault, so they stay open and the count equals
  // the limit.
  EXPECT_EQ(pool->OpenConnections(), 2);
}

// Cuts one 32-byte record at chosen offsets so that the reader stops in a different piece each
// time: 5 bytes end inside the 8-byte header, 12 leave 4 of the 18 content bytes, and 28 leave 2
// of the 6 padding bytes. With the whole record sent, the reader is waiting for the next header
// when the time runs out.
TEST(FCGIPool, FaultsFailAndCloseTheConnection) {
  std::string rec;
  writeRecord(rec, kStdout, "Status: 200\r\n\r\nabc");  // 8 + 18 + 6
  struct Case {
    std::string name;
    std::function<bool(int)> script;
    std::string err;
  } cases[] = {
      {"closed before answering", [](int) { return false; }, "fcgi: read header: EOF"},
      {"truncated header", [&](int fd) { sendAll(fd, rec.substr(0, 5)); return false; },
       "fcgi: read header: unexpected EOF"},
      {"truncated content", [&](int fd) { sendAll(fd, rec.substr(0, 12)); return false; },
       "fcgi: read content: unexpected EOF"},
      {"truncated padding", [&](int fd) { sendAll(fd, rec.substr(0, 28)); return false; },
       "fcgi: discard padding: EOF"},
      {"no END_REQUEST", [&](int fd) { sendAll(fd, rec); std::this_thread::sleep_for(1500ms); return false; },
       "fcgi: read header: i/o timeout"},
      {"output over the cap",
       [](int fd) {
         std::string big;
         // 40 records of 60000 bytes make 2400000, above the cap of 2097152. The reader gives up
         // at the 35th header, since 34 records hold 2040000 bytes and one more would make
         // 2100000.
         for (int i = 0; i < 40; ++i) writeRecord(big, kStdout, std::string(60000, 'x'));
         sendAll(fd, big);
         return false;
       },
       "fcgi: response larger than 2097152 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFCGIServer server(true, [&](int fd, const ReceivedRequest&) { return c.script(fd); });
    auto pool = poolFor(server, 2);
    PoolTimings t;
    // Must stay below the 1500 ms sleep of the "no END_REQUEST" case; otherwise the server's close
    // would arrive first and the error would be an EOF, not a timeout.
    t.read = 500ms;
    t.maxResponse = 2 << 20;
    pool->SetTimingsForTest(t);
    auto r = pool->Do("GET", "/", "h", "", {}, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
    // A connection that failed in the middle of an answer has unread or missing bytes, so it gives
    // up its slot instead of going idle.
    EXPECT_EQ(pool->OpenConnections(), 0);
    EXPECT_EQ(server.requests(), 1);  // a read failure is never retried
  }
}

TEST(FCGIPool, StderrFloodIsDropped) {
  FakeFCGIServer server(true, [](int fd, const ReceivedRequest&) {
    return sendAll(fd, answerRecords("Status: 201\r\n\r\nfine", std::string(8 << 20, 'e')));
  });
  auto pool = poolFor(server, 1);
  PoolTimings t;
  t.maxResponse = 1 << 20;  // STDERR does not count against the cap
  pool->SetTimingsForTest(t);
  auto r = pool->Do("GET", "/", "h", "", {}, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(r->Body, "fine");
  // The 8 MiB were read to the end of the answer, not left on the socket, so the connection can
  // serve again.
  EXPECT_EQ(pool->IdleConnections(), 1);
}

TEST(FCGIPool, ConnectionClosedByTheServerIsNotReused) {
  // The server closes after every answer, as a process manager does when it
  // recycles a worker: the next request must not fail on the dead connection.
  FakeFCGIServer server(true, [](int fd, const ReceivedRequest& r) {
    echo(fd, r);
    return false;
  });
  auto pool = poolFor(server, 4);
  for (int i = 0; i < 5; ++i) {
    auto r = pool->Do("GET", "/", "h", "", {}, "");
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
    for (int j = 0; j < 200 && server.connections() > i + 1; ++j) std::this_thread::sleep_for(5ms);
    // Let the close reach the client before the next request.
    std::this_thread::sleep_for(20ms);
  }
  // One dial per request, while the server also counts five requests: the replacement happened
  // before sending, not as a second attempt.
  EXPECT_EQ(pool->Dials(), 5);
  EXPECT_EQ(server.requests(), 5);
  // The last connection may still be held as idle, because a close is noticed before the next
  // reuse and no request follows.
  EXPECT_LE(pool->OpenConnections(), 1);
}

TEST(FCGIPool, WriteFailureIsRetriedOnceOnAnotherConnection) {
  // The first connection is reset before it reads anything: writing a large
  // body fails there (never raising SIGPIPE), and the request goes out again
  // on a second connection.
  FakeFCGIServer server(
      true, echo, [](int fd, int connection) {
        // Later connections are let through to echo, so the second attempt can succeed.
        if (connection != 1) return true;
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return false;
      });
  auto pool = poolFor(server, 4);
  // The body is far larger than a socket buffer normally takes. A small one could be written in
  // full before the close showed, and the fault would then be a read failure, which is not
  // retried.
  auto r = pool->Do("POST", "/up.php", "h", "", {{"Content-Type", {"application/octet-stream"}}},
                    std::string(8 << 20, 'u'));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Headers["X-Conn"], std::vector<std::string>{"2"});
  EXPECT_EQ(pool->Dials(), 2);
  EXPECT_EQ(pool->OpenConnections(), 1);
}

TEST(FCGIPool, IdleConnectionOlderThanALimitIsClosed) {
  FakeFCGIServer server(true, echo);
  auto pool = poolFor(server, 1);
  // The fake clock moves by hand, so the 60 s lifetime is tested without waiting. It is installed
  // before the first request so that the time a connection was put back is taken from it too.
  auto clock = std::make_shared<base::FakeClock>();
  pool->SetClockForTest(clock);
  ASSERT_TRUE(pool->Do("GET", "/", "h", "", {}, "").ok());
  clock->Advance(59s);
  ASSERT_TRUE(pool->Do("GET", "/", "h", "", {}, "").ok());
  EXPECT_EQ(pool->Dials(), 1);
  // The second request put the connection back at 59 s, which restarted its idle time. At 120 s it
  // has been idle for 61 s, past the limit.
  clock->Advance(61s);
  // With a limit of 1 the new dial only works because the old slot came free.
  auto r = pool->Do("GET", "/", "h", "", {}, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(pool->Dials(), 2);
  EXPECT_EQ(pool->OpenConnections(), 1);
  EXPECT_EQ(r->Headers["X-Conn"], std::vector<std::string>{"2"});
}

TEST(FCGIPool, DialFailures) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/fcgi-none-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    // No socket at all, and a listener whose backlog is full, which refuses
    // at once: each a failed dial, not a connection that fails on its first
    // write.
    ::quarn::testsupport::loopback::FullUnixListener busy(dir + "/full.sock");
    ASSERT_TRUE(busy.full());
    for (auto [name, why] : {std::pair{"absent.sock", "no such file or directory"},
                             std::pair{"full.sock", "resource temporarily unavailable"}}) {
      const std::string path = dir + "/" + name;
      auto unixPool = ParseFCGIUpstream("fcgi:unix:" + path, "", "", 2);
      ASSERT_TRUE(unixPool.ok());
      auto r = (*unixPool)->Do("GET", "/", "h", "", {}, "");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "fcgi dial unix:" + path + ": " + why);
      // Dialling connections count as open, so zero shows that the failed dial no longer holds a
      // slot.
      EXPECT_EQ((*unixPool)->OpenConnections(), 0);
    }
  }
  ::rmdir(dir.c_str());

  // A port that was free a moment ago and has no listener.
  const std::string port = std::to_string(::quarn::testsupport::loopback::FreePort());
  auto tcpPool = ParseFCGIUpstream("fcgi://127.0.0.1:" + port, "", "", 2);
  ASSERT_TRUE(tcpPool.ok());
  // There are more rounds than the limit of 2: if a failed dial kept its slot, the third round
  // would report an exhausted pool instead of a refused connection.
  for (int i = 0; i < 3; ++i) {  // each failure gives its slot back
    auto t = (*tcpPool)->Do("GET", "/", "h", "", {}, "");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "fcgi dial tcp:127.0.0.1:" + port + ": connection refused");
  }
  EXPECT_EQ((*tcpPool)->OpenConnections(), 0);
}

// Sends a further STDOUT record behind END_REQUEST. On a reused connection the next request would
// read "stray" as the start of its own answer, so the first answer must be delivered and its
// connection dropped; "x2" shows that a second one was used.
TEST(FCGIPool, BytesAfterTheAnswerRetireTheConnection) {
  FakeFCGIServer server(true, [](int fd, const ReceivedRequest& r) {
    std::string s = answerRecords("Status: 200\r\n\r\nx" + std::to_string(r.connection));
    writeRecord(s, kStdout, "stray");
    return sendAll(fd, s);
  });
  auto pool = poolFor(server, 2);
  auto a = pool->Do("GET", "/", "h", "", {}, "");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->Body, "x1");
  auto b = pool->Do("GET", "/", "h", "", {}, "");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->Body, "x2");
}

// Leaves method and target unset to exercise the defaults, and gives the host in lower case. The
// two spellings of the trace header must end up under one key, since buildCGIParams joins values
// with ", " within one map entry. Without a document root the script path is the fixed
// "/index.php".
TEST(FCGIPool, DoHTTPTakesTheRequestContext) {
  FakeFCGIServer server(true, echo);
  auto pool = poolFor(server, 1, "");
  httpserver::Request req;
  req.headers = {{"host", "shop.test"}, {"x-trace", "1"}, {"X-Trace", "2"}};
  req.body = "abc";
  auto r = pool->DoHTTP(req, "198.51.100.3");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(has(r->Body, "REQUEST_METHOD=GET"));
  EXPECT_TRUE(has(r->Body, "REQUEST_URI=/"));
  EXPECT_TRUE(has(r->Body, "SERVER_NAME=shop.test"));
  EXPECT_TRUE(has(r->Body, "HTTP_X_TRACE=1, 2"));
  EXPECT_TRUE(has(r->Body, "SCRIPT_FILENAME=/index.php"));
  EXPECT_TRUE(has(r->Body, "CONTENT_LENGTH=3"));
}

}  // namespace
}  // namespace quarn::agent::fastcgi
