// The event stream: channel choice, origins, the frame numbering as tables
// of ticks over scripted sources, and real streams over loopback: the
// burst and ticks a client reads, independent counters, the headers of GET
// and OPTIONS, a client that never reads, and the end of every stream when
// the server shuts down.
#include "internal/ebpf/api/sse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "internal/ebpf/api/answer.h"
#include "internal/ebpf/api/test_support.h"

namespace quarn::ebpf::api {
namespace {

using base::Json;
using testing::StreamClient;
using namespace std::chrono_literals;

// Scripted sources: which managers are present, which reads fail or come
// back empty, and values that cannot be encoded.
struct Script : SSESources {
  bool dataplane = true, trace = true;
  bool metricsFail = false, noEvents = false, listingsFail = false, noTrace = false, noLog = false;
  bool badStatus = false;   // status has no JSON form (invalid UTF-8)
  std::string big;          // padding of every status frame
  std::atomic<int> statusReads{0};

  bool hasDataplane() const override { return dataplane; }
  bool hasTrace() const override { return trace; }
  Json status() override {
    ++statusReads;
    if (badStatus) return Json{{"x", std::string("\xff")}};
    return big.empty() ? Json::object() : Json{{"pad", big}};
  }
  std::optional<Json> metrics() override { return metricsFail ? std::nullopt : std::optional<Json>(Json{{"pps", 1}}); }
  std::optional<Json> events() override { return noEvents ? std::nullopt : std::optional<Json>(Json{{"count", 1}}); }
  std::optional<Json> connections() override {
    return listingsFail ? std::nullopt : std::optional<Json>(Json{{"count", 0}});
  }
  std::optional<Json> bandwidth() override { return listingsFail ? std::nullopt : std::optional<Json>(Json{{"count", 0}}); }
  std::optional<Json> traceEvents() override { return noTrace ? std::nullopt : std::optional<Json>(Json::array({1})); }
  Json stats() override { return Json{{"total_events", 0}}; }
  std::optional<Json> enforcement() override { return noLog ? std::nullopt : std::optional<Json>(Json::array({2})); }
};

// "name:id" for each frame and "hb:n" for each heartbeat of a text.
std::vector<std::string> Shape(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex frame(R"(^event: ([a-z]+)\nid: (\d+)\ndata: [^\n]*\n\n)");
  static const std::regex hb(R"(^: hb (\d+)\n\n)");
  std::string rest = text;
  std::smatch m;
  while (!rest.empty()) {
    if (std::regex_search(rest, m, frame)) {
      out.push_back(m[1].str() + ":" + m[2].str());
    } else if (std::regex_search(rest, m, hb)) {
      out.push_back("hb:" + m[1].str());
    } else {
      out.push_back("junk:" + rest);
      break;
    }
    rest = m.suffix();
  }
  return out;
}

TEST(SSE, ParseChannels) {
  const uint32_t all = kDataplaneChannels | kTraceChannels | kStatus;
  struct Case {
    std::optional<std::string> value;
    bool dp, tr;
    uint32_t want;
  };
  const Case cases[] = {
      {std::nullopt, false, false, kStatus},
      {std::nullopt, true, false, kStatus | kDataplaneChannels},
      {std::nullopt, false, true, kStatus | kTraceChannels},
      {std::nullopt, true, true, all},
      {"", true, true, all},
      {"bogus, ,nope", true, true, all},
      {"TRACE,bogus", false, false, kTrace},
      {" Status , metrics,metrics", true, true, kStatus | kMetrics},
      {"enforcement,stats,bandwidth,connections", true, true, kEnforcement | kStats | kBandwidth | kConnections},
  };
  for (const auto& c : cases) EXPECT_EQ(parseChannels(c.value, c.dp, c.tr), c.want) << c.value.value_or("<none>");
}

TEST(SSE, AllowedOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost", true},        {"https://LOCALHOST:8443", true}, {"http://127.0.0.1:3000", true},
      {"http://127.9.8.7", true},        {"http://[::1]:8080", true},      {"app://localhost", true},
      {"https://example.com", false},    {"http://localhost.evil.com", false}, {"http://128.0.0.1", false},
      {"null", false},                   {"", false},                      {"http://user@localhost", false},
      {"http://evil.com/?localhost", false}, {"http://[::2]", false},      {"http://0.0.0.0", false},
  };
  for (auto [origin, ok] : cases) {
    auto got = allowedOrigin(origin);
    EXPECT_EQ(got.has_value(), ok) << origin;
    if (ok && got) {
      EXPECT_EQ(*got, origin);
    }
  }
}

TEST(SSE, FrameNumbering) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    uint32_t channels;
    int ticks;
    std::vector<std::string> want;  // burst, then each tick
  };
  const Case cases[] = {
      {"status only", [](Script&) {}, kStatus, 5,
       {"status:1", "hb:2", "hb:3", "hb:4", "status:6", "hb:6", "hb:7"}},
      {"neither manager", [](Script& s) { s.dataplane = s.trace = false; }, parseChannels(std::nullopt, false, false), 4,
       {"status:1", "hb:2", "hb:3", "hb:4", "status:6", "hb:6"}},
      {"trace channel without a tracer", [](Script& s) { s.trace = false; }, kTrace, 3, {"hb:1", "hb:2", "hb:3"}},
      {"everything", [](Script&) {}, kDataplaneChannels | kTraceChannels | kStatus, 2,
       {"status:1", "metrics:2", "events:3", "connections:4", "bandwidth:5", "trace:6", "stats:7", "enforcement:8",
        // tick 1: 9, then four frames; 13 is not a multiple of 3 or 5.
        "metrics:10", "events:11", "trace:12", "enforcement:13", "hb:13",
        // tick 2: 14, four frames to 18: a multiple of 3 (three more, to 21)
        // but, checked before them, not of 5.
        "metrics:15", "events:16", "trace:17", "enforcement:18", "connections:19", "bandwidth:20", "stats:21",
        "hb:21"}},
      {"failed reads and empty lists take no number",
       [](Script& s) { s.metricsFail = s.noEvents = s.listingsFail = s.noTrace = s.noLog = true; },
       kDataplaneChannels | kTraceChannels | kStatus, 5,
       // Tick 1 makes 3: stats takes 4. Tick 2 makes 5: status takes 6. Tick
       // 5 makes 9: stats takes 10, which then calls for status too.
       {"status:1", "stats:2", "stats:4", "hb:4", "status:6", "hb:6", "hb:7", "hb:8", "stats:10", "status:11",
        "hb:11"}},
      {"a value that does not encode uses its number", [](Script& s) { s.badStatus = true; }, kStatus | kStats, 5,
       // Status never shows, but takes 1, 6 and 11.
       {"stats:2", "stats:4", "hb:4", "hb:6", "hb:7", "hb:8", "stats:10", "hb:11"}},
  };
  for (const auto& c : cases) {
    Script s;
    c.setup(s);
    SSEFrames f(c.channels, s);
    std::vector<std::string> got = Shape(f.Burst());
    for (int i = 0; i < c.ticks; ++i)
      for (auto& x : Shape(f.Tick())) got.push_back(std::move(x));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- over loopback ----

class SSEStreams : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<SSESources> src, std::chrono::milliseconds interval = 40ms,
             int maxStreams = kDefaultMaxStreams) {
    sse_ = std::make_shared<SSEHandler>(std::move(src), SSEOptions{interval, maxStreams});
    agent::api::Routers r;
    r.sse = sse_;
    server_ = std::make_unique<testing::APIServer>(std::move(r));
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown().ok());
    }
    if (sse_) sse_->Stop();  // the stream tasks let go of the sources
    server_.reset();
  }
  std::unique_ptr<Manager> dp_;
  std::unique_ptr<trace::TraceManager> tm_;
  std::shared_ptr<SSEHandler> sse_;
  std::unique_ptr<testing::APIServer> server_;
};

std::vector<std::string> ShapeAll(const std::vector<std::string>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks)
    for (auto& x : Shape(b)) out.push_back(std::move(x));
  return out;
}

TEST_F(SSEStreams, StatusOnlyStreamAndTheEndOnShutdown) {
  Start(managerSources(nullptr, nullptr));
  StreamClient a(server_->port(), "/api/ebpf/stream", "Origin: https://example.com\r\n");
  std::string head = a.head();
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  for (const char* f : {"Content-Type: text/event-stream", "Cache-Control: no-cache, no-store, must-revalidate",
                        "Connection: keep-alive", "X-Accel-Buffering: no", "Transfer-Encoding: chunked",
                        "Access-Control-Allow-Methods: GET, OPTIONS",
                        "Access-Control-Allow-Headers: Cache-Control, Last-Event-ID", "Vary: Origin"})
    EXPECT_NE(head.find(f), std::string::npos) << f << "\n" << head;
  EXPECT_EQ(head.find("Access-Control-Allow-Origin"), std::string::npos) << head;

  auto blocks = a.blocks(6);
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[0], "event: status\nid: 1\ndata: {}\n\n");
  EXPECT_EQ(ShapeAll(blocks), (std::vector<std::string>{"status:1", "hb:2", "hb:3", "hb:4", "status:6", "hb:6"}));

  // A second client counts on its own.
  StreamClient b(server_->port(), "/api/ebpf/stream?channels=status", "Origin: http://127.0.0.1:5173\r\n");
  std::string headB = b.head();
  EXPECT_NE(headB.find("Access-Control-Allow-Origin: http://127.0.0.1:5173"), std::string::npos) << headB;
  EXPECT_EQ(ShapeAll(b.blocks(2)), (std::vector<std::string>{"status:1", "hb:2"}));
  EXPECT_EQ(sse_->ActiveStreams(), 2);

  // Shutdown does not wait for the streams: it ends them.
  EXPECT_TRUE(server_->Shutdown().ok());
  EXPECT_TRUE(a.endedAndClosed());
  EXPECT_TRUE(b.endedAndClosed());
  for (int i = 0; i < 500 && sse_->ActiveStreams() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sse_->ActiveStreams(), 0);
}

TEST_F(SSEStreams, MethodsChannelsAndManagers) {
  // Managers that never started: their reads fail, the status shows both.
  // They are the fixture's, so they outlive the streams that TearDown ends.
  dp_ = std::make_unique<Manager>(nullptr, ManagerConfig{});
  tm_ = std::make_unique<trace::TraceManager>(trace::TraceManagerConfig{}, [](std::string_view) {});
  Start(managerSources(dp_.get(), tm_.get()));

  auto opt = testing::Curl("OPTIONS", server_->url("/api/ebpf/stream"), "", {"Origin: http://localhost:3000"});
  EXPECT_EQ(opt.status, 204);
  EXPECT_EQ(opt.body, "");
  EXPECT_EQ(opt.field("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(opt.field("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(opt.field("Access-Control-Allow-Headers"), "Cache-Control, Last-Event-ID");
  auto post = testing::Curl("POST", server_->url("/api/ebpf/stream"), "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  // Other paths are not the stream's.
  EXPECT_EQ(testing::Curl("GET", server_->url("/api/ebpf/stream/")).status, 404);

  StreamClient all(server_->port(), "/api/ebpf/stream");
  ASSERT_FALSE(all.head().empty());
  auto burst = all.blocks(2);
  ASSERT_EQ(ShapeAll(burst), (std::vector<std::string>{"status:1", "stats:2"}));
  auto status = base::ParseJSON(burst[0].substr(burst[0].find("data: ") + 6));
  ASSERT_TRUE(status.ok()) << burst[0];
  EXPECT_EQ((*status)["ebpf"]["running"], false);
  EXPECT_EQ((*status)["trace"]["running"], false);

  StreamClient traceOnly(server_->port(), "/api/ebpf/stream?channels=TRACE,bogus");
  ASSERT_FALSE(traceOnly.head().empty());
  EXPECT_EQ(ShapeAll(traceOnly.blocks(2)), (std::vector<std::string>{"hb:1", "hb:2"}));
}

TEST_F(SSEStreams, AClientThatNeverReadsHoldsOneWrite) {
  auto s = std::make_shared<Script>();
  s->dataplane = s->trace = false;
  s->big.assign(1 << 20, 'x');  // every status frame: 1 MiB
  Start(s, 5ms);
  StreamClient stuck(server_->port(), "/api/ebpf/stream", "");
  // Never read: the socket buffers fill, the pending write stays pending,
  // and ticks merge instead of queueing frames.
  std::this_thread::sleep_for(1500ms);
  int reads = s->statusReads.load();
  EXPECT_LT(reads, 30) << "ticks were not merged";
  EXPECT_EQ(sse_->ActiveStreams(), 1);
  // Shutdown cuts the stream after its grace.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Shutdown().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  for (int i = 0; i < 500 && sse_->ActiveStreams() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sse_->ActiveStreams(), 0);
}

int ThreadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

TEST_F(SSEStreams, CapAnswers503AndOneWriterServesTheRest) {
  auto s = std::make_shared<Script>();
  s->dataplane = s->trace = false;
  Start(s, 20ms, 3);
  const int threadsBefore = ThreadCount();
  std::vector<std::unique_ptr<StreamClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<StreamClient>(server_->port(), "/api/ebpf/stream?channels=status"));
    EXPECT_EQ(open.back()->head().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(ShapeAll(open.back()->blocks(2)), (std::vector<std::string>{"status:1", "hb:2"}));
  }
  EXPECT_EQ(sse_->ActiveStreams(), 3);
  EXPECT_LE(ThreadCount() - threadsBefore, 1) << "a thread per stream";

  auto over = testing::Curl("GET", server_->url("/api/ebpf/stream?channels=status"));
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, R"({"error":")" + std::string(kTooManyStreamsError) + R"("})");
  EXPECT_EQ(over.field("Content-Type"), "application/json");
  EXPECT_EQ(sse_->ActiveStreams(), 3);

  // The streams under the cap keep flowing, each on its own count.
  for (auto& c : open) EXPECT_EQ(ShapeAll(c->blocks(3)), (std::vector<std::string>{"hb:3", "hb:4", "status:6"}));

  // A client that leaves frees its place.
  open.pop_back();
  for (int i = 0; i < 500 && sse_->ActiveStreams() > 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sse_->ActiveStreams(), 2);
  StreamClient again(server_->port(), "/api/ebpf/stream?channels=status");
  EXPECT_EQ(again.head().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(ShapeAll(again.blocks(1)), (std::vector<std::string>{"status:1"}));
}

// The long lists' frame texts, written straight from the records, are the
// JSON values' text; and the default texts of other sources are too.
TEST(SSESourcesText, ListTextsAreTheJSONValuesText) {
  trace::TraceManager tm(trace::TraceManagerConfig{}, [](std::string_view) {});
  for (int i = 0; i < 40; ++i) {
    trace::RawTraceEvent r{};
    r.TimestampNs = 1000 + i;
    r.EventType = 1 + i % 27;
    r.PID = 1000 + i;
    r.Severity = i % 5;
    r.Action = i % 2;  // kernel-enforced samples go to the log too
    r.PolicyID = 7;
    r.RetVal = -i;
    std::snprintf(r.Comm, sizeof r.Comm, "p\"%d\xff", i);
    std::snprintf(r.Filename, sizeof r.Filename, "/tmp/\t%d", i);
    tm.processSample({reinterpret_cast<const uint8_t*>(&r), sizeof r});
  }
  auto src = managerSources(nullptr, &tm);
  // Appended after what out holds, as a frame's data.
  auto text = [](SSESources& s, SSESources::Text (SSESources::*append)(std::string&)) {
    std::string out = "data: ";
    auto r = (s.*append)(out);
    if (r == SSESources::Text::kNone) {
      EXPECT_EQ(out, "data: ");
    }
    return std::make_pair(r, out);
  };
  using T = SSESources::Text;
  auto events = src->traceEvents();
  ASSERT_TRUE(events);
  EXPECT_EQ(text(*src, &SSESources::appendTraceEvents), std::make_pair(T::kWritten, "data: " + events->dump()));
  auto log = src->enforcement();
  ASSERT_TRUE(log);
  ASSERT_GT(log->size(), 0u);
  EXPECT_EQ(text(*src, &SSESources::appendEnforcement), std::make_pair(T::kWritten, "data: " + log->dump()));

  std::vector<Event> packets(3);
  packets[1].src_ip = "192.0.2.1";
  packets[2].tcp_flags = "SYN";
  for (const char* key : {"events", "entries", "connections", "a"}) {
    std::string out = "x";
    EXPECT_TRUE(appendCountedListText(out, key, packets));
    EXPECT_EQ(out, "x" + countedList(key, packets).dump());
  }
  std::string empty;
  EXPECT_TRUE(appendListText(empty, std::vector<Event>{}));
  EXPECT_EQ(empty, "[]");
  std::vector<Event> bad(2);
  bad[1].proto = "\xff";  // no JSON form: nothing appended
  std::string kept = "k";
  EXPECT_FALSE(appendListText(kept, bad));
  EXPECT_FALSE(appendCountedListText(kept, "events", bad));
  EXPECT_EQ(kept, "k");

  Script script;
  EXPECT_EQ(text(script, &SSESources::appendTraceEvents), std::make_pair(T::kWritten, std::string("data: [1]")));
  EXPECT_EQ(text(script, &SSESources::appendEnforcement), std::make_pair(T::kWritten, std::string("data: [2]")));
  script.noTrace = true;
  EXPECT_EQ(text(script, &SSESources::appendTraceEvents).first, T::kNone);
}

}  // namespace
}  // namespace quarn::ebpf::api
