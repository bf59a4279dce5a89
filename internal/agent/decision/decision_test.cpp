/*
 * Checks the helpers that build decision records and the bounded queue that carries them. The
 * helpers are compared with fixed inputs and expected labels. The queue is tried when full, under
 * eight producers at once and with a consumer asleep; numbered records make loss, duplicates and
 * wrong order visible. In each queue test a single thread calls Pop, as the queue requires.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "internal/agent/decision/queue.h"
#include "internal/agent/decision/record.h"

namespace quarn::agent::decision {
namespace {

TEST(NormalizeContentType, Classes) {
  struct Case {
    std::string in, want;
  };
  // The prefix has 12 characters, so the whole is 100 long and an unknown type must come back cut
  // to 64.
  const std::string custom = "application/" + std::string(88, 'x');
  const Case cases[] = {
      {"", ""},
      {"  ; charset=utf-8", ""},
      {"application/x-www-form-urlencoded", "form"},
      {"Application/JSON; charset=utf-8", "json"},
      {" application/json ", "json"},
      {"application/xml", "xml"},
      {"text/xml", "xml"},
      {"application/soap+xml; action=x", "xml"},
      {"text/plain", "text"},
      {"application/graphql", "graphql"},
      {"application/graphql+json", "graphql"},
      {"application/grpc", "grpc"},
      {"application/grpc+proto", "grpc"},
      {"multipart/form-data; boundary=x", "multipart"},
      {"application/octet-stream", "binary"},
      {"text/html", "text/html"},
      {custom, custom.substr(0, 64)},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeContentType(c.in), c.want) << c.in;
}

TEST(HeaderValue, FirstValueOfAnyCase) {
  // The stored name is in lower case and the lookup is not, so the match must ignore case. A
  // header that is present but has no values reads as empty, like a missing one.
  domain::HeaderMap h{{"content-type", {"a/b", "c/d"}}, {"X-Empty", {}}};
  EXPECT_EQ(headerValue(h, "Content-Type"), "a/b");
  EXPECT_EQ(headerValue(h, "x-empty"), "");
  EXPECT_EQ(headerValue(h, ""), "");
  EXPECT_EQ(headerValue({}, "Content-Type"), "");
}

TEST(GateRecords, Fields) {
  domain::IncomingRequest r;
  // Method and URI stay unset at first, so the first record shows the defaults GET and "/".
  r.Host = "shop.example";
  r.RemoteAddr = "203.0.113.7";
  r.Headers = {{"User-Agent", {"curl/8"}}, {"Content-Type", {"application/json"}}};
  decisionRecord ip = ipReputationBlockRecord("shop", r, 2);
  EXPECT_EQ(ip.AppID, "shop");
  EXPECT_EQ(ip.Method, "GET");
  EXPECT_EQ(ip.URI, "/");
  EXPECT_EQ(ip.RemoteIP, "203.0.113.7");
  EXPECT_EQ(ip.UserAgent, "curl/8");
  // The request does have a Content-Type header, but gate records leave that field empty.
  EXPECT_EQ(ip.ContentType, "");
  EXPECT_EQ(ip.Action, "block");
  EXPECT_EQ(ip.Categories, std::vector<std::string>{"IPReputation"});
  EXPECT_EQ(ip.MatchDetail, "iprep_level2");
  EXPECT_EQ(ip.AnalyzeMethod, "challenge_gate");
  EXPECT_EQ(ip.LatencyUs, 0);
  EXPECT_NE(ip.Time.time_since_epoch().count(), 0);

  r.Method = "POST";
  r.URI = "/login";
  decisionRecord ch = challengeRecord("shop", r, false);
  EXPECT_EQ(ch.Method, "POST");
  EXPECT_EQ(ch.URI, "/login");
  EXPECT_EQ(ch.Action, "challenge");
  EXPECT_EQ(ch.Categories, std::vector<std::string>{"BotChallenge"});
  EXPECT_EQ(ch.MatchDetail, "bot_challenge");
  decisionRecord forced = challengeRecord("shop", r, true);
  EXPECT_EQ(forced.Categories, (std::vector<std::string>{"BotChallenge", "IPReputation"}));
  EXPECT_EQ(forced.MatchDetail, "iprep_challenge");
  EXPECT_EQ(ipReputationBlockRecord("shop", r, 1).MatchDetail, "iprep_level1");
}

TEST(LatencyMicros, RoundsDown) {
  EXPECT_EQ(latencyMicros(std::chrono::nanoseconds(1999)), 1);
  EXPECT_EQ(latencyMicros(std::chrono::nanoseconds(999)), 0);
}

// Score and URI both carry the number, so a popped record tells which push it came from.
decisionRecord numbered(int i) {
  decisionRecord r;
  r.Score = i;
  r.URI = "/" + std::to_string(i);
  return r;
}

TEST(Queue, FullQueueDropsWithoutWaiting) {
  Queue q;
  int accepted = 0;
  // Push's bool adds 0 or 1. Of 1,100 pushes 1,024 fit, and the other 76 are counted as dropped.
  for (int i = 0; i < 1100; ++i) accepted += q.Push(numbered(i));
  EXPECT_EQ(accepted, 1024);
  EXPECT_EQ(q.Size(), 1024u);
  EXPECT_EQ(q.Dropped(), 76u);
  // The oldest records stay, in order.
  for (int i = 0; i < 1024; ++i) {
    // A wait of zero returns at once, so an unexpectedly empty queue fails the test instead of
    // stalling it.
    auto r = q.Pop(std::chrono::nanoseconds(0));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Score, i);
  }
  EXPECT_FALSE(q.Pop(std::chrono::milliseconds(1)));
  // Room again after draining.
  EXPECT_TRUE(q.Push(numbered(7)));
  EXPECT_EQ(q.Pop(std::chrono::seconds(1))->URI, "/7");
}

TEST(Queue, ManyProducersOneConsumerLoseNothingAccepted) {
  Queue q;
  constexpr int kThreads = 8, kEach = 5000;
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::set<int> seen;
  std::thread consumer([&] {
    while (true) {
      auto r = q.Pop(std::chrono::milliseconds(20));
      if (r) {
        // The numbers t * 5000 + i are distinct across the threads, so a second insert of the same
        // one means a record was delivered twice.
        if (!seen.insert(static_cast<int>(r->Score)).second) ADD_FAILURE() << "duplicate " << r->Score;
      } else if (done) {
        return;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) accepted += q.Push(numbered(t * kEach + i));
    });
  }
  for (auto& p : producers) p.join();
  // Set after the joins: any earlier, and the consumer could leave at a quiet moment while
  // producers were still pushing.
  done = true;
  consumer.join();
  // seen has no lock; it may be read here because the consumer has been joined.
  EXPECT_EQ(static_cast<int>(seen.size()), accepted.load());
  // The 40,000 pushes must each be either accepted or counted as dropped.
  EXPECT_EQ(accepted + static_cast<int>(q.Dropped()), kThreads * kEach);
}


// A consumer asleep in Pop is woken by the push that ends its wait: a lost
// wake-up would hold each record until the wait's end (here 20 s).
TEST(Queue, ASleepingConsumerIsWokenByEveryPush) {
  Queue q;
  constexpr int kRounds = 200;
  std::thread producer([&] {
    // The gaps run through 0, 700, 1400, 2100 and 2800 microseconds against a linger of one
    // millisecond. Waiting for an empty queue keeps one record in flight, so no later push can
    // hide a missed wake-up.
    for (int i = 0; i < kRounds; ++i) {
      // Gaps on both sides of the consumer's linger, so some pushes meet it
      // lingering and some asleep.
      std::this_thread::sleep_for(std::chrono::microseconds((i % 5) * 700));
      while (q.Size() > 0) std::this_thread::yield();
      q.Push(numbered(i));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto r = q.Pop(std::chrono::seconds(20));
    ASSERT_TRUE(r) << "round " << i;
    EXPECT_EQ(r->Score, i);
  }
  producer.join();
  // The gaps add up to about 0.3 s, so a single lost wake-up, at 20 s, is enough to break the
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace quarn::agent::decision
