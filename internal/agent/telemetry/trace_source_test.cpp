/*
 * Checks that the TraceSource adapter passes on the tracer's events, enforcement records, policy
 * hits and statistics unchanged, apart from the container fields it adds. Hand-built raw samples
 * are fed to a trace manager that was never started, and the results are compared with the
 * manager's own JSON. The last part sends the same data through a push client's collectors, which
 * shows which data is read again and which is handed out once.
 */
#include "internal/agent/telemetry/trace_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/ebpf/bpf/layout.h"
#include "internal/ebpf/trace/policy_engine.h"

namespace quarn::agent::telemetry {
namespace {

using ebpf::trace::TraceManager;
using ebpf::trace::TraceManagerConfig;

// One ring-buffer record as the tracer object writes it.
std::vector<uint8_t> Sample(uint32_t type, uint32_t pid, const char* comm, uint64_t cgroup) {
  // Zero initialisation gives each field not set below a known value. The finished struct is then
  // copied byte for byte into the vector, since processSample takes raw bytes.
  ebpf::trace::RawTraceEvent r{};
  r.TimestampNs = 1000;
  r.CgroupID = cgroup;
  r.EventType = type;
  r.PID = pid;
  std::memcpy(r.Comm, comm, std::min(sizeof r.Comm, std::strlen(comm)));  // not NUL-terminated when full
  std::vector<uint8_t> b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

// The tracer is never started: its buffers, statistics and policy engine
// work without a kernel, and processSample is the reader's own path.
struct Tracer {
  // The order of the two members matters: src is built from tm, and members are initialised in the
  // order they are declared.
  std::shared_ptr<TraceManager> tm = std::make_shared<TraceManager>(TraceManagerConfig{"/nonexistent/tracer.o"},
                                                                    [](std::string_view) {});
  std::shared_ptr<TraceSource> src = TracerSource(tm);
};

TEST(TracerSource, EventsAreTheTracersDocumentsWithContainerFields) {
  Tracer t;
  t.tm->processSample(Sample(QUARN_TRACE_OPENAT, 101, "host-proc", 0));
  t.tm->processSample(Sample(QUARN_TRACE_EXECVE, 102, "in-container", 555));
  std::vector<uint64_t> asked;
  // Records each id it is asked about but fills fields only for cgroup 555, so the test sees both
  // an event with a container and one without.
  auto enrich = [&](uint64_t id, TraceContainerFields& f) {
    asked.push_back(id);
    if (id != 555) return;
    f.container_id = "0123456789ab";
    f.container_image = "nginx:1";
    f.container_name = "web";
    f.is_container = true;
    f.is_privileged = true;
    f.k8s_pod = "pod-1";
    f.k8s_namespace = "ns-1";
  };

  PayloadList list;
  t.src->DrainRecentTraceEvents(500, enrich, list);
  ASSERT_EQ(list.size(), 2u);
  const base::Json events = ToJSON(list);
  // The enricher is asked about cgroup 0 as well, once per event and in event order.
  EXPECT_EQ(asked, (std::vector<uint64_t>{0, 555}));
  // Oldest first, each the tracer's own JSON of the event.
  auto held = t.tm->DrainRecentTraceEvents(500);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(events[0], ebpf::trace::ToJSON(held[0]));
  // The expected event is built by filling in by hand the fields that the enricher supplies. The
  // manager's copy lacks them, because enrichment changed only the events fetched by the earlier
  // call.
  held[1].container_id = "0123456789ab";
  held[1].container_image = "nginx:1";
  held[1].container_name = "web";
  held[1].is_container = held[1].is_privileged = true;
  held[1].k8s_pod = "pod-1";
  held[1].k8s_namespace = "ns-1";
  PayloadList own;
  own.Add(ebpf::trace::ToJSON(held[0]));
  own.Add(ebpf::trace::ToJSON(held[1]));
  EXPECT_EQ(list.text(), own.text()) << "the documents' text, byte for byte";
  EXPECT_EQ(events[0]["pid"], 101);
  // Empty container fields are left out of the JSON altogether, not written as empty strings or
  // false.
  EXPECT_FALSE(events[0].contains("container_id"));
  EXPECT_FALSE(events[0].contains("is_container"));
  EXPECT_EQ(events[1]["pid"], 102);
  EXPECT_EQ(events[1]["event_name"], held[1].event_name);
  EXPECT_EQ(events[1]["container_id"], "0123456789ab");
  EXPECT_EQ(events[1]["container_image"], "nginx:1");
  EXPECT_EQ(events[1]["container_name"], "web");
  EXPECT_EQ(events[1]["is_container"], true);
  EXPECT_EQ(events[1]["is_privileged"], true);
  EXPECT_EQ(events[1]["k8s_pod"], "pod-1");
  EXPECT_EQ(events[1]["k8s_namespace"], "ns-1");

  // The tracer keeps its events: a second read sees them again; a limit
  // takes the newest.
  PayloadList newestList;
  // With a limit of 1, only pid 102, the later of the two samples, comes back. The null enricher
  // leaves it without container fields even though its cgroup is 555.
  t.src->DrainRecentTraceEvents(1, nullptr, newestList);
  ASSERT_EQ(newestList.size(), 1u);
  const base::Json newest = ToJSON(newestList);
  EXPECT_EQ(newest[0]["pid"], 102);
  EXPECT_FALSE(newest[0].contains("container_id")) << "no enricher: fields stay empty";
}

TEST(TracerSource, EnforcementDrainedOncePolicyHitsAndStatus) {
  Tracer t;
  ebpf::trace::EnforcementPolicy p;
  p.name = "alert-openat";
  p.enabled = true;
  p.action = "alert";
  p.event_types = {"openat"};
  // The policy needs both the openat type and this command name, so of the two samples below pid
  // 201 matches and pid 202 does not.
  p.match_comm = "qts-target";
  auto added = t.tm->policyEngine().AddPolicy(p);
  ASSERT_TRUE(added.ok()) << added.error().message();
  t.tm->processSample(Sample(QUARN_TRACE_OPENAT, 201, "qts-target", 0));
  t.tm->processSample(Sample(QUARN_TRACE_OPENAT, 202, "other", 0));

  PayloadList logList, again;
  t.src->DrainEnforcementLog(500, logList);
  ASSERT_EQ(logList.size(), 1u);
  const base::Json log = ToJSON(logList);
  EXPECT_EQ(log[0]["policy_id"], added->id);
  EXPECT_EQ(log[0]["action"], "alert");
  t.src->DrainEnforcementLog(500, again);
  EXPECT_TRUE(again.empty()) << "each record is handed out once";
  EXPECT_EQ(t.src->PolicyHits(), (std::vector<std::pair<uint32_t, uint64_t>>{{added->id, 1}}));

  EXPECT_EQ(t.src->Status(), ebpf::trace::ToJSON(t.tm->Status()));
  EXPECT_EQ(t.src->Status()["running"], false);
  auto stats = t.src->Stats();
  ASSERT_TRUE(stats.ok());
  // Statistics count both samples, while the policy hit count above is 1 because only one matched.
  EXPECT_EQ((*stats)["total_events"], 2);

  // Through the push client: the same documents land in its payloads.
  t.tm->processSample(Sample(QUARN_TRACE_OPENAT, 203, "qts-target", 0));
  PushOptions o;
  o.containers.socketPath = "/nonexistent/quarn-test/docker.sock";
  o.hostInfo = [](std::string_view) { return control::HostInfo{}; };
  // The collectors are called directly and Run is not, so the test needs no server at this
  // address. The null manager leaves the tracer as the data source under test.
  PushClient c("http://127.0.0.1:1", "", "", nullptr, t.src, o);
  PushPayload fast, medium;
  c.collectFast(fast);
  c.collectMedium(medium);
  // All three samples are still held by the tracer, with the newest, pid 203, at index 2.
  ASSERT_EQ(fast.trace_events.size(), 3u);
  EXPECT_EQ(ToJSON(fast.trace_events)[2]["pid"], 203);
  // The record for pid 201 was drained earlier in the test, so only the one for pid 203 is left.
  ASSERT_EQ(fast.enforcement.size(), 1u);
  EXPECT_EQ(ToJSON(fast.enforcement)[0]["policy_id"], added->id);
  ASSERT_TRUE(medium.trace_status && medium.trace_stats && medium.rule_stats);
  EXPECT_EQ((*medium.trace_stats)["total_events"], 3);
  // Hit counts are not reset by draining: pids 201 and 203 both matched, which makes 2.
  EXPECT_EQ(medium.rule_stats->dump(),
            R"({"trace_policies":[{"policy_id":)" + std::to_string(added->id) + R"(,"hit_count":2}]})");
}

}  // namespace
}  // namespace quarn::agent::telemetry
