/*
 * Checks the event encoder against exact bytes, and the webhook sender against a real HTTP server
 * on the loopback interface. Receiver runs one accepting thread and one thread per connection, and
 * records each request before answering it, so a test can look at Requests() as soon as Send
 * returns. Each sender test builds a Receiver with a function that picks the status, points a
 * sender at its URL, and then checks both the returned error and what arrived.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/siem/event.h"
#include "internal/siem/sender.h"

namespace quarn::siem {
namespace {

using std::chrono::milliseconds;

// Adds both parts before converting to the clock's own duration, so At(0, 1000) is one microsecond
// after the epoch and prints as "00:00:00.000001Z".
domain::Instant At(int64_t unixSeconds, int64_t nanos) {
  return domain::Instant(std::chrono::duration_cast<domain::Instant::duration>(std::chrono::seconds(unixSeconds) +
                                                                                std::chrono::nanoseconds(nanos)));
}

// Compares whole strings, so a change in key order, escaping or the omission of empty members
// fails here. Between them the four events cover optional keys both present and absent.
TEST(EventJSONTest, ExactBytes) {
  Event bot;
  bot.Action = "block";
  bot.Score = 100;
  bot.Categories = {"Bot"};
  bot.AnalyzeMethod = "bot";
  bot.Timestamp = At(1714557600, 0);
  bot.Method = "GET";
  bot.URI = "/login?next=/a&b=<c>";
  bot.Host = "shop.example";
  bot.RemoteAddr = "203.0.113.9";
  bot.UserAgent = "curl/8.0";
  bot.RequestID = "req-1";
  bot.MatchDetail = "ua:curl/8.0";
  bot.MatchSource = "header:User-Agent";

  Event semantic;
  semantic.Action = "block";
  semantic.Score = 180;
  semantic.Categories = {"SQLi"};
  semantic.AnalyzeMethod = "semantic";
  // Half a second must print as ".5": trailing zeros of the fraction are dropped, and in the first
  // event, with zero nanoseconds, the point goes too.
  semantic.Timestamp = At(1714557600, 500000000);
  semantic.MatchDetail = "sql:union";
  semantic.MatchSource = "body";
  semantic.CWE = "CWE-89";
  semantic.MITRETechniques = {"T1190"};
  semantic.BodyInjectionFields = "q=<script>\xe2\x80\xa8&x";
  semantic.HeaderInjectionFields = "Cookie: s=\"1\"\\";

  Event rule;
  rule.Action = "log";
  rule.Score = -3;
  rule.RuleIDs = {942100, 941110};
  rule.Categories = {"SQLi", "XSS"};
  rule.Timestamp = At(1714557600, 123456789);
  // Neither 0xff nor 0xfe can occur in UTF-8, and each is replaced on its own, so the expected
  // text holds two U+FFFD characters in a row.
  rule.UserAgent = "bad\xff\xfe byte";

  Event empty;  // only the always-written keys
  empty.Timestamp = At(0, 1000);

  struct Case {
    const Event* e;
    const char* want;
  };
  const Case cases[] = {
      {&bot,
       R"({"action":"block","score":100,"categories":["Bot"],"analyze_method":"bot","timestamp":"2024-05-01T10:00:00Z",)"
       R"("method":"GET","uri":"/login?next=/a\u0026b=\u003cc\u003e","host":"shop.example","remote_addr":"203.0.113.9",)"
       R"("user_agent":"curl/8.0","request_id":"req-1","match_detail":"ua:curl/8.0","match_source":"header:User-Agent",)"
       R"("body_injection_fields":"","header_injection_fields":""})"},
      {&semantic,
       R"({"action":"block","score":180,"categories":["SQLi"],"analyze_method":"semantic",)"
       R"("timestamp":"2024-05-01T10:00:00.5Z","match_detail":"sql:union","match_source":"body","cwe":"CWE-89",)"
       R"("mitre_techniques":["T1190"],"body_injection_fields":"q=\u003cscript\u003e\u2028\u0026x",)"
       R"("header_injection_fields":"Cookie: s=\"1\"\\"})"},
      {&rule,
       R"({"action":"log","score":-3,"rule_ids":[942100,941110],"categories":["SQLi","XSS"],)"
       R"("timestamp":"2024-05-01T10:00:00.123456789Z","user_agent":"bad)"
       "\xef\xbf\xbd\xef\xbf\xbd"
       R"( byte","match_source":"","body_injection_fields":"","header_injection_fields":""})"},
      {&empty,
       R"({"action":"","score":0,"timestamp":"1970-01-01T00:00:00.000001Z","match_source":"",)"
       R"("body_injection_fields":"","header_injection_fields":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeEventJSON(*c.e), c.want);
}

// A small HTTP/1.1 receiver on 127.0.0.1: answers every request with the
// status that `respond` picks (after an optional delay), keeps connections
// open for reuse, and records what it received.
class Receiver {
 public:
  struct Request {
    std::string head;
    std::string body;
  };
  using Respond = std::function<std::string(const Request&)>;  // the whole status line + headers

  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. The thread starts last, when the socket is listening and port_ is set; a client can
  // connect as soon as the constructor returns.
  explicit Receiver(Respond respond, milliseconds delay = milliseconds(0))
      : respond_(std::move(respond)), delay_(delay) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: the flag ends every waiting loop, the acceptor is joined before conns_ is
  // walked because it alone adds to that vector, and the listening socket is closed once no thread
  // polls it.
  ~Receiver() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }

  std::string URL(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Connections() const { return accepted_.load(); }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Polls in slices of 50 ms so that a thread with nothing to read still notices the stop flag. An
  // interrupted poll is retried; false means stop or a poll error, and callers then give up.
  static bool WaitReadable(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      int n = poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void AcceptLoop() {
    while (WaitReadable(fd_, stop_)) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_.fetch_add(1);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Serves requests on one connection until the peer closes it, an error occurs or the receiver
  // stops. Bytes read past the end of a request stay in buf and begin the next one.
  void Serve(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(c, stop_)) return Close(c);
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) return Close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      Request r;
      // Keeps the line break of the last header, so a test can search for a header with "\r\n" on
      // both sides wherever it stands.
      r.head = buf.substr(0, headEnd + 2);
      size_t need = 0;
      size_t cl = r.head.find("Content-Length: ");
      // The 16 is the length of "Content-Length: ". The search is case-sensitive, and a request
      // without this header counts as having an empty body.
      if (cl != std::string::npos) need = std::stoul(r.head.substr(cl + 16));
      buf.erase(0, headEnd + 4);
      while (buf.size() < need) {
        if (!WaitReadable(c, stop_)) return Close(c);
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) return Close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      r.body = buf.substr(0, need);
      buf.erase(0, need);
      {
        // Recorded before the delay and the answer: a client that has its response can rely on the
        // request being in the list.
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      // Sleeps in steps of 10 ms so that the destructor does not have to sit out a long delay.
      auto until = std::chrono::steady_clock::now() + delay_;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
      // The function's text ends after its last header, and the blank line is added here. The
      // length 9 is that of "not read\n"; a wrong value would upset the next response on a reused
      // connection.
      std::string resp = respond_(r) + "Content-Length: 9\r\n\r\nnot read\n";
      if (write(c, resp.data(), resp.size()) < 0) return Close(c);
    }
  }
  static void Close(int c) { close(c); }

  Respond respond_;
  milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, joined after it
  std::mutex mu_;
  std::vector<Request> requests_;
};

// Leaves the header block open so that further headers can be appended, as in Status(307) +
// "Location: /ok\r\n".
std::string Status(int code) { return "HTTP/1.1 " + std::to_string(code) + " X\r\n"; }

// Every call gives the same content, so a test can encode a second copy and compare it with the
// body received. The cookie text contains "secret", which a later test looks for in an error
// message.
Event SampleEvent() {
  Event e;
  e.Action = "block";
  e.Score = 180;
  e.Categories = {"SQLi"};
  e.AnalyzeMethod = "semantic";
  e.Timestamp = At(1714557600, 0);
  e.MatchDetail = "sql:union";
  e.BodyInjectionFields = "password=hunter2";
  e.HeaderInjectionFields = "Cookie: session=secret-cookie";
  return e;
}

// The sink is a plain function and cannot capture a local, so the lines collect in a global that
// the test clears first.
std::vector<std::string> gLog;
void CaptureLog(std::string_view line) { gLog.emplace_back(line); }

TEST(WebhookSenderTest, PostsTheEventAsJSON) {
  Receiver rx([](const Receiver::Request&) { return Status(204); });
  gLog.clear();
  base::SetLogSinkForTest(CaptureLog);
  auto sender = NewWebhookSender(rx.URL("/hook?token=abc"));
  base::Error err = sender->Send(SampleEvent());
  // The sink is taken out before the assertions, because a failing ASSERT leaves the test at once
  // and would keep it installed for later tests.
  base::SetLogSinkForTest(nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // includes the query string.
  EXPECT_EQ(reqs[0].head.rfind("POST /hook?token=abc HTTP/1.1\r\n", 0), 0u) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reqs[0].head;
  EXPECT_EQ(reqs[0].head.find("Expect:"), std::string::npos) << reqs[0].head;
  EXPECT_EQ(reqs[0].body, EncodeEventJSON(SampleEvent()));
  EXPECT_TRUE(gLog.empty());  // nothing about the event is logged
}

// The Receiver answers by path. The spaces in each pattern delimit the path within the request
// line, so " /moved " does not match "/moved-to-fail".
TEST(WebhookSenderTest, StatusesAndRedirects) {
  Receiver rx([](const Receiver::Request& r) {
    if (r.head.find(" /ok ") != std::string::npos) return Status(200);
    if (r.head.find(" /created ") != std::string::npos) return Status(201);
    if (r.head.find(" /fail ") != std::string::npos) return Status(500);
    if (r.head.find(" /missing ") != std::string::npos) return Status(404);
    if (r.head.find(" /moved ") != std::string::npos) return Status(307) + "Location: /ok\r\n";
    // The sender must report the status at the end of the redirect, here the 500 of /fail, and not
    // the 302.
    if (r.head.find(" /moved-to-fail ") != std::string::npos) return Status(302) + "Location: /fail\r\n";
    if (r.head.find(" /loop ") != std::string::npos) return Status(302) + "Location: /loop\r\n";
    return Status(400);
  });
  struct Case {
    const char* path;
    const char* wantError;  // "" for success
  };
  const Case cases[] = {
      {"/ok", ""},
      {"/created", ""},
      {"/fail", "siem webhook returned status 500"},
      {"/missing", "siem webhook returned status 404"},
      {"/moved", ""},
      {"/moved-to-fail", "siem webhook returned status 500"},
  };
  for (const auto& c : cases) {
    base::Error err = NewWebhookSender(rx.URL(c.path))->Send(SampleEvent());
    EXPECT_EQ(err.message(), c.wantError) << c.path;
  }
  // Kept out of the table because the error text comes from the HTTP library; only the failure and
  // the number of requests are checked.
  base::Error loop = NewWebhookSender(rx.URL("/loop"))->Send(SampleEvent());
  EXPECT_FALSE(loop.ok());
  size_t loops = 0;
  for (const auto& r : rx.Requests()) loops += r.head.find(" /loop ") != std::string::npos;
  EXPECT_EQ(loops, 11u);  // the first request and ten redirects
}

// The receiver waits 3000 ms and the sender gives up after 200. The limit of 2000 ms lies between
// them, so it leaves room for a slow machine yet fails if the sender waits for the answer.
TEST(WebhookSenderTest, SlowReceiverHitsTheTimeout) {
  Receiver rx([](const Receiver::Request&) { return Status(200); }, milliseconds(3000));
  auto sender = NewWebhookSender(rx.URL(), milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  base::Error err = sender->Send(SampleEvent());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("siem webhook post: "), std::string::npos) << err.message();
  EXPECT_LT(took, milliseconds(2000));
}

TEST(WebhookSenderTest, RefusedConnectionAndBadAddresses) {
  int port;
  {
    // Opened only to obtain a port number. It is destroyed at the end of the block, so nothing
    // listens there when the sender connects.
    Receiver gone([](const Receiver::Request&) { return Status(200); });
    port = std::stoi(gone.URL("").substr(std::string("http://127.0.0.1:").size()));
  }
  base::Error err = NewWebhookSender("http://127.0.0.1:" + std::to_string(port) + "/hook")->Send(SampleEvent());
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message().find("secret"), std::string::npos);

  // An empty or malformed address and schemes other than http and https must fail in Send, since
  // building the sender returns no error.
  for (const char* url : {"", "not a url", "file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    base::Error e = NewWebhookSender(url)->Send(SampleEvent());
    EXPECT_FALSE(e.ok()) << url;
  }
}

// Eight threads send 20 events each through one sender, which makes the 160 requests expected
// below. At most eight are in flight at once, so the limit of 16 connections leaves slack but
// would catch one connection per event.
TEST(WebhookSenderTest, ConcurrentSendsReuseHandles) {
  Receiver rx([](const Receiver::Request&) { return Status(202); });
  auto sender = NewWebhookSender(rx.URL());
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (!sender->Send(SampleEvent()).ok()) failures.fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rx.Requests().size(), 160u);
  EXPECT_LE(rx.Connections(), 16);  // kept-alive connections of pooled handles, not one per event
}

}  // namespace
}  // namespace quarn::siem
