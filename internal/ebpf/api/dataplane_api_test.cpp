// The dataplane routes: matching, guards and texts in process (with no
// manager and with one that never started), the parsing helpers, and the
// routes over loopback against a real manager on the test veth in a private
// network namespace (root only).
#include "internal/ebpf/api/dataplane_api.h"

#include <gtest/gtest.h>

#include "internal/ebpf/api/answer.h"
#include "internal/ebpf/api/sse.h"
#include "internal/ebpf/api/trace_api.h"
#include "internal/ebpf/api/test_support.h"
#include "internal/ebpf/dataplane/kernel_fixture.h"

namespace quarn::ebpf::api {
namespace {

using testing::Curl;
using testing::Route;
namespace hs = agent::httpserver;

// Compared byte for byte, so it fixes the order of the keys as well as the text.
constexpr const char* kNotRunning = R"({"code":"EBPF_NOT_RUNNING","error":"eBPF dataplane is not running"})";

// Runs one table against two handlers that must answer alike: one over a manager that was not
// started, one over no manager. This holds requireRunning to giving the same 503 for a null
// manager and an idle one.
TEST(DataplaneRoutes, MatchingGuardsAndNotRunning) {
  Manager idle(nullptr, ManagerConfig{});  // never started
  APIHandler withIdle(&idle), without(nullptr);
  struct Case {
    const char* method;
    const char* target;
    // Whether Handle claims the path. When false, the case ends there and status and body are not
    // compared.
    bool taken;
    int status;
    const char* body;
  };
  // The near misses spell out exact matching: a trailing slash, another method or a capital letter
  // is 404, and HEAD does not count as GET. The blocklist POST names no JSON type and still
  // expects 503, not 415, because the running state is checked first.
  const Case cases[] = {
      {"GET", "/api/ebp", false, 0, ""},
      {"GET", "/api/other", false, 0, ""},
      {"GET", "/api/ebpf", true, 404, ""},
      {"GET", "/api/ebpf/", true, 404, ""},
      {"GET", "/api/ebpfx", true, 404, ""},
      {"GET", "/api/ebpf/status/", true, 404, ""},
      {"HEAD", "/api/ebpf/status", true, 404, ""},
      {"POST", "/api/ebpf/status", true, 404, ""},
      {"PATCH", "/api/ebpf/blocklist", true, 404, ""},
      {"GET", "/api/ebpf/Blocklist", true, 404, ""},
      {"GET", "/api/ebpf/trace/status", true, 404, ""},
      {"GET", "/api/ebpf/metrics", true, 503, kNotRunning},
      {"GET", "/api/ebpf/blocklist?limit=5", true, 503, kNotRunning},
      {"POST", "/api/ebpf/blocklist", true, 503, kNotRunning},
      {"DELETE", "/api/ebpf/port-policies?port=53", true, 503, kNotRunning},
      {"PUT", "/api/ebpf/port-policies/config", true, 503, kNotRunning},
      {"DELETE", "/api/ebpf/egress-blocklist", true, 503, kNotRunning},
      // Cleaned paths: "//", "." and ".." resolve, %2F decodes.
      {"GET", "/api//ebpf/./metrics", true, 503, kNotRunning},
      {"GET", "/api/ebpf/x/../metrics", true, 503, kNotRunning},
      {"GET", "/api/ebpf%2Fmetrics", true, 503, kNotRunning},
  };
  for (APIHandler* h : {&withIdle, &without}) {
    for (const auto& c : cases) {
      auto r = Route(*h, c.method, c.target);
      EXPECT_EQ(r.taken, c.taken) << c.method << " " << c.target;
      if (!c.taken) continue;
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
      // The 404 answers come from writeEmpty and so must carry no Content-Type; the others must be
      // JSON.
      EXPECT_EQ(r.contentType, r.body.empty() ? "" : "application/json") << c.target;
    }
  }
  // Status is not guarded: a zero status without a manager, running false
  // with one that never started.
  for (APIHandler* h : {&withIdle, &without}) {
    auto r = Route(*h, "GET", "/api/ebpf/status");
    EXPECT_EQ(r.status, 200);
    auto j = base::ParseJSON(r.body);
    ASSERT_TRUE(j.ok()) << r.body;
    EXPECT_EQ((*j)["running"], false);
  }
}

TEST(DataplaneRoutes, QueryInt) {
  struct Case {
    const char* query;
    int64_t want;
  };
  // A want of 1000 is the default and so means missing or refused, as against 0 and -5, which are
  // read as they stand. The lowest value passes because it is read with its sign; its magnitude
  // alone would not fit. Limit=3 is not found, since keys are compared with regard to case.
  const Case cases[] = {
      {"", 1000},
      {"limit=", 1000},
      {"limit=abc", 1000},
      {"limit=12x", 1000},
      {"limit=0", 0},
      {"limit=-5", -5},
      {"limit=+7", 1000},  // "+" is a blank in a query
      {"limit=%2B7", 7},
      {"limit=--7", 1000},
      {"limit=+-7", 1000},
      {"limit= 7", 1000},
      {"limit=9223372036854775807", INT64_MAX},
      {"limit=-9223372036854775808", INT64_MIN},
      {"limit=9223372036854775808", 1000},
      {"limit=99999999999999999999", 1000},
      {"limit=3&limit=4", 3},
      {"Limit=3", 1000},
      {"other=1&limit=9", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(queryInt(c.query, "limit", 1000), c.want) << c.query;
}

// Checks which ports a body yields, or that it fails, and then the edges of ttlNanos. Ports are
// enough to tell the array, the `policies` list and the single object apart.
TEST(DataplaneRoutes, PortPolicyBodyAndTTL) {
  struct Case {
    const char* body;
    const char* error;  // null: parses
    std::vector<uint16_t> ports;
  };
  // The empty `policies` list expects one port 0, since the object is then read as a single
  // policy, and the 7 in place of a list is passed over for the port beside it. "PORT" is found
  // because field names match without regard to case. A port of 70000 must fail and not wrap into
  // 16 bits.
  const Case cases[] = {
      {"", nullptr, {}},
      {"  \n\t", nullptr, {}},
      {"[]", nullptr, {}},
      {R"([{"port":22},{"port":80,"proto":"udp"}])", nullptr, {22, 80}},
      {R"({"policies":[{"port":1},{"port":2}]})", nullptr, {1, 2}},
      {R"({"policies":[]})", nullptr, {0}},
      {R"({"port":443})", nullptr, {443}},
      {R"(  {"PORT":443}  )", nullptr, {443}},
      {R"({"policies":7,"port":9})", nullptr, {9}},
      {"x", "body is not valid JSON (expected object or array)", {}},
      {"7", "body is not valid JSON (expected object or array)", {}},
      {R"({"port":"22"})", "", {}},
      {R"({"port":70000})", "", {}},
      {"[1]", "", {}},
      {"[{]", "", {}},
  };
  for (const auto& c : cases) {
    auto r = parsePortPolicyBody(c.body);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.body;
      // Where the case gives a text it must match exactly. The other failures just have to fail,
      // as their wording comes from the JSON layer and not from the function under test.
      if (*c.error) {
        EXPECT_EQ(r.error().message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    std::vector<uint16_t> ports;
    for (const auto& p : *r) ports.push_back(p.port);
    EXPECT_EQ(ports, c.ports) << c.body;
  }

  // 60000 ms is 60000000000 ns. INT64_MAX cannot be multiplied by a million and has to stay at the
  // maximum, and the lowest value counts like other negatives as no expiry.
  const std::pair<int64_t, int64_t> ttls[] = {
      {-1, 0}, {0, 0}, {INT64_MIN, 0}, {1, 1000000}, {60000, 60000000000}, {INT64_MAX, INT64_MAX}};
  for (auto [ms, ns] : ttls) EXPECT_EQ(ttlNanos(ms), ns) << ms;
}

// A running dataplane whose reads and walks fail, recording what the routes
// hand it: for failures the kernel cannot be made to give.
struct FailingOps final : DataplaneOps {
  // Guards calls, which the routes append to on worker threads and the tests read on their own.
  mutable std::mutex mu;
  std::vector<std::string> calls;
  // Const so that the const listings can note their limit too. The cast is valid because the tests
  // create the object as non-const; a FailingOps declared const could not use it.
  void note(std::string c) const {
    std::lock_guard lk(mu);
    const_cast<std::vector<std::string>&>(calls).push_back(std::move(c));
  }
  // Returns an item and an error together, so that a route which looked at the items first would
  // give itself away with a count of 1.
  template <class T>
  static Listing<T> failed() {
    Listing<T> l;
    l.items.resize(1);  // gathered before the failure: not shown
    l.error = base::Error("walk: resource busy");
    return l;
  }
  // Lets requests past requireRunning, so that the failures seen are those of the operations and
  // not the 503.
  bool IsRunning() const override { return true; }
  Status GetStatus() const override { return {}; }
  base::Result<Metrics> ReadMetrics() const override { return base::Error("metrics map not loaded"); }
  base::Result<FullConfigAPI> GetFullConfig() const override { return base::Error("config lookup: busy"); }
  base::Error UpdateFullConfig(const FullConfigAPI&) override { return base::Error("global: busy"); }
  base::Result<PortPolicyConfigAPI> GetPortPolicyConfig() const override {
    return base::Error("port policy config map not loaded");
  }
  base::Error UpdatePortPolicyConfig(const PortPolicyConfigAPI&) override { return base::Error("busy"); }
  base::Error AddToBlocklist(std::string_view ip, int64_t ttl) override {
    note("block " + std::string(ip) + " " + std::to_string(ttl));
    return {};
  }
  // Fails on each call, which the DELETE route does not report: the test expects 200 with
  // "removed":0.
  base::Error RemoveFromBlocklist(std::string_view) override { return base::Error("gone"); }
  Listing<BlocklistEntry> ListBlocklist(int limit) const override {
    note("list " + std::to_string(limit));
    return failed<BlocklistEntry>();
  }
  base::Error AddToAllowlist(std::string_view, int64_t) override { return {}; }
  base::Error RemoveFromAllowlist(std::string_view) override { return {}; }
  Listing<AllowlistEntry> ListAllowlist(int) const override { return failed<AllowlistEntry>(); }
  base::Error AddToEgressBlocklist(std::string_view ip, int64_t ttl) override {
    note("egress " + std::string(ip) + " " + std::to_string(ttl));
    return base::Error("egress blocklist map not loaded");
  }
  base::Error RemoveFromEgressBlocklist(std::string_view) override { return {}; }
  Listing<EgressBlocklistEntry> ListEgressBlocklist(int) const override { return failed<EgressBlocklistEntry>(); }
  base::Error BlockCountry(std::string_view) override { return {}; }
  base::Error UnblockCountry(std::string_view) override { return {}; }
  Listing<std::string> ListBlockedCountries() const override { return failed<std::string>(); }
  // Port 9 fails and other ports succeed, so one body can hold both outcomes. The call is noted
  // before the failure, which lets the test see the defaults filled in for the refused policy too.
  // RemovePortPolicy treats port 9 the same way.
  base::Error AddPortPolicy(const PortPolicyAPI& p) override {
    note("policy " + std::to_string(p.port) + " " + p.proto + " " + p.direction + " " + p.action);
    return p.port == 9 ? base::Error("port policy map full") : base::Error();
  }
  base::Error RemovePortPolicy(uint16_t port, std::string_view proto, std::string_view dir) override {
    note("unpolicy " + std::to_string(port) + " " + std::string(proto) + " " + std::string(dir));
    return port == 9 ? base::Error("no such policy") : base::Error();
  }
  // Succeeds with no items while GetPortPolicyConfig fails, the one combination that makes
  // listPortPolicies show its default configuration.
  Listing<PortPolicyAPI> ListPortPolicies(int limit) const override {
    note("policies " + std::to_string(limit));
    return {};
  }
  Listing<Connection> ListConnections(int) const override { return failed<Connection>(); }
  Listing<BandwidthEntry> ListBandwidth(int) const override { return failed<BandwidthEntry>(); }
  std::vector<Event> DrainRecentEvents(int) const override { return {}; }
};

// Sends the rows in order through a handler over FailingOps, then compares the calls that were
// noted. The expected calls depend on the order of the rows, so a row added in the middle that
// reaches a noting operation needs its call at the same place in the list.
TEST(DataplaneRoutes, ManagerFailuresAndWhatTheRoutesHandOn) {
  auto ops = std::make_shared<FailingOps>();
  // No workers are given, so the constructor takes the agent's analysis workers and the operations
  // run there.
  APIHandler h(ops, nullptr, nullptr);
  // Sent with each row for simplicity; just the POST rows would be answered 415 without it.
  const hs::Headers json = {{"Content-Type", "application/json"}};
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* answer;
  };
  // An operation's error is 500 where the route makes a single call, but 200 with a count where it
  // loops over entries. ?port=0&port=8 is a 400: the first port is the one read, and 0 counts as
  // not given. The last row has a blank body, which the route skips instead of parsing.
  const Case cases[] = {
      {"GET", "/api/ebpf/metrics", "", 500, R"({"error":"metrics map not loaded"})"},
      {"GET", "/api/ebpf/config", "", 500, R"({"error":"config lookup: busy"})"},
      {"PUT", "/api/ebpf/config", "{}", 500, R"({"error":"global: busy"})"},
      {"GET", "/api/ebpf/blocklist?limit=abc", "", 500, R"({"error":"walk: resource busy"})"},
      {"GET", "/api/ebpf/allowlist", "", 500, R"({"error":"walk: resource busy"})"},
      {"GET", "/api/ebpf/egress-blocklist", "", 500, R"({"error":"walk: resource busy"})"},
      {"GET", "/api/ebpf/geo/blocked", "", 500, R"({"error":"walk: resource busy"})"},
      {"GET", "/api/ebpf/connections", "", 500, R"({"error":"walk: resource busy"})"},
      {"GET", "/api/ebpf/bandwidth", "", 500, R"({"error":"walk: resource busy"})"},
      {"GET", "/api/ebpf/port-policies/config", "", 500, R"({"error":"port policy config map not loaded"})"},
      {"PUT", "/api/ebpf/port-policies/config", "null", 500, R"({"error":"busy"})"},
      // The list's configuration falls back when it cannot be read.
      {"GET", "/api/ebpf/port-policies", "", 200,
       R"({"config":{"default_egress":"allow","default_ingress":"allow","enabled":false},"count":0,"policies":[]})"},
      {"POST", "/api/ebpf/blocklist", R"({"entries":[{"ip":"a","ttl_ms":-1},{"ip":"b","ttl_ms":60000}]})", 200,
       R"({"added":2})"},
      {"DELETE", "/api/ebpf/blocklist", R"({"entries":[{"ip":"a"}]})", 200, R"({"removed":0})"},
      {"POST", "/api/ebpf/egress-blocklist", R"({"ip":"c","ttl_ms":5})", 500,
       R"({"error":"egress blocklist map not loaded"})"},
      {"POST", "/api/ebpf/port-policies", R"([{"port":9},{"port":7,"action":"log"}])", 200,
       R"({"added":1,"errors":["port policy map full"],"status":"ok"})"},
      {"DELETE", "/api/ebpf/port-policies?port=9&proto=UDP&direction=%20egress", "", 500,
       R"({"error":"no such policy"})"},
      {"DELETE", "/api/ebpf/port-policies?port=0&port=8", R"({"proto":"udp"})", 400, nullptr},
      {"DELETE", "/api/ebpf/port-policies?port=8", "  ", 200,
       R"({"direction":"ingress","port":8,"proto":"tcp","removed":1,"status":"ok"})"},
  };
  for (const auto& c : cases) {
    auto r = Route(h, c.method, c.target, c.body, json);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // A row without a text checks the status alone.
    if (c.answer) {
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    }
  }
  std::lock_guard lk(ops->mu);
  // "list 1000" shows that limit=abc fell back to the default, and -1 and 60000 ms arrive as 0 and
  // 60000000000 ns. "unpolicy 9 UDP  egress" has two blanks because the direction is " egress",
  // decoded from the query and passed on untrimmed, with the protocol's case kept. The DELETE that
  // was answered 400 left no call. Operations that do not note, such as the allowlist listing, are
  // absent.
  EXPECT_EQ(ops->calls, (std::vector<std::string>{
                            "list 1000", "policies 4096", "block a 0", "block b 60000000000", "egress c 5000000",
                            "policy 9 tcp ingress drop", "policy 7 tcp ingress log", "unpolicy 9 UDP  egress",
                            "unpolicy 8 tcp ingress"}));
}

// ---- the Host guard ----

TEST(HostGuard, WhichHostsPass) {
  // hostAllowed is called directly on a request made by hand, since it reads nothing but the
  // header fields and the local address.
  struct Case {
    std::vector<std::string> hosts;  // Host fields, in order
    const char* local;               // the address the connection reached; null: a unix socket
    bool pass;
  };
  const Case cases[] = {
      {{"localhost:8080"}, "127.0.0.1", true},
      {{"LocalHost"}, "127.0.0.1", true},
      {{"127.0.0.1"}, "127.0.0.1", true},
      {{"127.9.8.7:1"}, "127.0.0.1", true},
      {{"[::1]:9"}, "::1", true},
      {{"[::1]"}, "127.0.0.1", true},
      {{"192.0.2.10:8080"}, "192.0.2.10", true},  // the listener's own address
      {{"[2001:db8::a]:80"}, "2001:db8::a", true},
      {{"192.0.2.10:8080"}, "127.0.0.1", false},  // another address of the host
      {{"rebind.example"}, "127.0.0.1", false},
      {{"rebind.example:8080"}, "192.0.2.10", false},
      {{"localhost.rebind.example"}, "127.0.0.1", false},
      {{"127.0.0.1.rebind.example"}, "127.0.0.1", false},
      {{"localhost."}, "127.0.0.1", false},
      {{"2130706433"}, "127.0.0.1", false},
      {{"user@localhost"}, "127.0.0.1", false},
      {{"localhost/x"}, "127.0.0.1", false},
      {{"[::1"}, "127.0.0.1", false},
      {{""}, "127.0.0.1", false},
      {{}, "127.0.0.1", false},
      {{"localhost", "rebind.example"}, "127.0.0.1", false},
      {{"rebind.example"}, nullptr, true},  // a unix socket
      {{}, nullptr, true},
  };
  for (const auto& c : cases) {
    hs::Request req;
    for (const auto& h : c.hosts) req.headers.push_back({"Host", h});
    // A case without a local address is a unix socket. The Host fields are then not looked at, so
    // a foreign name and no Host at all both pass.
    req.local.isTCP = c.local != nullptr;
    if (c.local) req.local.ip = c.local;
    std::string what = (c.hosts.empty() ? std::string("(none)") : c.hosts[0]) + " at " + (c.local ? c.local : "unix");
    EXPECT_EQ(hostAllowed(req), c.pass) << what;
  }
}

// A page whose name rebinds to 127.0.0.1 reaches the API over loopback with
// its own name as Host: every route of the three routers refuses it before
// it runs; loopback names and the unix socket still reach them.
TEST(HostGuard, RebindingHostRefusedOnEveryRoute) {
  // Serves all three routers from a real test server, with FailingOps behind the dataplane routes.
  // Its notes are the evidence that a refusal came before the operation: a 421 alone would not
  // show that nothing had run.
  auto ops = std::make_shared<FailingOps>();
  trace::TraceManager tm(trace::TraceManagerConfig{}, [](std::string_view) {});
  // Kept in a variable of its own because the routers are moved into the server, and ActiveStreams
  // is still asked for afterwards.
  auto sse = std::make_shared<SSEHandler>(managerSources(nullptr, &tm), SSEOptions{});
  agent::api::Routers r;
  r.sse = sse;
  r.trace = std::make_shared<TraceAPIHandler>(&tm);
  r.dataplane = std::make_shared<APIHandler>(ops, nullptr, nullptr);
  testing::APIServer server(std::move(r));
  const std::string port = std::to_string(server.port());
  struct Call {
    const char* method;
    const char* target;
    const char* body;
  };
  // The bodies are well formed and sent as JSON, so the Host field is what has to stop these
  // requests, not the decoding or the 415 check. Reading routes are in the list as well, since a
  // foreign page must not see the answers either.
  const Call routes[] = {
      {"PUT", "/api/ebpf/config", R"({"global":{"enabled":true}})"},
      {"POST", "/api/ebpf/blocklist", R"({"entries":[{"ip":"0.0.0.0/0"}]})"},
      {"DELETE", "/api/ebpf/blocklist", R"({"entries":[{"ip":"0.0.0.0/0"}]})"},
      {"POST", "/api/ebpf/allowlist", R"({"entries":[{"ip":"0.0.0.0/0"}]})"},
      {"DELETE", "/api/ebpf/allowlist", R"({"entries":[{"ip":"0.0.0.0/0"}]})"},
      {"PUT", "/api/ebpf/geo/blocked", R"({"countries":[{"code":"US","blocked":true}]})"},
      {"POST", "/api/ebpf/port-policies", R"({"port":22})"},
      {"DELETE", "/api/ebpf/port-policies?port=22", ""},
      {"PUT", "/api/ebpf/port-policies/config", R"({"enabled":true})"},
      {"POST", "/api/ebpf/egress-blocklist", R"({"ip":"192.0.2.1"})"},
      {"DELETE", "/api/ebpf/egress-blocklist", R"({"ip":"192.0.2.1"})"},
      {"GET", "/api/ebpf/blocklist", ""},
      {"GET", "/api/ebpf/status", ""},
      {"DELETE", "/api/ebpf/trace/enforcement-log", ""},
      {"GET", "/api/ebpf/trace/events", ""},
      {"GET", "/api/ebpf/stream", ""},
      {"OPTIONS", "/api/ebpf/stream", ""},
  };
  const std::string refused = R"({"error":")" + std::string(kForeignHostError) + R"("})";
  for (const char* host : {"rebind.example", "attacker.example:80"}) {
    for (const auto& rt : routes) {
      // A host without a port gets the server's port appended, so rebind.example is tried with the
      // matching port and the other name with a different one. The given Host replaces the one
      // that would follow from the URL, while the connection itself goes to loopback.
      auto a = Curl(rt.method, server.url(rt.target), rt.body,
                    {std::string("Host: ") + host + (std::string(host).find(':') == std::string::npos ? ":" + port : ""),
                     "Content-Type: application/json"});
      EXPECT_EQ(a.status, kForeignHostStatus) << host << " " << rt.method << " " << rt.target;
      EXPECT_EQ(a.body, refused) << rt.method << " " << rt.target;
      EXPECT_EQ(a.field("Content-Type"), "application/json") << rt.target;
    }
  }
  {
    // The inner block ends the lock before the requests below. Their operations take the same
    // mutex in note, so keeping it here would leave the worker and this thread waiting for each
    // other.
    std::lock_guard lk(ops->mu);
    EXPECT_TRUE(ops->calls.empty()) << "a refused request reached the dataplane";
  }
  // The stream route was among those refused, and a refusal must not leave a stream registered.
  EXPECT_EQ(sse->ActiveStreams(), 0);

  // Loopback names, the address itself, and the unix socket with any Host.
  struct Pass {
    std::string host;
    bool overUnix;
  };
  const Pass passes[] = {{"127.0.0.1:" + port, false}, {"localhost:" + port, false}, {"[::1]:" + port, false},
                         {"rebind.example", true}};
  for (const auto& p : passes) {
    std::string unixPath = p.overUnix ? server.socketPath() : "";
    auto a = Curl("POST", server.url("/api/ebpf/blocklist"), R"({"entries":[{"ip":"192.0.2.9"}]})",
                  {"Host: " + p.host, "Content-Type: application/json"}, unixPath);
    EXPECT_EQ(a.status, 200) << p.host;
    EXPECT_EQ(a.body, R"({"added":1})") << p.host;
    auto d = Curl("DELETE", server.url("/api/ebpf/trace/enforcement-log"), "", {"Host: " + p.host}, unixPath);
    EXPECT_EQ(d.body, R"({"status":"cleared"})") << p.host;
  }
  std::lock_guard lk(ops->mu);
  // One blocklist call for each of the four passes. The trace DELETE goes to another router and
  // leaves no note here, and the refused requests had left the list empty.
  EXPECT_EQ(ops->calls.size(), 4u);
}

// ---- against the kernel ----

class DataplaneAPI : public ebpf::testing::KernelTest {
 protected:
  // The base set-up may skip the test or fail, and a return from it does not end this function.
  // Without the check, the lines below would start a manager on a fixture that is not ready.
  void SetUp() override {
    KernelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_ = &Started(Config());
    ASSERT_TRUE(m_->IsRunning());
    agent::api::Routers r;
    r.dataplane = std::make_shared<APIHandler>(m_);
    server_ = std::make_unique<testing::APIServer>(std::move(r));
  }
  // The server must go first: its handler holds a bare pointer to the manager, so no request may
  // be served once the base class tears down. After a skipped set-up server_ is null and the reset
  // does nothing.
  void TearDown() override {
    server_.reset();
    KernelTest::TearDown();
  }
  testing::Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& type = "application/json") {
    std::vector<std::string> h;
    // An empty type adds no Content-Type line here, which the 415 case and the DELETE and PUT
    // requests without a JSON type make use of.
    if (!type.empty()) h.push_back("Content-Type: " + type);
    return Curl(method, server_->url(target), body, h);
  }
  // What the XDP program does with a TCP segment from src.
  int XDPVerdict(const std::string& src) {
    ebpf::testing::Frame f;
    f.src = src;
    return ebpf::testing::TestRun(m_->ProgramFd("quarn_xdp_firewall"), ebpf::testing::Build(f));
  }

  // Points at the manager that the fixture started and is not owned here; it stays null when the
  // set-up was skipped.
  Manager* m_ = nullptr;
  std::unique_ptr<testing::APIServer> server_;
};

// Follows one address through refusal, adding, listing, broken requests and removal, and asks the
// XDP program for its verdict along the way, so that an answer which merely claims success would
// be noticed. The first verdict shows that the address passes before it is listed; without it the
// drop further down would prove little.
TEST_F(DataplaneAPI, BlocklistRoundTripReachesTheKernel) {
  Enforce(*m_);
  const std::string bad = "198.51.100.7";
  ASSERT_EQ(XDPVerdict(bad), ebpf::testing::kXDPPass);

  // A plain-text form cannot add anything.
  auto r = Do("POST", "/api/ebpf/blocklist", R"({"entries":[{"ip":"198.51.100.7"}]})", "text/plain");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, R"({"error":"content type must be application/json"})");
  r = Do("POST", "/api/ebpf/blocklist", R"({"entries":[{"ip":"198.51.100.7"}]})", "");
  EXPECT_EQ(r.status, 415);
  // The 415 is not enough by itself: the verdict must still be pass and the list still empty,
  // which shows that the refused entries were not added on the way.
  EXPECT_EQ(XDPVerdict(bad), ebpf::testing::kXDPPass);
  EXPECT_EQ(Do("GET", "/api/ebpf/blocklist").body, R"({"count":0,"entries":[]})");

  // The charset parameter is allowed, as just the media type is compared. One good and one bad
  // entry in the same body give 200, a count of 1 and one error text. The ttl of -1 becomes 0 and
  // so gives an entry without an end.
  r = Do("POST", "/api/ebpf/blocklist", R"({"entries":[{"ip":"198.51.100.7","ttl_ms":-1},{"ip":"bogus"}]})",
         "application/json; charset=utf-8");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"added":1,"errors":["bogus: invalid IP: bogus"]})");
  EXPECT_EQ(r.field("Content-Type"), "application/json");
  EXPECT_EQ(XDPVerdict(bad), ebpf::testing::kXDPDrop);

  r = Do("GET", "/api/ebpf/blocklist");
  auto j = base::ParseJSON(r.body);
  ASSERT_TRUE(j.ok()) << r.body;
  EXPECT_EQ((*j)["count"], 1);
  EXPECT_EQ((*j)["entries"][0]["ip"], bad);
  EXPECT_FALSE((*j)["entries"][0].contains("expires_at")) << r.body;  // ttl -1: permanent

  // Bodies of the wrong shape change nothing.
  for (const char* body : {"[]", "", "{\"entries\":{}}", "{\"entries\":[{\"ip\":5}]}", "{"}) {
    // The bodies fail at different points: an array where an object is due, a blank text, an
    // object in place of the list, a number for the ip, and JSON that breaks off. All of them must
    // end in the same 400 prefix.
    r = Do("POST", "/api/ebpf/blocklist", body);
    EXPECT_EQ(r.status, 400) << body;
    // rfind with start 0 tests for a prefix. What follows it is the JSON layer's wording and is
    // left open.
    EXPECT_EQ(r.body.rfind(R"({"error":"invalid request body: )", 0), 0u) << body << " " << r.body;
  }
  EXPECT_EQ(Do("POST", "/api/ebpf/blocklist", R"({"entries":[]})").body, R"({"added":0})");
  // Deep nesting is a wrong type, not a crash; the server's body limit holds.
  r = Do("POST", "/api/ebpf/blocklist", "{\"entries\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_EQ(r.status, 400);
  // Announces 11534336 bytes (11 MiB) but sends just the beginning, so the 413 has to come from
  // the declared length. "Host: a" would be refused with 421 by the router, so the 413 also shows
  // that the server's limit is applied before the routes see the request.
  testing::StreamClient big(server_->port(), testing::StreamClient::Raw
                            {"POST /api/ebpf/blocklist HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                             "Content-Length: 11534336\r\n\r\n{\"entries\":["});
  EXPECT_EQ(big.head().rfind("HTTP/1.1 413", 0), 0u);
  EXPECT_EQ(XDPVerdict(bad), ebpf::testing::kXDPDrop);  // still the one entry

  // Sent without a JSON type, which is checked for POST and not for DELETE. The second address was
  // not listed, so its removal fails and is not counted.
  r = Do("DELETE", "/api/ebpf/blocklist", R"({"entries":[{"ip":"198.51.100.7"},{"ip":"203.0.113.1"}]})", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"removed":1})");
  EXPECT_EQ(XDPVerdict(bad), ebpf::testing::kXDPPass);

  // The allowlist drops its errors.
  r = Do("POST", "/api/ebpf/allowlist", R"({"entries":[{"ip":"192.0.2.2"},{"ip":"bogus"}]})");
  EXPECT_EQ(r.body, R"({"added":1})");
  EXPECT_EQ(Do("DELETE", "/api/ebpf/allowlist", R"({"entries":[{"ip":"192.0.2.2"}]})").body, R"({"removed":1})");
}

// Entries are added through the manager and not over HTTP, so a wrong count points to the listing
// and its limit.
TEST_F(DataplaneAPI, ListLimitsAndTheUnixSocket) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(m_->AddToBlocklist("203.0.113." + std::to_string(i), 0).ok());
  struct Case {
    const char* query;
    int count;
  };
  // limit=abc falls back to 1000, which is more than the three entries. 0 and -5 are handed on
  // unchanged, and the manager returns the whole list for them. Of two limits the first one
  // counts.
  for (const Case& c : {Case{"", 3}, Case{"?limit=2", 2}, Case{"?limit=abc", 3}, Case{"?limit=0", 3},
                        Case{"?limit=-5", 3}, Case{"?limit=1&limit=3", 1}}) {
    auto j = base::ParseJSON(Do("GET", std::string("/api/ebpf/blocklist") + c.query).body);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["count"], c.count) << c.query;
    EXPECT_EQ((*j)["entries"].size(), static_cast<size_t>(c.count)) << c.query;
  }
  // Empty lists are [] on every list route.
  for (const char* path : {"/api/ebpf/allowlist", "/api/ebpf/egress-blocklist"})
    EXPECT_EQ(Do("GET", path).body, R"({"count":0,"entries":[]})") << path;
  EXPECT_EQ(Do("GET", "/api/ebpf/geo/blocked").body, R"({"count":0,"countries":[]})");
  // The veth's own traffic (neighbour discovery) may show in these.
  for (auto [path, key] : {std::pair{"/api/ebpf/bandwidth", "entries"}, std::pair{"/api/ebpf/connections", "connections"},
                           std::pair{"/api/ebpf/events", "events"}}) {
    // The contents depend on traffic that the test does not control, so it checks just the shape:
    // an array under the route's own key, and a count equal to its length.
    auto j = base::ParseJSON(Do("GET", path).body);
    ASSERT_TRUE(j.ok()) << path;
    ASSERT_TRUE((*j)[key].is_array()) << path;
    EXPECT_EQ((*j)["count"], (*j)[key].size()) << path;
  }

  // The unix socket serves the same routes.
  auto r = Curl("GET", "http://agent/api/ebpf/status", "", {}, server_->socketPath());
  // The name "agent" in the URL is no loopback host. The request was let through because
  // hostAllowed accepts a unix socket before it reads the Host field.
  auto st = base::ParseJSON(r.body);
  ASSERT_TRUE(st.ok()) << r.body;
  EXPECT_EQ((*st)["running"], true);
  EXPECT_EQ((*st)["interface"], nettest::VethPair::kAgentIf);
}

// One manager serves the whole test, so each step starts from what the earlier ones left. Stopping
// it has to come last, because the configuration, geo and egress routes answer 503 from then on.
TEST_F(DataplaneAPI, ConfigurationGeoAndEgress) {
  // {} is a whole configuration with everything off.
  auto r = Do("PUT", "/api/ebpf/config", "{}", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  // Read from the manager directly, so that the PUT is proved without relying on the GET route,
  // which is compared separately below.
  auto got = m_->GetFullConfig();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, FullConfigAPI{});
  auto j = base::ParseJSON(Do("GET", "/api/ebpf/config").body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, ToJSON(FullConfigAPI{}));
  r = Do("PUT", "/api/ebpf/config", R"({"global":{"enabled":"yes"}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind(R"({"error":"invalid request body: )", 0), 0u) << r.body;
  r = Do("PUT", "/api/ebpf/config", R"({"global":{"enabled":true,"max_payload_bytes":512}})");
  EXPECT_EQ(r.status, 200);
  // The member the PUT did not mention in the step before is back to its sent value here: each PUT
  // is decoded into a fresh record, so enabled and max_payload_bytes come from this body.
  EXPECT_TRUE(m_->GetGlobalConfig()->enabled);
  EXPECT_EQ(m_->GetGlobalConfig()->max_payload_bytes, 512u);

  // The geo PUT changes the countries it names and nothing else.
  r = Do("PUT", "/api/ebpf/geo/blocked", R"({"countries":[{"code":"RU","blocked":true},{"code":"CN","blocked":true}]})");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  // One body unblocks CN and names X, which the manager refuses. The error is listed while the
  // unblock still takes effect, and RU stays from the PUT before, so the list ends with RU alone.
  r = Do("PUT", "/api/ebpf/geo/blocked", R"({"countries":[{"code":"CN","blocked":false},{"code":"X","blocked":true}]})");
  EXPECT_EQ(r.status, 200);
  auto geo = base::ParseJSON(r.body);
  ASSERT_TRUE(geo.ok());
  EXPECT_EQ((*geo)["errors"].size(), 1u) << r.body;
  EXPECT_EQ((*geo)["errors"][0].get<std::string>().rfind("X: ", 0), 0u) << r.body;
  EXPECT_EQ(Do("GET", "/api/ebpf/geo/blocked").body, R"({"count":1,"countries":["RU"]})");

  // Egress: the POST needs an ip; the DELETE leaves the check to the manager.
  r = Do("POST", "/api/ebpf/egress-blocklist", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"ip is required"})");
  // An array is refused while decoding the record, before the ip is looked at, so the message is
  // the decoding error and not "ip is required".
  r = Do("POST", "/api/ebpf/egress-blocklist", "[]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind(R"({"error":"invalid body: )", 0), 0u) << r.body;
  EXPECT_EQ(Do("POST", "/api/ebpf/egress-blocklist", R"({"ip":"203.0.113.9","ttl_ms":60000})").body,
            R"({"status":"ok"})");
  auto eg = base::ParseJSON(Do("GET", "/api/ebpf/egress-blocklist").body);
  ASSERT_TRUE(eg.ok());
  EXPECT_EQ((*eg)["count"], 1);
  // The time to live was positive, so the entry carries an end. The blocklist entry with ttl_ms -1
  // in the round-trip test has no such member.
  EXPECT_TRUE((*eg)["entries"][0].contains("expires_at"));
  r = Do("DELETE", "/api/ebpf/egress-blocklist", R"({"ip":""})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"invalid IP: "})");
  EXPECT_EQ(Do("DELETE", "/api/ebpf/egress-blocklist", R"({"ip":"203.0.113.9"})").body, R"({"status":"ok"})");

  // After the manager stops: status says so, the rest is guarded.
  m_->Stop();
  auto st = base::ParseJSON(Do("GET", "/api/ebpf/status").body);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)["running"], false);
  r = Do("GET", "/api/ebpf/metrics");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, kNotRunning);
}

// The configuration's keys stand in the order ToJSON gives them. The route's default configuration
// has them in alphabetical order, so this text also shows that the real configuration was read.
TEST_F(DataplaneAPI, PortPolicies) {
  EXPECT_EQ(Do("GET", "/api/ebpf/port-policies").body,
            R"({"config":{"enabled":false,"default_ingress":"allow","default_egress":"allow"},"count":0,"policies":[]})");
  struct Case {
    const char* body;
    int status;
    const char* answer;
  };
  // The rows add to one another: 53 with udp and 22 with direction both are in place afterwards.
  // An empty list under `policies` is a 200 with an error in it, while a blank body is a 400,
  // because the first is read as one policy without a port.
  const Case cases[] = {
      {"", 400, R"j({"error":"body must contain a port policy (single object, array, or {\"policies\":[...]})"})j"},
      {"x", 400, R"j({"error":"invalid body: body is not valid JSON (expected object or array)"})j"},
      {R"({"policies":[]})", 200, R"({"added":0,"errors":["port is required"],"status":"ok"})"},
      {R"({"port":53,"proto":"udp"})", 200, R"({"added":1,"status":"ok"})"},
      {R"([{"port":22,"direction":"both","action":"allow"},{"port":0}])", 200,
       R"({"added":1,"errors":["port is required"],"status":"ok"})"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/ebpf/port-policies", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  auto j = base::ParseJSON(Do("GET", "/api/ebpf/port-policies?limit=0").body);
  ASSERT_TRUE(j.ok());
  // Two policies, since the entries with port 0 were skipped before they reached the manager.
  // limit=0 does not shorten the list.
  ASSERT_EQ((*j)["count"], 2);
  bool saw53 = false;
  // Looks the policy up by port, so the test does not depend on the order of the list. Without
  // saw53, a list that lacked the port would pass with nothing checked.
  for (const auto& p : (*j)["policies"])
    if (p["port"] == 53) {
      saw53 = true;
      EXPECT_EQ(p["proto"], "udp");
      // The body gave just port and proto; direction and action show the defaults that the route
      // filled in.
      EXPECT_EQ(p["direction"], "ingress");
      EXPECT_EQ(p["action"], "drop");
    }
  EXPECT_TRUE(saw53) << j->dump();

  // Both rows use ?port=70000, which is out of range and counts as not given. The blank body
  // therefore ends in the missing-port error, while "{" fails in the parser before the query is
  // read.
  const Case deletes[] = {
      {"", 400, R"j({"error":"port is required (via JSON body or ?port=<n>)"})j"},
      {"{", 400, nullptr},
  };
  for (const auto& c : deletes) {
    auto r = Do("DELETE", "/api/ebpf/port-policies?port=70000", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.answer) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // Removes the policy by the query alone. The direction is left out and defaults to ingress, as
  // it did when the policy was added, so both name the same one.
  auto r = Do("DELETE", "/api/ebpf/port-policies?port=53&proto=udp");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"direction":"ingress","port":53,"proto":"udp","removed":1,"status":"ok"})");
  // The body wins over the query.
  r = Do("DELETE", "/api/ebpf/port-policies?port=9", R"({"port":22,"direction":"both"})");
  EXPECT_EQ(r.body, R"({"direction":"both","port":22,"proto":"tcp","removed":1,"status":"ok"})");
  // Searches for the end of the answer and leaves the configuration in front of it open. Both
  // deletes must have reached the manager for the list to be empty.
  EXPECT_EQ(Do("GET", "/api/ebpf/port-policies").body.find(R"("count":0,"policies":[])") != std::string::npos, true);

  // The defaults.
  r = Do("PUT", "/api/ebpf/port-policies/config", R"({"enabled":true,"default_ingress":"deny"})");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  // default_egress was not in the PUT and reads back as "allow".
  EXPECT_EQ(Do("GET", "/api/ebpf/port-policies/config").body,
            R"({"enabled":true,"default_ingress":"deny","default_egress":"allow"})");
  // A number is not taken for a boolean: the record fails to decode, so the manager is not asked
  // to change the configuration.
  r = Do("PUT", "/api/ebpf/port-policies/config", R"({"enabled":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind(R"({"error":"invalid body: )", 0), 0u) << r.body;
}

}  // namespace
}  // namespace quarn::ebpf::api
