// Trace event model: the tracer object's kernel records (layout.h), the table
// of the 27 event types, the JSON records of events, configuration,
// statistics and status, and the conversion of a ring-buffer record into a
// described JSON event.
//
// Everything here is pure and safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/ebpf/bpf/layout.h"
#include "internal/ebpf/dataplane/json_text.h"

namespace quarn::ebpf::trace {

using layout::RawTraceEvent;
using layout::TraceConfigBPF;
using layout::TraceEnforceRuleBPF;

inline constexpr size_t kRawTraceEventSize = sizeof(RawTraceEvent);
inline constexpr uint32_t kEventTypeCount = QUARN_TRACE_TYPE_COUNT;

// Category bits of an event type.
inline constexpr uint32_t kCatProcess = 1, kCatFile = 2, kCatNetwork = 4, kCatSecurity = 8, kCatContainer = 16;

struct TraceEventTypeInfo {
  std::string_view Name;
  uint32_t Category = 0;
  std::string_view Description;
};

// traceEventTypes: index id - 1 holds type id (1 to 27).
const std::array<TraceEventTypeInfo, kEventTypeCount>& traceEventTypes();
// The type record of an id, or null for an id outside the table.
const TraceEventTypeInfo* LookupEventType(uint32_t id);
// The id of a type name compared exactly, or 0.
uint32_t EventTypeID(std::string_view name);

// "process", "file", "network", "security", "container" of the set bits in
// that order joined by ","; "unknown" when no known bit is set.
std::string categoryName(uint32_t bits);

// 0 "info" ... 4 "critical", others "unknown".
std::string_view severityName(uint32_t level);
// Exactly "low", "medium", "high", "critical" give 1 to 4; any other text 0.
// Callers that ignore case lower-case first.
uint32_t severityLevel(std::string_view name);
// 0 "monitor", 1 "alert", 2 "kill", 3 "simulate"; others "monitor".
std::string_view actionName(uint32_t code);

// A described event as it leaves the agent.
struct TraceEvent {
  std::string timestamp;
  int64_t timestamp_ns = 0;
  uint64_t cgroup_id = 0;
  uint32_t pid = 0, tid = 0, ppid = 0, uid = 0, gid = 0;
  uint32_t event_type = 0;
  std::string event_name;
  std::string category;
  uint32_t category_bits = 0;  // not written; the buffers sort by it
  uint32_t severity = 0;
  std::string severity_name;
  std::string comm, filename, args;
  uint32_t flags = 0;
  int64_t ret_val = 0;
  uint32_t detail = 0;
  uint16_t port = 0, addr_family = 0;
  std::string addr;
  std::string description;
  uint32_t action = 0;
  std::string action_name;
  uint32_t policy_id = 0;
  std::string parent_comm, grandparent_comm;
  // Filled only by the telemetry push client.
  std::string container_id, container_image, container_name;
  bool is_container = false, is_privileged = false;
  std::string k8s_pod, k8s_namespace;
};

// The first 520 bytes of a sample field by field; a longer sample's tail is
// ignored. Shorter: "trace event too short: %d < 520".
base::Result<RawTraceEvent> ParseRawTraceEvent(std::span<const uint8_t> sample);

// boot_offset_ns: Unix wall-clock time minus CLOCK_MONOTONIC time.
TraceEvent ToTraceEvent(const RawTraceEvent& raw, int64_t boot_offset_ns);

// Family 2: dotted quad of the first four bytes; family 10: the IPv6 text
// (IPv4-mapped in dotted form), empty when all zero; other families empty.
std::string formatAddr(uint16_t family, const uint8_t (&addr)[16]);

// The one-line description of an event by its type.
std::string buildDescription(const TraceEvent& e);

// s unchanged when it is valid UTF-8, else with each invalid byte as U+FFFD:
// every text this package writes into JSON goes through it.
std::string JSONSafeText(const std::string& s);
base::Json JSONSafeList(const std::vector<std::string>& list);

// Keys in the documented order; empty optional fields left out. Invalid
// UTF-8 in texts is written as U+FFFD.
base::Json ToJSON(const TraceEvent& e);
// The same fields into a sink of json_text.h (JSONFields, JSONTextFields).
template <class S>
void WriteFields(S& s, const TraceEvent& e);
// Writes the text of ToJSON(e).dump().
void AppendJSON(JSONText& w, const TraceEvent& e);

// How many of held items a read with this limit takes: the limit when
// 0 < limit <= held, else all of them.
inline size_t LimitCount(int limit, size_t held) {
  return limit > 0 && static_cast<size_t>(limit) <= held ? static_cast<size_t>(limit) : held;
}

// ---- configuration ----

struct TraceConfigAPI {
  bool enabled = false;
  std::optional<std::vector<std::string>> event_types;  // null: none listed
  std::string min_severity;
  bool filter_self = false;
  std::optional<std::vector<uint32_t>> filtered_pids;  // accepted, never applied
  bool operator==(const TraceConfigAPI&) const = default;
};

TraceConfigBPF ToBPF(const TraceConfigAPI& c, uint32_t agent_pid);
TraceConfigAPI TraceConfigFromBPF(const TraceConfigBPF& b);
base::Json ToJSON(const TraceConfigAPI& c);
// Keys match without regard to case; a wrong type fails, naming the key.
base::Error FromJSON(const base::Json& j, TraceConfigAPI& out);

// ---- statistics and status ----

struct TraceStats {
  uint64_t total_events = 0;
  std::map<std::string, uint64_t> event_counts, by_severity, by_category;  // sorted keys
  uint64_t buffer_used = 0, buffer_total = 0;
  int64_t uptime_ms = 0;
};
base::Json ToJSON(const TraceStats& s);

struct TraceStatus {
  bool running = false;
  int probes = 0;
  std::vector<std::string> probe_names;
  uint64_t events_total = 0, events_dropped = 0;
  int64_t uptime_ms = 0;
  int ringbuf_size_mb = 16;
  bool enforcement = false;
  int policies_total = 0;
};
base::Json ToJSON(const TraceStatus& s);

// One row of the event-type list.
struct eventTypeInfo {
  uint32_t id = 0;
  std::string name, category, description;
};
std::vector<eventTypeInfo> EventTypeList();
base::Json ToJSON(const eventTypeInfo& r);

}  // namespace quarn::ebpf::trace
