/*
 * Checks the payload's text against the JSON library and then the client's collecting, headers,
 * logging and timing. The payload tests build the same content twice, once through the streaming
 * writer and once as JSON documents, and compare bytes. The client tests put FakeTracer in place
 * of the tracer and, where a request matters, a stub server in place of the control plane, then
 * read the outcome from payloads, recorded requests or captured log lines. Opts gives them a
 * common base that keeps the local machine's engine and host facts out. The last test runs with a
 * started dataplane manager.
 */
#include "internal/agent/telemetry/push_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fstream>
#include <map>

#include "internal/agent/telemetry/fake_engine_test.h"
#include "internal/ebpf/dataplane/records.h"
#include "internal/ebpf/dataplane/kernel_fixture.h"
#include "internal/ebpf/trace/policy_engine.h"
#include "internal/testsupport/httpstub/httpstub.h"
#include "internal/testsupport/httpstub/logcapture.h"

namespace quarn::agent::telemetry {
namespace {

using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::Conn;
using testsupport::httpstub::LogCapture;
using testsupport::httpstub::Request;
using testsupport::httpstub::Server;

// A tracer stand-in: trace events that carry their cgroup id, and a drained
// enforcement log.
class FakeTracer final : public TraceSource {
 public:
  base::Json Status() const override { return {{"running", true}, {"probes", 27}}; }
  base::Result<base::Json> Stats() const override { return base::Json{{"events_total", 5}}; }
  // Reads cgroups without removing them, so each drain gives the same events again. A container
  // field is written only when enrich set it, which lets tests use contains() to see whether a
  // container was found.
  void DrainRecentTraceEvents(int limit, const Enrich& enrich, PayloadList& out) const override {
    std::lock_guard lock(mu);
    for (uint64_t id : cgroups) {
      // The limit is held against the list's total size, not against what this call added, so a
      // caller passes an empty list to get the full limit.
      if (static_cast<int>(out.size()) >= limit) break;
      TraceContainerFields f;
      enrich(id, f);
      base::Json e = {{"cgroup_id", id}, {"pid", 42}};
      if (!f.container_id.empty()) e["container_id"] = f.container_id;
      if (!f.container_name.empty()) e["container_name"] = f.container_name;
      if (f.is_container) e["is_container"] = true;
      if (f.is_privileged) e["is_privileged"] = true;
      if (!f.k8s_pod.empty()) e["k8s_pod"] = f.k8s_pod;
      out.Add(e);
    }
  }
  // Takes records from the front and erases them under the lock, so two concurrent collects cannot
  // receive the same one.
  void DrainEnforcementLog(int limit, PayloadList& out) override {
    std::lock_guard lock(mu);
    while (!enforcement.empty() && static_cast<int>(out.size()) < limit) {
      out.Add({{"policy_id", enforcement.front()}});
      enforcement.erase(enforcement.begin());
    }
  }
  std::vector<std::pair<uint32_t, uint64_t>> PolicyHits() const override {
    std::lock_guard lock(mu);
    return hits;
  }

  // Mutable because the const methods lock it too. The tests fill the vectors directly, without
  // the lock, and do so while no other thread uses the tracer.
  mutable std::mutex mu;
  std::vector<uint64_t> cgroups;
  std::vector<int> enforcement;
  std::vector<std::pair<uint32_t, uint64_t>> hits;
};

// The socket path names no real engine, and the hook returns fixed host facts while passing the
// kind through so that a test can check it. The timeout of 2000 ms bounds the case of a server
// that stalls.
PushOptions Opts() {
  PushOptions o;
  o.containers.socketPath = "/nonexistent/quarn-test/docker.sock";
  o.hostInfo = [](std::string_view kind) {
    control::HostInfo h;
    h.Hostname = "test-host";
    h.AgentKind = std::string(kind);
    return h;
  };
  o.timeout = std::chrono::milliseconds(2000);
  return o;
}

// Counts on base::Json iterating in insertion order. The expected lists are not alphabetical:
// host_info comes before metrics, and metrics before events.
std::vector<std::string> Keys(const base::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(PushPayload, KeysInOrderAndOmissions) {
  PushPayload p;
  EXPECT_EQ(ToJSON(p).dump(), "{}");
  // The parts are set out of key order from here on, so the order checked below comes from
  // ForEachPayloadPart and not from the assignments. The four parts never set, such as ebpf_status
  // and connections, must not show up at all.
  p.rule_stats = base::Json::object();
  p.enforcement.Add({{"a", 1}});
  p.trace_stats = base::Json{{"x", 1}};
  p.trace_events.Add({{"pid", 1}});
  p.metrics = base::Json{{"pps", 0}};
  p.host_info = base::Json{{"hostname", "h"}};
  p.events.Add({{"e", 1}});
  EXPECT_EQ(Keys(ToJSON(p)), (std::vector<std::string>{"host_info", "metrics", "events", "trace_events",
                                                        "trace_stats", "enforcement", "rule_stats"}));
  EXPECT_EQ(ToJSON(p)["rule_stats"].dump(), "{}");
  EXPECT_TRUE(ToJSON(p)["events"][0].is_object());  // embedded, not a string
}

// A payload with the documents its lists were given.
struct Documented {
  // The payload keeps only encoded text, so the map holds the source documents that LibraryText
  // needs. The transparent comparator allows a lookup by string_view.
  PushPayload p;
  std::map<std::string, std::vector<base::Json>, std::less<>> lists;
  // The key must be the name ForEachPayloadPart gives to that list. With another name LibraryText
  // would not find the documents, and the comparison would fail.
  void Add(PayloadList PushPayload::*list, std::string_view key, const base::Json& doc) {
    (p.*list).Add(doc);
    lists[std::string(key)].push_back(doc);
  }
};

// The payload as the JSON library itself would write it: the same keys in
// the same order, dumped compactly (invalid UTF-8 replaced).
std::string LibraryText(const Documented& d) {
  // Walks the parts with the same function as PayloadText, so a changed key order would alter both
  // texts alike and go unseen here; KeysInOrderAndOmissions is the test that pins the order.
  base::Json doc = base::Json::object();
  auto one = [&](const char* k, const std::optional<base::Json>& v) {
    if (v && !v->is_null()) doc[k] = *v;
  };
  auto list = [&](const char* k, const PayloadList& l) {
    if (l.empty()) return;
    auto it = d.lists.find(std::string_view(k));
    // A filled list with no recorded documents becomes an empty array, which shows up as a
    // difference instead of being skipped.
    doc[k] = it == d.lists.end() ? base::Json::array() : base::Json(it->second);
  };
  ForEachPayloadPart(d.p, one, list);
  // The -1 asks for compact output and false keeps non-ASCII characters unescaped. The replace
  // handler is needed because the library's default throws on invalid UTF-8.
  return doc.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// Strings that the payload writer copies itself and strings it must leave
// to the library: every byte class (quotes, backslashes, controls, DEL,
// valid and broken UTF-8) at every place of short and long strings.
std::string RandomText(std::mt19937& rng) {
  // The first six pieces must stay plain characters that need no escaping, since the loop below
  // draws its plain bytes from exactly those by index.
  static const std::vector<std::string> pieces = {
      "a", "Z", "0", " ", "/", "~", "\x7f", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\xc3\xa9", "\xe2\x82\xac",
      "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "{}", "abcdefgh"};
  std::string s;
  // Zero to 23 pieces, so the empty string comes up as well.
  const int n = static_cast<int>(rng() % 24);
  for (int i = 0; i < n; ++i) {
    // Mostly plain bytes, so that long plain strings and a single odd byte
    // near either end both come up.
    s += rng() % 4 != 0 ? pieces[rng() % 6] : pieces[rng() % pieces.size()];
  }
  return s;
}

// The depth ends the recursion: at 0 the modulus is 8, so the two cases that fill containers
// cannot be drawn. A start at 3 gives at most three filled levels, with perhaps an empty container
// below them.
base::Json RandomValue(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 0 ? 10 : 8)) {
    case 0: return RandomText(rng);
    // The generator yields 0 to 4294967295; taking off 2147483648 spreads the value over the
    // signed 32-bit range, so both signs occur.
    case 1: return static_cast<int64_t>(rng()) - (int64_t{1} << 31);
    case 2: {
      const int64_t edges[] = {0, -1, INT64_MIN, INT64_MAX};
      return edges[rng() % 4];
    }
    case 3: {
      // The last two values exceed INT64_MAX and come out right only if they are handled as
      // unsigned.
      const uint64_t edges[] = {0, 1, UINT64_MAX, uint64_t{1} << 63};
      return edges[rng() % 4];
    }
    case 4: {
      // JSON has no form for NaN, and the library writes null for it. Negative zero and 1e15 test
      // that the number formatting agrees as well.
      const double edges[] = {0.0, -0.0, 1.5, 1e300, -2.5e-300, 0.1, std::nan(""), 1e15};
      return edges[rng() % 8];
    }
    case 5: return rng() % 2 == 0;
    case 6: return nullptr;
    // A null inside a container is kept as an entry, unlike a null that stands for a whole part.
    case 7: return rng() % 2 == 0 ? base::Json::object() : base::Json::array();
    case 8: {
      base::Json a = base::Json::array();
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) a.push_back(RandomValue(rng, depth - 1));
      return a;
    }
    default: {
      base::Json o = base::Json::object();
      // Keys are random texts too, so they may need escaping or hold broken UTF-8. A repeated key
      // overwrites the earlier value, so the object can end up with fewer members than turns.
      for (int i = static_cast<int>(rng() % 5); i > 0; --i) o[RandomText(rng)] = RandomValue(rng, depth - 1);
      return o;
    }
  }
}

// The payload's text writer copies plain strings itself: its text must be
// the library's, byte for byte, whatever the documents hold.
TEST(PushPayload, TextIsTheLibrarysByteForByte) {
  // The fixed seed makes every run draw the same values, so the round number printed on a failure
  // is enough to reach that payload again.
  std::mt19937 rng(37);
  for (int round = 0; round < 400; ++round) {
    Documented d;
    PushPayload& p = d.p;
    auto doc = [&]() -> std::optional<base::Json> {
      // About one document in five is absent, so omission is tested in many combinations with its
      // neighbours, where a misplaced comma would show.
      if (rng() % 5 == 0) return std::nullopt;
      base::Json o = base::Json::object();
      for (int i = static_cast<int>(rng() % 6); i > 0; --i) o[RandomText(rng)] = RandomValue(rng, 3);
      return o;
    };
    auto docs = [&](PayloadList PushPayload::*list, std::string_view key) {
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) d.Add(list, key, RandomValue(rng, 3));
    };
    p.host_info = doc();
    p.ebpf_status = doc();
    // One time in seven the optional is present but holds a JSON null; both writers must drop it
    // just like an absent one.
    p.trace_status = rng() % 7 == 0 ? std::optional<base::Json>(nullptr) : doc();
    p.metrics = doc();
    docs(&PushPayload::events, "events");
    docs(&PushPayload::connections, "connections");
    docs(&PushPayload::bandwidth, "bandwidth");
    docs(&PushPayload::trace_events, "trace_events");
    p.trace_stats = doc();
    docs(&PushPayload::enforcement, "enforcement");
    p.rule_stats = doc();
    ASSERT_EQ(PayloadText(p), LibraryText(d)) << "round " << round;
  }
}

// Texts that records may hold: empty, control characters, quotes and
// backslashes, valid and broken UTF-8, long plain runs.
const std::vector<std::string> kOddTexts = {
    "",     "plain", "\x01\x1f\x7f", "tab\there\nnew", "\"q\" \\b\\", "caf\xc3\xa9 \xf0\x9f\x98\x80",
    "\xff", "ok \xe2\x82", "\xed\xa0\x80", "\xc0\x80", std::string(70, 'x') + "\xc3", std::string(300, 'y')};

// The lists written straight from the records must carry the bytes that
// the records' documents give, for every kind of record in a payload and
// whatever the records hold.
TEST(PushPayload, RecordsWrittenAsTheirDocuments) {
  // Each record goes in twice: direct takes it through Append and the record's own AppendJSON,
  // documents through ToJSON and Add. The texts are compared once, after all records are in.
  PushPayload direct, documents;
  auto both = [&](PayloadList PushPayload::*list, const auto& record) {
    (direct.*list).Append(record);
    (documents.*list).Add(ToJSON(record));
  };
  using ebpf::trace::EnforcementLogEntry;
  using ebpf::trace::TraceEvent;
  // The part below a second is not zero, so the digits of the fraction take part in the
  // comparison.
  const auto t0 = ebpf::Time(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  for (size_t i = 0; i < kOddTexts.size(); ++i) {
    const std::string& odd = kOddTexts[i];
    // Five places further on, wrapping around: with 12 texts, index 10 pairs with 15 % 12 = 3. The
    // two texts of a round are never the same entry, so two swapped fields would show.
    const std::string& other = kOddTexts[(i + 5) % kOddTexts.size()];
    ebpf::Event e;
    e.src_ip = odd;
    e.dst_ip = other;
    e.proto = odd;
    e.action = other;
    e.reason = odd;
    // The parity of i switches fields between filled and empty or zero, so both the written and
    // the omitted form of optional fields occur.
    e.tcp_flags = i % 2 ? odd : "";  // left out when empty
    e.pkt_len = i % 2 ? UINT32_MAX : 0;
    e.rule_id = i % 3 ? static_cast<uint32_t>(i) : 0;
    e.timestamp = i % 2 ? t0 : ebpf::Time{};
    e.src_port = 65535;
    both(&PushPayload::events, e);

    ebpf::Connection c;
    c.src_ip = other;
    c.dst_ip = odd;
    c.proto = odd;
    c.state = other;
    c.first_seen = t0;
    // This value and the next lie above INT64_MAX, so a counter treated as signed would come out
    // negative.
    c.packets = UINT64_MAX;
    c.bytes = uint64_t{1} << 63;
    both(&PushPayload::connections, c);

    // There are 11 rates for 12 rounds, so each is used at least once in both fields; the shift by
    // 3 puts different ones side by side. The non-finite ones have no JSON number form and must
    // still match the document's output.
    const double rates[] = {0.0, -0.0, 12.75, 1e15, 999999999999999.0, -3.0, 1e300, 0.1, NAN, INFINITY, -INFINITY};
    ebpf::BandwidthEntry b;
    b.ip = odd;
    b.ingress_bytes = UINT64_MAX;
    b.ingress_bps = rates[i % std::size(rates)];
    b.egress_bps = rates[(i + 3) % std::size(rates)];
    both(&PushPayload::bandwidth, b);

    TraceEvent t;
    t.timestamp = odd;
    t.timestamp_ns = i % 2 ? INT64_MIN : INT64_MAX;
    t.cgroup_id = UINT64_MAX;
    t.pid = UINT32_MAX;
    t.event_name = other;
    t.category = odd;
    t.severity_name = odd;
    t.comm = odd;  // texts that are replaced before they are written
    t.filename = other;
    t.args = odd;
    t.ret_val = -static_cast<int64_t>(i);
    t.port = i % 2 ? 65535 : 0;
    t.addr = other;
    t.description = odd;
    t.action_name = other;
    t.parent_comm = odd;
    t.container_id = i % 2 ? odd : "";
    t.container_name = other;
    // The remainders by 2 and by 3 run through all their combinations within six rounds, so the
    // two flags appear together, singly and not at all.
    t.is_container = i % 2;
    t.is_privileged = i % 3 == 0;
    t.k8s_namespace = odd;
    both(&PushPayload::trace_events, t);

    EnforcementLogEntry l;
    l.timestamp = other;
    l.policy_id = UINT32_MAX;
    l.policy_name = odd;
    l.action = odd;
    l.success = i % 2;
    l.failure_reason = i % 2 ? "" : other;
    l.mode = odd;
    // The log entry carries the full trace event built above, so the event's encoding is also
    // checked as a nested object.
    l.event = t;
    l.mitre_technique_id = odd;
    l.severity = i % 2 ? other : "";
    // Every third entry has no tags; the others have an empty tag between two texts, which must
    // stay an element of the array.
    if (i % 3) l.tags = {odd, "", other};
    both(&PushPayload::enforcement, l);
  }
  // Default records cover the unset time and all empty fields at once. They are also the extra one
  // in the sizes checked below.
  both(&PushPayload::events, ebpf::Event{});
  both(&PushPayload::connections, ebpf::Connection{});
  both(&PushPayload::bandwidth, ebpf::BandwidthEntry{});
  both(&PushPayload::trace_events, TraceEvent{});
  both(&PushPayload::enforcement, EnforcementLogEntry{});
  const std::string text = PayloadText(direct);
  EXPECT_EQ(text, PayloadText(documents));
  // Append silently leaves out a record it cannot encode, and one missing on both sides would
  // still give equal texts. The counts rule that out: 12 texts and one default record make 13.
  EXPECT_EQ(direct.events.size(), kOddTexts.size() + 1);
  EXPECT_EQ(direct.enforcement.size(), kOddTexts.size() + 1);
  EXPECT_TRUE(base::ParseJSON(text).ok());
}

TEST(PushClient, PayloadWithTracingOnly) {
  auto tracer = std::make_shared<FakeTracer>();
  // Only the collect methods are called here, so nothing connects to this address.
  PushClient c("http://127.0.0.1:1", "", "", nullptr, tracer, Opts());
  PushPayload fast;
  c.collectFast(fast);
  EXPECT_TRUE(ToJSON(fast).empty());  // nothing to send: pushFast stays silent

  PushPayload medium;
  c.collectMedium(medium);
  base::Json m = ToJSON(medium);
  // With no manager there is no ebpf_status, while rule_stats is present because the tracer alone
  // is enough for it.
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"host_info", "trace_status", "trace_stats", "rule_stats"}));
  EXPECT_EQ(m["host_info"]["agent_kind"], "ebpf");
  EXPECT_EQ(m["rule_stats"].dump(), "{}");

  // A hit recorded between two collects shows in the second, as PolicyHits is asked anew each
  // time. Until then the object was empty.
  tracer->hits = {{7, 3}};
  PushPayload again;
  c.collectMedium(again);
  EXPECT_EQ(ToJSON(again)["rule_stats"].dump(), R"({"trace_policies":[{"policy_id":7,"hit_count":3}]})");
}

TEST(PushClient, PayloadWithNoManager) {
  PushClient c("http://127.0.0.1:1", "", "", nullptr, nullptr, Opts());
  PushPayload fast, medium;
  c.collectFast(fast);
  c.collectMedium(medium);
  EXPECT_TRUE(ToJSON(fast).empty());
  // With neither source rule_stats is absent, not an empty object, and the host facts are all that
  // remains.
  EXPECT_EQ(Keys(ToJSON(medium)), std::vector<std::string>{"host_info"});
}

// One receiver path per answer; every request's headers and body recorded.
struct Receiver {
  // A path prefix per case lets one server tell the clients apart; At returns just the requests
  // whose target is that prefix followed by the ingest path.
  Server srv;
  std::string Base(const std::string& prefix) { return srv.URL(prefix); }
  std::vector<Request> At(const std::string& prefix) {
    std::vector<Request> out;
    for (auto& r : srv.Requests())
      if (r.target == prefix + std::string(kIngestPath)) out.push_back(r);
    return out;
  }
};

TEST(PushClient, HeadersPresentAndAbsent) {
  Receiver rx;
  rx.srv.Set("/all/api/internal/host/ingest", Server::Body("", 200));
  rx.srv.Set("/none/api/internal/host/ingest", Server::Body("", 200));
  {
    PushClient c(rx.Base("/all"), "api-key-1", " 127.0.0.1:9000", nullptr, nullptr, Opts());
    // HostKey and AgentName are public fields that send reads on each push, so setting them after
    // construction is enough.
    c.HostKey = "host-key-1";
    c.AgentName = "agent-1";
    // pushMedium sends even with no sources; pushFast would find nothing collected and return
    // without a request.
    c.pushMedium(base::Context());
  }
  {
    PushClient c(rx.Base("/none"), "", "", nullptr, nullptr, Opts());
    c.pushMedium(base::Context());
  }
  auto all = rx.At("/all");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(all[0].Header("X-Quarn-Host-Key"), "host-key-1");
  EXPECT_EQ(all[0].Header("X-Agent-Key"), "api-key-1");
  EXPECT_EQ(all[0].Header("X-Quarn-Agent-Name"), "agent-1");
  EXPECT_TRUE(all[0].Has("X-Agent-Listen"));
  auto body = base::ParseJSON(all[0].body);
  ASSERT_TRUE(body.ok()) << all[0].body;
  EXPECT_EQ(body.value()["host_info"]["hostname"], "test-host");

  auto none = rx.At("/none");
  ASSERT_EQ(none.size(), 1u);
  // An empty value must leave the header out altogether; a header sent with an empty value would
  // fail here.
  for (const char* h : {"X-Quarn-Host-Key", "X-Agent-Key", "X-Quarn-Agent-Name", "X-Agent-Listen"}) {
    EXPECT_FALSE(none[0].Has(h)) << h;
  }
}

TEST(PushClient, AnswerAndFailureLines) {
  Receiver rx;
  rx.srv.Set("/ok/api/internal/host/ingest", Server::Body("", 200));
  rx.srv.Set("/nc/api/internal/host/ingest", Server::Body("", 204));
  rx.srv.Set("/err/api/internal/host/ingest", Server::Body("bad", 500));
  // A body of 3 MiB (3 << 20 bytes) still counts as success, because send looks only at the
  // status.
  rx.srv.Set("/big/api/internal/host/ingest", Server::Big(3 << 20, 'x'));
  // Promises 1000 bytes and delivers 7, so the transfer fails although a 200 status line arrived;
  // the expected line is the transport's, not the status one.
  rx.srv.Set("/cut/api/internal/host/ingest", [](const Request&, Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
  });
  rx.srv.Set("/slow/api/internal/host/ingest", Server::Stall());
  // The target is the path of the first case, so a redirect that was followed would show as a
  // second request there.
  rx.srv.Set("/moved/api/internal/host/ingest",
             Server::Redirect(rx.srv.URL("/ok/api/internal/host/ingest")));
  ClosedPort closed;
  struct Case {
    std::string base;
    std::vector<std::string> want;  // log lines starting "[push]"
  };
  const std::vector<Case> cases = {
      {rx.Base("/ok"), {}},
      {rx.Base("/nc"), {}},
      {rx.Base("/big"), {}},
      {rx.Base("/err"), {"[push] server returned 500"}},
      {rx.Base("/moved"), {"[push] server returned 302"}},
      {rx.Base("/cut"), {"[push] server unreachable: "}},
      {rx.Base("/slow"), {"[push] server unreachable: "}},
      {closed.URL(""), {"[push] server unreachable: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // A new capture for each case, so that lines of an earlier client are not counted again.
    LogCapture log;
    PushClient p(c.base, "k", "", nullptr, nullptr, Opts());
    p.pushMedium(base::Context());
    auto lines = log.Matching("[push]");
    ASSERT_EQ(lines.size(), c.want.size()) << (lines.empty() ? "" : lines[0]);
    // rfind with position 0 tests for a prefix. The text after "unreachable: " comes from the
    // transport and is left open.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.want[i], 0), 0u) << lines[i];
  }
  // The redirect was not followed.
  EXPECT_EQ(rx.At("/ok").size(), 1u);
}

TEST(PushClient, KeysNeverGoOverPlainHTTPToARemoteHost) {
  LogCapture log;
  Receiver rx;
  rx.srv.Set("/api/internal/host/ingest", Server::Body("", 200));
  // 198.51.100.1 is never contacted: the refusal comes before any connection
  // (the push would otherwise fail as unreachable, which is logged apart).
  for (int i = 0; i < 3; ++i) {
    // Three separate clients are refused, yet one line is expected, since the flag behind it
    // belongs to the process. A refusal in an earlier test of the same run would use it up and
    // make the count 0.
    PushClient c("http://198.51.100.1:8080", "", "", nullptr, nullptr, Opts());
    c.HostKey = "secret-host-key";
    c.pushMedium(base::Context());
  }
  EXPECT_EQ(log.Matching("[push] refusing to send keys over plain http to 198.51.100.1").size(), 1u);
  EXPECT_TRUE(log.Matching("unreachable").empty());
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("secret-host-key"), std::string::npos);

  // Loopback over http works, also by name; no key means nothing to protect.
  const std::string port = std::to_string(rx.srv.port());
  // Both clients carry a key, so both depend on the loopback exception: the first passes by its
  // address, the second by its name.
  for (const std::string& base : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    PushClient c(base, "api", "", nullptr, nullptr, Opts());
    c.pushMedium(base::Context());
  }
  EXPECT_EQ(rx.srv.RequestCount(kIngestPath), 2u);
  // Other schemes are refused by the transport.
  LogCapture log2;
  // With no key and a scheme other than http, the request gets past the key check and reaches the
  // session, whose protocol list holds only http and https.
  PushClient ftp("ftp://127.0.0.1:" + port, "", "", nullptr, nullptr, Opts());
  ftp.pushMedium(base::Context());
  EXPECT_EQ(log2.Matching("[push] server unreachable: ").size(), 1u);
}

TEST(PushClient, TraceEventsGetTheirContainer) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  PushOptions o = Opts();
  o.containers.socketPath = dir.path() + "/docker.sock";
  o.containers.procRoot = dir.path() + "/proc";
  o.containers.cgroupRoot = dir.path() + "/cg";
  fs::create_directories(dir.path() + "/proc/77");
  // The fixture's links must agree: the engine reports pid 77, this file maps that pid to
  // /docker/web, and the directory of that name under the cgroup root supplies the id. A change to
  // one needs the others changed too.
  std::ofstream(dir.path() + "/proc/77/cgroup") << "0::/docker/web\n";
  fs::create_directories(dir.path() + "/cg/docker/web");
  const uint64_t id = cgroupIDFromPath(dir.path() + "/cg/docker/web");
  ASSERT_NE(id, 0u);
  const std::string longID(64, 'f');
  testing::FakeEngine engine(o.containers.socketPath);
  engine.SetScript([&](const std::string& t) -> testing::Reply {
    if (t == "/containers/json?all=false") {
      return {200, R"([{"Id":")" + longID + R"(","Names":["/web"],"Labels":{"io.kubernetes.pod.name":"pod-1"}}])"};
    }
    return {200, R"({"HostConfig":{"Privileged":true},"State":{"Pid":77}})"};
  });
  ASSERT_TRUE(engine.Start());

  auto tracer = std::make_shared<FakeTracer>();
  // One event for each path through enrichTraceEvent: 0 returns before the lookup, 12345 stands
  // for a cgroup without a container, and the last belongs to the fake container.
  tracer->cgroups = {0, 12345, id};
  PushClient c("http://127.0.0.1:1", "", "", nullptr, tracer, o);
  PushPayload before;
  c.collectFast(before);  // the enricher has no table yet
  EXPECT_FALSE(ToJSON(before.trace_events)[2].contains("container_id"));
  // Run, which starts the enricher, is not used here, so the table is loaded by hand.
  ASSERT_TRUE(c.containers().refresh().ok());
  PushPayload p;
  c.collectFast(p);
  ASSERT_EQ(p.trace_events.size(), 3u);
  const base::Json events = ToJSON(p.trace_events);
  EXPECT_FALSE(events[0].contains("container_id"));
  EXPECT_FALSE(events[1].contains("container_id"));
  EXPECT_FALSE(events[1].contains("is_container"));
  // The engine's id has 64 characters and the event carries the first 12.
  EXPECT_EQ(events[2]["container_id"], std::string(12, 'f'));
  EXPECT_EQ(events[2]["container_name"], "web");
  EXPECT_EQ(events[2]["is_container"], true);
  EXPECT_EQ(events[2]["is_privileged"], true);
  EXPECT_EQ(events[2]["k8s_pod"], "pod-1");
}

TEST(PushClient, EnforcementSentOnceAcrossPushes) {
  Receiver rx;
  rx.srv.Set("/api/internal/host/ingest", Server::Body("", 200));
  auto tracer = std::make_shared<FakeTracer>();
  tracer->enforcement = {1, 2, 3};
  // The second push has no enforcement left, so this repeating trace event is what makes pushFast
  // send at all; without it there would be one request, not two.
  tracer->cgroups = {99};
  PushClient c(rx.Base(""), "", "", nullptr, tracer, Opts());
  c.pushFast(base::Context());
  c.pushFast(base::Context());
  auto reqs = rx.At("");
  ASSERT_EQ(reqs.size(), 2u);
  auto first = base::ParseJSON(reqs[0].body), second = base::ParseJSON(reqs[1].body);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value()["enforcement"].size(), 3u);
  EXPECT_FALSE(second.value().contains("enforcement"));
  // Trace events repeat: the tracer keeps them.
  EXPECT_EQ(second.value()["trace_events"].size(), 1u);
}

TEST(PushClient, ConcurrentCollectsDrainEachRecordOnce) {
  auto tracer = std::make_shared<FakeTracer>();
  // Four threads with ten collects of up to 500 records can take 20000, so these 5000 are drained
  // well before the threads end.
  for (int i = 0; i < 5000; ++i) tracer->enforcement.push_back(i);
  PushClient c("http://127.0.0.1:1", "", "", nullptr, tracer, Opts());
  std::mutex mu;
  std::multiset<int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        PushPayload p;
        c.collectFast(p);
        c.collectMedium(p);
        // Locked only after both collects, so that they overlap between threads; the lock protects
        // nothing but the shared set.
        std::lock_guard lock(mu);
        for (const auto& e : ToJSON(p.enforcement)) seen.insert(e["policy_id"].get<int>());
      }
    });
  }
  for (auto& t : threads) t.join();
  // The multiset's size shows that no record was lost, and the plain set's size that none was
  // handed out twice.
  EXPECT_EQ(seen.size(), 5000u);
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 5000u);
}

TEST(PushClient, RunPushesAllThenTicks) {
  Receiver rx;
  rx.srv.Set("/api/internal/host/ingest", Server::Body("", 204));
  auto tracer = std::make_shared<FakeTracer>();
  // One lasting trace event gives every fast tick something to send; with an idle tracer the fast
  // pushes would be skipped.
  tracer->cgroups = {1};
  PushOptions o = Opts();
  o.fastInterval = std::chrono::milliseconds(50);
  o.mediumInterval = std::chrono::milliseconds(150);
  PushClient c(rx.Base(""), "", "", nullptr, tracer, o);
  base::Context ctx = base::Context::WithCancel();
  std::thread run([&] { c.Run(ctx); });
  // Six requests reach past the first medium tick: the opening push, fast ones at 50, 100 and 150
  // ms, the medium one at 150 and a fast one at 200. A slow machine merges ticks, so the counts
  // below ask only for more than zero.
  ASSERT_TRUE(rx.srv.WaitForRequests(kIngestPath, 6));
  ctx.Cancel();
  // Joined before the requests are read, so that no push is still adding to them.
  run.join();
  auto reqs = rx.At("");
  auto first = base::ParseJSON(reqs[0].body);
  ASSERT_TRUE(first.ok());
  // The first push holds both halves.
  EXPECT_TRUE(first.value().contains("host_info"));
  EXPECT_TRUE(first.value().contains("trace_events"));
  int fast = 0, medium = 0;
  // Starts at 1 to skip the opening push, which holds both halves. After it, host_info occurs only
  // in medium payloads and so tells the kinds apart.
  for (size_t i = 1; i < reqs.size(); ++i) {
    auto j = base::ParseJSON(reqs[i].body);
    ASSERT_TRUE(j.ok());
    (j.value().contains("host_info") ? medium : fast)++;
  }
  EXPECT_GT(fast, 0);
  EXPECT_GT(medium, 0);
}


// With a running dataplane: its metrics, events, status, lists and rule
// statistics reach the payloads as embedded documents.
class PushKernel : public ebpf::testing::KernelTest {};

TEST_F(PushKernel, DataplaneKeys) {
  ebpf::Manager& m = Started(Config());
  Enforce(m);
  ASSERT_TRUE(m.AddToBlocklist("203.0.113.9", 0).ok());
  ASSERT_TRUE(m.AddToAllowlist("198.51.100.7", 0).ok());
  // The fixture keeps ownership of the manager, so the deleter does nothing; the default one would
  // destroy it a second time.
  std::shared_ptr<ebpf::Manager> mgr(&m, [](ebpf::Manager*) {});
  auto tracer = std::make_shared<FakeTracer>();
  PushClient c("http://127.0.0.1:1", "", "", mgr, tracer, Opts());
  // A blocked frame gives an event once the perf task has read it.
  ebpf::testing::Frame f;
  // The source is the address put on the blocklist above, which is why the frame must be dropped.
  f.src = "203.0.113.9";
  ASSERT_EQ(ebpf::testing::TestRun(m.ProgramFd("quarn_xdp_firewall"), ebpf::testing::Build(f)),
            ebpf::testing::kXDPDrop);
  // The test counts on DrainRecentEvents leaving the event in place, since collectFast below has
  // to find it again. Waiting for the metrics as well keeps that collect from running before they
  // can be read.
  ASSERT_TRUE(ebpf::testing::WaitUntil([&] { return !m.DrainRecentEvents(1).empty() && m.ReadMetrics().ok(); }));

  PushPayload fast;
  c.collectFast(fast);
  base::Json jf = ToJSON(fast);
  EXPECT_TRUE(jf["metrics"].is_object());
  ASSERT_TRUE(jf["events"].is_array());
  EXPECT_EQ(jf["events"][0]["src_ip"], "203.0.113.9");

  PushPayload medium;
  c.collectMedium(medium);
  base::Json jm = ToJSON(medium);
  EXPECT_EQ(jm["ebpf_status"]["running"], true);
  EXPECT_TRUE(jm.contains("trace_status"));
  const auto& rs = jm["rule_stats"];
  std::vector<std::string> keys;
  for (auto it = rs.begin(); it != rs.end(); ++it) keys.push_back(it.key());
  // Only the two lists filled above may appear: empty ones are left out, and the tracer has no
  // hits, so trace_policies is missing too.
  EXPECT_EQ(keys, (std::vector<std::string>{"blocklist", "allowlist"}));
  EXPECT_EQ(rs["blocklist"][0]["ip"], "203.0.113.9");
}

}  // namespace
}  // namespace quarn::agent::telemetry
