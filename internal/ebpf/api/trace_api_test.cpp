// The trace routes: matching and texts in process, over loopback with a
// tracer that was never started (events fed through its sample path,
// policies through its engine), and the configuration and status of a
// started tracer (root).
#include "internal/ebpf/api/trace_api.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/ebpf/api/test_support.h"
#include "internal/ebpf/nettest/nettest.h"

namespace quarn::ebpf::api {
namespace {

using testing::Curl;
using testing::Route;
using trace::TraceManager;

// Builds the bytes of one raw event in the form processSample takes. comm serves as the label by
// which the tests recognise an event; timestamp and PID are the same in every sample.
std::vector<uint8_t> Sample(uint32_t type, uint32_t severity, const char* comm, uint32_t action = 0,
                            uint32_t policy = 0) {
  trace::RawTraceEvent r{};
  r.TimestampNs = 1000;
  r.EventType = type;
  r.PID = 4242;
  r.Severity = severity;
  // One byte less than the field is copied; r starts zeroed, so a long name still ends in a zero
  // byte.
  std::strncpy(r.Comm, comm, sizeof r.Comm - 1);
  r.Action = action;
  r.PolicyID = policy;
  std::vector<uint8_t> b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

// Event type ids, one for each category route: execve shows up under process, openat under file,
// connect under network and setuid under security.
constexpr uint32_t kExecve = 1, kOpenat = 3, kConnect = 4, kSetuid = 13;

// Runs the cases in process: Route hands the request to the handler and waits for the worker's
// answer, so no port is needed. The tracer is not started, which is why config answers 500 while
// the lists answer 200 with [].
TEST(TraceRoutes, MatchingAndHelpers) {
  TraceManager tm(trace::TraceManagerConfig{}, [](std::string_view) {});
  TraceAPIHandler h(&tm);
  struct Case {
    const char* method;
    const char* target;
    bool taken;
    int status;
    const char* body;  // null: not compared
    bool json;
  };
  // The json flag is false for the misses because Handle writes them without writeJSON. The x/../3
  // case shows that the path is cleaned before Handle sees it: as it stands, the rest x/../3 would
  // be a 400, but the answer names policy 3.
  const Case cases[] = {
      {"GET", "/api/ebpf/status", false, 0, nullptr, false},
      {"GET", "/api/ebpf/tracer", true, 404, R"({"error":"not found"})", false},
      {"GET", "/api/ebpf/trace", true, 404, R"({"error":"not found"})", false},
      {"GET", "/api/ebpf/traces", true, 404, R"({"error":"not found"})", false},
      {"GET", "/api/ebpf/trace/", true, 404, R"({"error":"not found"})", false},
      {"POST", "/api/ebpf/trace/status", true, 404, R"({"error":"not found"})", false},
      {"get", "/api/ebpf/trace/status", true, 404, R"({"error":"not found"})", false},
      {"GET", "/api/ebpf/trace/events/container", true, 404, R"({"error":"not found"})", false},
      {"GET", "/api/ebpf/trace/status", true, 200, nullptr, true},
      {"GET", "/api/ebpf/trace/config", true, 500, R"({"error":"trace config map not available"})", true},
      {"GET", "/api/ebpf/trace/events", true, 200, "[]", true},
      {"GET", "/api/ebpf/trace/events/security?min_severity=high", true, 200, "[]", true},
      {"GET", "/api/ebpf/trace/policies", true, 200, "[]", true},
      {"GET", "/api/ebpf/trace/enforcement-log", true, 200, "[]", true},
      {"DELETE", "/api/ebpf/trace/enforcement-log", true, 200, R"({"status":"cleared"})", true},
      {"GET", "/api/ebpf/trace/policies/", true, 400, R"({"error":"invalid policy id"})", true},
      {"GET", "/api/ebpf/trace/policies/0", true, 400, R"({"error":"invalid policy id"})", true},
      {"GET", "/api/ebpf/trace/policies/x", true, 400, R"({"error":"invalid policy id"})", true},
      {"GET", "/api/ebpf/trace/policies/3/extra", true, 400, R"({"error":"invalid policy id"})", true},
      {"GET", "/api/ebpf/trace/policies/+3", true, 400, R"({"error":"invalid policy id"})", true},
      {"GET", "/api/ebpf/trace/policies/%203", true, 400, R"({"error":"invalid policy id"})", true},
      {"GET", "/api/ebpf/trace/policies/3x", true, 400, R"({"error":"invalid policy id"})", true},
      {"GET", "/api/ebpf/trace/policies/4294967296", true, 400, R"({"error":"invalid policy id"})", true},
      {"GET", "/api/ebpf/trace/policies/3", true, 404, R"({"error":"policy 3 not found"})", true},
      {"GET", "/api/ebpf/trace/policies/x/../3", true, 404, R"({"error":"policy 3 not found"})", true},
  };
  for (const auto& c : cases) {
    auto r = Route(h, c.method, c.target);
    EXPECT_EQ(r.taken, c.taken) << c.method << " " << c.target;
    if (!c.taken) continue;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(r.contentType, c.json ? "application/json" : "") << c.target;
  }

  struct Q {
    const char* query;
    int limit;
    uint32_t severity;
  };
  // Values that cannot be used fall back without an error. With a repeated name the first value
  // counts: limit=7&limit=9 gives 7, and low before high gives 1.
  const Q queries[] = {
      {"", 200, 0},
      {"limit=0&min_severity=info", 200, 0},
      {"limit=-5&min_severity=HIGH", 200, 3},
      {"limit=abc&min_severity=Critical", 200, 4},
      {"limit=7&limit=9&min_severity=low&min_severity=high", 7, 1},
      {"limit=99999999999&min_severity=%20medium", 200, 0},
      {"min_severity=medium", 200, 2},
  };
  for (const auto& q : queries) {
    EXPECT_EQ(traceQueryInt(q.query), q.limit) << q.query;
    EXPECT_EQ(traceQuerySeverity(q.query), q.severity) << q.query;
  }
}

// Serves the trace routes over loopback from a tracer that is not started. The handler gets a bare
// pointer without an owner, so tm_ has to outlive the server, which TearDown destroys first.
class TraceAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::api::Routers r;
    r.trace = std::make_shared<TraceAPIHandler>(&tm_);
    server_ = std::make_unique<testing::APIServer>(std::move(r));
  }
  void TearDown() override { server_.reset(); }
  // Fetches a target, checks its status and parses the body. Failures are recorded without ending
  // the test, and an unparsable body comes back as a default Json.
  base::Json Get(const std::string& target, long want = 200) {
    auto r = Curl("GET", server_->url(target));
    EXPECT_EQ(r.status, want) << target;
    auto j = base::ParseJSON(r.body);
    EXPECT_TRUE(j.ok()) << target << ": " << r.body;
    return j.ok() ? *j : base::Json();
  }
  // Keeps the order of the list, so comparing the result also checks how the events are sorted.
  static std::vector<std::string> Comms(const base::Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["comm"].get<std::string>());
    return out;
  }

  TraceManager tm_{trace::TraceManagerConfig{}, [](std::string_view) {}};
  std::unique_ptr<testing::APIServer> server_;
};

TEST_F(TraceAPI, EventsPoliciesAndLog) {
  // Five events, oldest first, each with its own severity from 0 to 4, so the labels left in an
  // answer show which filter was applied.
  tm_.processSample(Sample(kExecve, 1, "p-low"));
  tm_.processSample(Sample(kOpenat, 3, "f-high"));
  tm_.processSample(Sample(kConnect, 2, "n-medium"));
  tm_.processSample(Sample(kSetuid, 4, "s-critical"));
  tm_.processSample(Sample(kExecve, 0, "p-info"));

  struct Case {
    const char* target;
    std::vector<std::string> comms;
  };
  // A limit keeps the newest events but lists them oldest first: limit=2 gives s-critical, p-info.
  // The filter comes before the limit: min_severity=high&limit=1 gives s-critical, whereas cutting
  // to one event first would leave p-info and then nothing.
  const Case cases[] = {
      {"/api/ebpf/trace/events", {"p-low", "f-high", "n-medium", "s-critical", "p-info"}},
      {"/api/ebpf/trace/events?limit=2", {"s-critical", "p-info"}},
      {"/api/ebpf/trace/events?limit=0", {"p-low", "f-high", "n-medium", "s-critical", "p-info"}},
      {"/api/ebpf/trace/events?min_severity=HIGH", {"f-high", "s-critical"}},
      {"/api/ebpf/trace/events?min_severity=high&limit=1", {"s-critical"}},
      {"/api/ebpf/trace/events?min_severity=info", {"p-low", "f-high", "n-medium", "s-critical", "p-info"}},
      {"/api/ebpf/trace/events/process", {"p-low", "p-info"}},
      {"/api/ebpf/trace/events/process?min_severity=low", {"p-low"}},
      {"/api/ebpf/trace/events/file", {"f-high"}},
      {"/api/ebpf/trace/events/network", {"n-medium"}},
      {"/api/ebpf/trace/events/security", {"s-critical"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Comms(Get(c.target)), c.comms) << c.target;

  auto types = Get("/api/ebpf/trace/types");
  ASSERT_EQ(types.size(), 27u);
  // Ids run from 1 without gaps, so index 10 below is type 11, which belongs to two categories
  // joined by a comma.
  for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(types[i]["id"], i + 1);
  EXPECT_EQ(types[0]["name"], "execve");
  EXPECT_EQ(types[10]["category"], "file,security");

  auto stats = Get("/api/ebpf/trace/stats");
  EXPECT_EQ(stats["total_events"], 5);
  auto status = Get("/api/ebpf/trace/status");
  EXPECT_EQ(status["running"], false);

  // Policies and the log.
  trace::EnforcementPolicy p;
  p.name = "watch setuid";
  p.enabled = true;
  p.event_types = {"setuid"};
  p.action = "alert";
  // Added after the first five samples, so the earlier setuid event is not in the log and the two
  // samples below give exactly two entries.
  auto added = tm_.policyEngine().AddPolicy(p);
  ASSERT_TRUE(added.ok()) << added.error().message();
  const uint32_t id = added->id;
  auto list = Get("/api/ebpf/trace/policies");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "watch setuid");
  auto one = Get("/api/ebpf/trace/policies/" + std::to_string(id));
  EXPECT_EQ(one["id"], id);
  // The id is well formed but the sole policy has another, so this is the 404 of an unknown
  // policy, not the 400 of a bad id.
  Get("/api/ebpf/trace/policies/" + std::to_string(id + 1), 404);

  tm_.processSample(Sample(kSetuid, 4, "first"));
  tm_.processSample(Sample(kSetuid, 4, "second"));
  auto log = Get("/api/ebpf/trace/enforcement-log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["event"]["comm"], "second");  // newest first
  EXPECT_EQ(Get("/api/ebpf/trace/enforcement-log?limit=1").size(), 1u);
  auto cleared = Curl("DELETE", server_->url("/api/ebpf/trace/enforcement-log"));
  EXPECT_EQ(cleared.body, R"({"status":"cleared"})");
  // Asks the engine itself as well as the route, so the clearing is known to have reached the log
  // and not only the answer.
  EXPECT_TRUE(tm_.policyEngine().GetEnforcementLog(0).empty());
  EXPECT_EQ(Get("/api/ebpf/trace/enforcement-log").dump(), "[]");

  // A miss carries no content type.
  auto miss = Curl("POST", server_->url("/api/ebpf/trace/status"), "{}");
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, R"({"error":"not found"})");
  EXPECT_FALSE(miss.has("Content-Type")) << miss.head;
}

TEST(TraceAPIKernel, StartedTracerConfigAndStatus) {
  std::string why = nettest::SkipReason();
#ifndef QUARN_TRACER_OBJECTS
  if (why.empty()) why = "tracer objects not built";
#endif
  // GTEST_SKIP returns at once, so the kernel setup and the tracer start below are not reached
  // when there is a reason.
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(nettest::PrepareKernel(/*tracefs=*/true).ok());
  TraceManager tm(trace::TraceManagerConfig{std::string(QUARN_BPF_OBJECT_DIR) + "/tracer.o"},
                  [](std::string_view) {});
  ASSERT_TRUE(tm.Start(base::Context()).ok());
  // Trace no process while the test runs: the filter's switch with no pid.
  if (const loader::Map* f = tm.mapForTest("trace_pid_filter")) {
    uint32_t zero = 0, one = 1;
    (void)f->Put(zero, one);
  }
  // Stops the tracer on every way out, including a failed ASSERT, which returns early. server is
  // declared later and so is destroyed first: it shuts down before the tracer stops.
  struct StopGuard {
    TraceManager& t;
    ~StopGuard() { (void)t.Stop(); }
  } guard{tm};
  agent::api::Routers r;
  r.trace = std::make_shared<TraceAPIHandler>(&tm);
  testing::APIServer server(std::move(r));

  auto cfg = Curl("GET", server.url("/api/ebpf/trace/config"));
  EXPECT_EQ(cfg.status, 200) << cfg.body;
  auto c = base::ParseJSON(cfg.body);
  ASSERT_TRUE(c.ok());
  // Compared with a direct read of the same tracer, so the test holds no expected settings of its
  // own.
  EXPECT_EQ(*c, ToJSON(*tm.GetConfig()));
  auto st = base::ParseJSON(Curl("GET", server.url("/api/ebpf/trace/status")).body);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)["running"], true);
  EXPECT_GT((*st)["probes"].get<int>(), 0);
}

}  // namespace
}  // namespace quarn::ebpf::api
