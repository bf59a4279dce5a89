/*
 * Turns fixed-size binary trace samples into readable events, and events, settings and statistics
 * into JSON. A sample passes through ParseRawTraceEvent, which checks its length, and
 * ToTraceEvent, which resolves names, times and addresses and composes a sentence; WriteFields
 * then decides which keys are output. One constant table links event ids, names, categories and
 * mask bits, and the lookups, the filter conversion and the type listing all depend on its order.
 * Nothing here keeps mutable state, so the functions can be called in any order on complete
 * inputs.
 */
#include "internal/ebpf/trace/event_model.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "internal/base/text.h"
#include "internal/ebpf/dataplane/records.h"

namespace quarn::ebpf::trace {

namespace {

// Position is meaning: the entry at index i describes event id i + 1 and mask bit i. Inserting or
// reordering entries would rename events and shift filter bits, so a new type belongs at the end,
// together with its id.
constexpr std::array<TraceEventTypeInfo, kEventTypeCount> kTypes = {{
    {"execve", kCatProcess, "Process executed a command"},
    {"execveat", kCatProcess, "Process executed a command (at)"},
    {"openat", kCatFile, "File opened or created"},
    {"connect", kCatNetwork, "Outbound connection initiated"},
    {"accept", kCatNetwork, "Inbound connection accepted"},
    {"clone", kCatProcess, "Process forked / cloned"},
    {"exit", kCatProcess, "Process exited"},
    {"kill", kCatProcess, "Signal sent to process"},
    {"unlink", kCatFile, "File or directory deleted"},
    {"rename", kCatFile, "File or directory renamed"},
    {"chmod", kCatFile | kCatSecurity, "File permissions changed"},
    {"chown", kCatFile | kCatSecurity, "File ownership changed"},
    {"setuid", kCatSecurity, "User ID changed (privilege escalation)"},
    {"setgid", kCatSecurity, "Group ID changed"},
    {"ptrace", kCatSecurity, "Process trace / debug (injection risk)"},
    {"mount", kCatSecurity | kCatContainer, "Filesystem mounted"},
    {"umount", kCatSecurity, "Filesystem unmounted"},
    {"finit_module", kCatSecurity, "Kernel module loaded"},
    {"mprotect", kCatSecurity, "Memory protection changed (W^X)"},
    {"bind", kCatNetwork, "Port bound"},
    {"socket", kCatNetwork, "Socket created"},
    {"listen", kCatNetwork, "Socket started listening"},
    {"dup3", kCatProcess, "File descriptor duplicated to stdin/out/err"},
    {"pipe2", kCatProcess, "Pipe created"},
    {"prctl", kCatSecurity, "Process control operation"},
    {"memfd_create", kCatSecurity, "Memory-backed file created (fileless malware indicator)"},
    {"init_module", kCatSecurity, "Kernel module loaded (raw image)"},
}};

// The bytes of a fixed field up to its first NUL (all of it without one).
template <size_t N>
std::string fieldText(const char (&f)[N]) {
  // The search is bounded by N, because a completely filled field has no terminator and strlen
  // would run into the next one.
  const void* nul = std::memchr(f, 0, N);
  size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - f) : N;
  return std::string(f, n);
}

// Narrower values are widened to int64 first, so an unsigned 32-bit number such as 4294967295 does
// not print as -1.
std::string dec(int64_t v) { return std::to_string(v); }

// The second code point is the variation selector that asks for the emoji form of the warning
// sign.
const char kWarn[] = "\u26A0\uFE0F";
const char kArrow[] = "\u2192";
const char kDash[] = "\u2014";

}  // namespace

// File names and arguments are arbitrary bytes on Linux, and a fixed-size field can cut a
// multi-byte character in half, while JSON text has to be valid Unicode. Valid input is returned
// unchanged.
std::string JSONSafeText(const std::string& s) { return base::IsValidUTF8(s) ? s : base::SanitizeUTF8(s); }

base::Json JSONSafeList(const std::vector<std::string>& list) {
  base::Json a = base::Json::array();
  for (const auto& s : list) a.push_back(JSONSafeText(s));
  return a;
}

const std::array<TraceEventTypeInfo, kEventTypeCount>& traceEventTypes() { return kTypes; }

// Id 0 and ids beyond the table give nullptr, so callers must check. Id 4 gives kTypes[3],
// "connect". The lower bound also keeps id - 1 from wrapping around.
const TraceEventTypeInfo* LookupEventType(uint32_t id) {
  if (id < 1 || id > kEventTypeCount) return nullptr;
  return &kTypes[id - 1];
}

// Inverse of LookupEventType. The match is exact and case-sensitive, and 0, which is no valid id,
// means not found.
uint32_t EventTypeID(std::string_view name) {
  for (uint32_t i = 0; i < kEventTypeCount; i++)
    if (kTypes[i].Name == name) return i + 1;
  return 0;
}

// Joins the names of the set bits in the order of kNames: kCatFile | kCatSecurity gives
// "file,security". Unlisted bits are ignored; if no listed bit is set, the result is "unknown".
std::string categoryName(uint32_t bits) {
  static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
      {kCatProcess, "process"}, {kCatFile, "file"}, {kCatNetwork, "network"},
      {kCatSecurity, "security"}, {kCatContainer, "container"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(bits & bit)) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out.empty() ? "unknown" : out;
}

std::string_view severityName(uint32_t level) {
  static constexpr std::string_view kNames[] = {"info", "low", "medium", "high", "critical"};
  return level < 5 ? kNames[level] : "unknown";
}

// Inverse of severityName for the levels 0 to 4. "info" has no line of its own: like an empty or
// unrecognised name it gives 0, the lowest threshold.
uint32_t severityLevel(std::string_view name) {
  if (name == "low") return 1;
  if (name == "medium") return 2;
  if (name == "high") return 3;
  if (name == "critical") return 4;
  return 0;
}

// Code 0 and codes without a case both read as "monitor".
std::string_view actionName(uint32_t code) {
  switch (code) {
    case 1: return "alert";
    case 2: return "kill";
    case 3: return "simulate";
    default: return "monitor";
  }
}

// A sample longer than the record is accepted and its tail ignored; a shorter one is rejected
// before the copy can read past its end. Copying also means the sample needs no particular
// alignment.
base::Result<RawTraceEvent> ParseRawTraceEvent(std::span<const uint8_t> sample) {
  if (sample.size() < kRawTraceEventSize)
    return base::Error("trace event too short: " + std::to_string(sample.size()) + " < " +
                       std::to_string(kRawTraceEventSize));
  // The record is packed without gaps (asserted in layout.h), so one copy
  // is the field-by-field copy.
  RawTraceEvent r;
  std::memcpy(&r, sample.data(), kRawTraceEventSize);
  return r;
}

// Families 2 and 10 are Linux's AF_INET and AF_INET6. IPv4 uses only the first four bytes. Other
// families and the all-zero IPv6 address give an empty string, which buildDescription takes as "no
// address".
std::string formatAddr(uint16_t family, const uint8_t (&addr)[16]) {
  if (family == 2) return AddressText(IPKeyFromIP(std::span<const uint8_t>(addr, 4)));
  if (family != 10) return "";
  static const uint8_t kZero[16] = {};
  if (std::memcmp(addr, kZero, 16) == 0) return "";
  // An IPv4-mapped address gives the IPv4 key and so the dotted form.
  return AddressText(IPKeyFromIP(std::span<const uint8_t>(addr, 16)));
}

// Works from the converted event, so the text fields and addr must already be filled in. flags and
// detail have no fixed meaning: each case reads them in the sense of its own event type, for
// instance a signal number and a target PID for kill.
std::string buildDescription(const TraceEvent& e) {
  switch (e.event_type) {
    case QUARN_TRACE_EXECVE:
    case QUARN_TRACE_EXECVEAT:
      return e.args.empty() ? "Executed: " + e.filename : "Executed: " + e.filename + " " + e.args;
    case QUARN_TRACE_OPENAT: {
      // The low two bits of the open flags are the access mode. O_WRONLY | O_CREAT | O_TRUNC is
      // 0x241, and 0x241 & 3 = 1, so it reads "write". O_RDONLY is 0 and cannot be tested as a
      // bit.
      const char* mode = (e.flags & 3) == 1 ? "write" : (e.flags & 3) == 2 ? "read/write" : "read";
      return "Opened " + e.filename + " (" + mode + ")";
    }
    case QUARN_TRACE_CONNECT:
      // "DNS" is judged from port 53 alone; the transport protocol is not looked at.
      if (!e.addr.empty() && e.port != 0)
        return std::string(e.port == 53 ? "DNS" : "TCP") + " connect to " + e.addr + ":" + dec(e.port);
      return "Outbound connection";
    case QUARN_TRACE_ACCEPT: return "Accepted connection on fd " + dec(e.detail);
    case QUARN_TRACE_CLONE: return "Forked child PID " + dec(e.detail);
    case QUARN_TRACE_EXIT: return "Process exited (code=" + dec(e.ret_val) + ")";
    case QUARN_TRACE_KILL: return "Sent signal " + dec(e.detail) + " to PID " + dec(e.flags);
    case QUARN_TRACE_UNLINK: return "Deleted: " + e.filename;
    case QUARN_TRACE_RENAME: return "Renamed: " + e.filename + " " + kArrow + " " + e.args;
    case QUARN_TRACE_CHMOD: {
      char mode[16];
      // Modes are conventionally read in octal: 420 becomes "0644". 16 bytes are enough, as a
      // 32-bit value has at most 11 octal digits.
      std::snprintf(mode, sizeof mode, "%04o", e.flags);
      return "Changed permissions of " + e.filename + " to " + mode;
    }
    case QUARN_TRACE_CHOWN: return "Changed owner of " + e.filename + " to uid=" + dec(e.detail);
    case QUARN_TRACE_SETUID:
      return "setuid(" + dec(e.detail) + ") " + kDash + " " +
             (e.detail == 0 ? "PRIVILEGE ESCALATION TO ROOT" : "privilege change");
    case QUARN_TRACE_SETGID: return "setgid(" + dec(e.detail) + ")";
    case QUARN_TRACE_PTRACE: {
      std::string req;
      // The request numbers are those of Linux ptrace; one without a name here is shown as a
      // number.
      switch (e.detail) {
        case 0: req = "PTRACE_TRACEME"; break;
        case 4: req = "PTRACE_POKETEXT"; break;
        case 5: req = "PTRACE_POKEDATA"; break;
        case 16: req = "PTRACE_ATTACH"; break;
        case 16902: req = "PTRACE_SEIZE"; break;
        default: req = "request=" + dec(e.detail);
      }
      return "ptrace(" + req + ") on PID " + dec(e.flags);
    }
    case QUARN_TRACE_MOUNT: return "Mounted " + e.filename + " on " + e.args;
    case QUARN_TRACE_UMOUNT: return "Unmounted " + e.filename;
    case QUARN_TRACE_FINIT_MODULE:
    case QUARN_TRACE_INIT_MODULE:
      return "Kernel module loaded (fd=" + dec(e.detail) + ", params=" + e.args + ")";
    case QUARN_TRACE_MPROTECT: {
      std::string prot;
      if (e.flags & 1) prot += 'R';
      if (e.flags & 2) prot += 'W';
      if (e.flags & 4) prot += 'X';
      // Write and execute together are what counts: flags 7 gives "RWX" and the violation text,
      // while 5 gives "RX" and the milder one.
      bool wx = (e.flags & 2) && (e.flags & 4);
      return "mprotect(" + prot + ") " + kDash + " " +
             (wx ? "W^X VIOLATION (shellcode indicator)" : "memory made executable");
    }
    case QUARN_TRACE_BIND:
      // Without an address, or with port 0, only the port is shown.
      if (!e.addr.empty() && e.port != 0) return "Bound to " + e.addr + ":" + dec(e.port);
      return "Bound port " + dec(e.port);
    case QUARN_TRACE_SOCKET: {
      std::string domain;
      switch (e.addr_family) {
        case 1: domain = "AF_UNIX"; break;
        case 2: domain = "AF_INET"; break;
        case 10: domain = "AF_INET6"; break;
        case 16: domain = "AF_NETLINK"; break;
        case 33: domain = std::string("AF_RXRPC ") + kWarn + " EXPLOIT VECTOR"; break;
        default: domain = "domain=" + dec(e.addr_family);
      }
      // Linux lets callers combine SOCK_CLOEXEC and SOCK_NONBLOCK with the socket type, so these
      // higher bits are masked off first. 0x80001 becomes 1, SOCK_STREAM.
      uint32_t t = e.detail & 0xff;
      std::string type = t == 1 ? "SOCK_STREAM" : t == 2 ? "SOCK_DGRAM" : t == 3 ? "SOCK_RAW" : "type=" + dec(t);
      // For this event flags is compared with a protocol number. The raw ESP test comes first, so
      // it also decides the text for a family 33 socket that matches both conditions.
      if (t == 3 && e.flags == 50)
        return "Socket created (" + domain + ", " + type + ", IPPROTO_ESP=50) " + kWarn + " Dirty Frag exploit vector";
      if (e.addr_family == 33)
        return "Socket created (" + domain + ") " + kWarn + " xfrm/RxRPC LPE exploit vector (Dirty Frag)";
      return "Socket created (" + domain + ", " + type + ")";
    }
    case QUARN_TRACE_LISTEN: return "Listening on fd " + dec(e.detail) + " (backlog=" + dec(e.flags) + ")";
    case QUARN_TRACE_DUP3: {
      // Descriptors 0, 1 and 2 are named, because redirecting them is what makes a dup3 worth
      // noticing; others appear as "fd N".
      std::string target = e.flags == 0   ? "stdin"
                           : e.flags == 1 ? "stdout"
                           : e.flags == 2 ? "stderr"
                                          : "fd " + dec(e.flags);
      return "Duplicated fd " + dec(e.detail) + " " + kArrow + " " + target;
    }
    case QUARN_TRACE_PIPE2: return "Pipe created";
    case QUARN_TRACE_PRCTL: {
      std::string opt;
      // These are the option numbers of Linux prctl; others are shown as they are.
      switch (e.detail) {
        case 4: opt = "PR_SET_DUMPABLE"; break;
        case 15: opt = "PR_SET_NAME"; break;
        case 22: opt = "PR_SET_SECCOMP"; break;
        case 24: opt = "PR_CAPBSET_DROP"; break;
        case 38: opt = "PR_SET_NO_NEW_PRIVS"; break;
        case 47: opt = "PR_CAP_AMBIENT"; break;
        default: opt = "option=" + dec(e.detail);
      }
      return "prctl(" + opt + ")";
    }
    case QUARN_TRACE_MEMFD_CREATE:
      return "memfd_create(" + e.filename + ") " + kDash + " fileless execution indicator";
    default: {
      // Types without a case use the table's description. An id outside the table gives an empty
      // text, and WriteFields then leaves the key out.
      const TraceEventTypeInfo* t = LookupEventType(e.event_type);
      return t ? std::string(t->Description) : std::string();
    }
  }
}

// boot_offset_ns is added to the kernel timestamp to get nanoseconds since the Unix epoch: an
// offset of 1700000000000000000 and a sample at 5000000000 give 1700000005000000000. Container and
// pod fields are not set here, so they keep their defaults until the caller fills them.
TraceEvent ToTraceEvent(const RawTraceEvent& raw, int64_t boot_offset_ns) {
  TraceEvent e;
  // The sample's clock is the kernel's; a value past int64's range wraps
  // instead of overflowing.
  int64_t wall = static_cast<int64_t>(static_cast<uint64_t>(boot_offset_ns) + raw.TimestampNs);
  e.timestamp_ns = wall;
  // system_clock may tick more coarsely than a nanosecond, so the cast can drop digits from the
  // text form; timestamp_ns keeps them.
  e.timestamp = base::FormatRFC3339NanoLocal(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall))));
  e.cgroup_id = raw.CgroupID;
  e.pid = raw.PID;
  e.tid = raw.TID;
  e.ppid = raw.PPID;
  e.uid = raw.UID;
  e.gid = raw.GID;
  e.event_type = raw.EventType;
  // An unknown type keeps the default name and category bits but is still converted.
  if (const TraceEventTypeInfo* t = LookupEventType(raw.EventType)) {
    e.event_name = t->Name;
    e.category_bits = t->Category;
  }
  e.category = categoryName(e.category_bits);
  e.severity = raw.Severity;
  e.severity_name = severityName(raw.Severity);
  e.comm = fieldText(raw.Comm);
  e.filename = fieldText(raw.Filename);
  e.args = fieldText(raw.Args);
  e.flags = raw.Flags;
  e.ret_val = raw.RetVal;
  e.detail = raw.Detail;
  e.port = raw.Port;
  e.addr_family = raw.AddrFamily;
  e.addr = formatAddr(raw.AddrFamily, raw.Addr);
  e.action = raw.Action;
  e.action_name = actionName(raw.Action);
  e.policy_id = raw.PolicyID;
  e.parent_comm = fieldText(raw.ParentComm);
  e.grandparent_comm = fieldText(raw.GrandparentComm);
  // Has to stay last, since it reads fields assigned above.
  e.description = buildDescription(e);
  return e;
}

// One list of keys serves both output forms, so they cannot drift apart. Identity, type, severity
// and action fields are written always, and comm even when empty; the optional ones are left out
// when empty, zero or false. A reader must therefore take a missing "ret_val" as 0.
template <class S>
void WriteFields(S& s, const TraceEvent& e) {
  s.field("timestamp", e.timestamp);
  s.field("timestamp_ns", e.timestamp_ns);
  s.field("cgroup_id", e.cgroup_id);
  s.field("pid", e.pid);
  s.field("tid", e.tid);
  s.field("ppid", e.ppid);
  s.field("uid", e.uid);
  s.field("gid", e.gid);
  s.field("event_type", e.event_type);
  s.field("event_name", e.event_name);
  s.field("category", e.category);
  s.field("severity", e.severity);
  s.field("severity_name", e.severity_name);
  // Strings that come from processes or containers go through s.text, while names from the
  // constant tables go through s.field.
  auto text = [&](const char* key, const std::string& v, bool omit_empty) {
    if (omit_empty && v.empty()) return;
    s.text(key, v);
  };
  text("comm", e.comm, false);
  text("filename", e.filename, true);
  text("args", e.args, true);
  if (e.flags) s.field("flags", e.flags);
  if (e.ret_val) s.field("ret_val", e.ret_val);
  if (e.detail) s.field("detail", e.detail);
  if (e.port) s.field("port", e.port);
  if (e.addr_family) s.field("addr_family", e.addr_family);
  text("addr", e.addr, true);
  text("description", e.description, true);
  s.field("action", e.action);
  s.field("action_name", e.action_name);
  if (e.policy_id) s.field("policy_id", e.policy_id);
  text("parent_comm", e.parent_comm, true);
  text("grandparent_comm", e.grandparent_comm, true);
  text("container_id", e.container_id, true);
  text("container_image", e.container_image, true);
  text("container_name", e.container_name, true);
  if (e.is_container) s.field("is_container", true);
  if (e.is_privileged) s.field("is_privileged", true);
  text("k8s_pod", e.k8s_pod, true);
  text("k8s_namespace", e.k8s_namespace, true);
}
// The template's body is visible only in this source file, so both sink types are instantiated
// here for other files to link against. A new sink needs its own line.
template void WriteFields(JSONFields&, const TraceEvent&);
template void WriteFields(JSONTextFields&, const TraceEvent&);

base::Json ToJSON(const TraceEvent& e) { return FieldsValue(e); }

void AppendJSON(JSONText& w, const TraceEvent& e) { AppendFieldsObject(w, e); }

// Starts from an all-zero struct, so AgentPid stays 0 unless filter_self is set. filtered_pids has
// no counterpart here and is not carried over.
TraceConfigBPF ToBPF(const TraceConfigAPI& c, uint32_t agent_pid) {
  TraceConfigBPF b{};
  b.Enabled = c.enabled ? 1 : 0;
  // A missing list and an empty one both mean no restriction, so every bit is set, including those
  // above the last known type.
  if (!c.event_types || c.event_types->empty()) {
    b.EventMaskLo = 0xffffffffu;
  } else {
    for (const auto& name : *c.event_types)
      if (uint32_t id = EventTypeID(name)) b.EventMaskLo |= 1u << (id - 1);
  }
  b.MinSeverity = severityLevel(c.min_severity);
  if (c.filter_self) {
    b.FilterOwnPid = 1;
    b.AgentPid = agent_pid;
  }
  return b;
}

// Not an exact inverse of ToBPF: an unrestricted filter comes back as the full list of known
// names, and filtered_pids stays unset. Bits beyond the table are ignored.
TraceConfigAPI TraceConfigFromBPF(const TraceConfigBPF& b) {
  TraceConfigAPI c;
  c.enabled = b.Enabled != 0;
  for (uint32_t id = 1; id <= kEventTypeCount; id++) {
    if (!(b.EventMaskLo & (1u << (id - 1)))) continue;
    // The list is created with the first set bit, so an empty list is never returned.
    if (!c.event_types) c.event_types.emplace();
    c.event_types->emplace_back(kTypes[id - 1].Name);
  }
  c.min_severity = severityName(b.MinSeverity);
  c.filter_self = b.FilterOwnPid != 0;
  return c;
}

// Both optional lists keep their key and appear as null when unset, so clients can tell "not set"
// from an empty list.
base::Json ToJSON(const TraceConfigAPI& c) {
  base::Json j = base::Json::object();
  j["enabled"] = c.enabled;
  if (c.event_types) {
    j["event_types"] = JSONSafeList(*c.event_types);
  } else {
    j["event_types"] = nullptr;
  }
  j["min_severity"] = JSONSafeText(c.min_severity);
  j["filter_self"] = c.filter_self;
  if (c.filtered_pids) j["filtered_pids"] = *c.filtered_pids;
  else j["filtered_pids"] = nullptr;
  return j;
}

// Reads into a local copy and assigns out only at the end, so a bad field leaves the caller's
// settings untouched. Event names are not checked against the table here; ToBPF drops the ones it
// does not know.
base::Error FromJSON(const base::Json& j, TraceConfigAPI& out) {
  if (!j.is_object()) return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(j)) + " into object");
  TraceConfigAPI c;
  if (auto e = base::ReadField(j, "enabled", c.enabled); !e.ok()) return e;
  std::vector<std::string> types;
  bool has_types = false;
  // Records whether the key occurs at all, because an empty vector alone could not distinguish an
  // absent list from an empty one. filtered_pids below is handled the same way.
  base::ForEachField(j, "event_types", [&](const base::Json&) { has_types = true; });
  if (has_types) {
    if (auto e = base::ReadField(j, "event_types", types); !e.ok()) return e;
    c.event_types = std::move(types);
  }
  if (auto e = base::ReadField(j, "min_severity", c.min_severity); !e.ok()) return e;
  if (auto e = base::ReadField(j, "filter_self", c.filter_self); !e.ok()) return e;
  std::vector<uint32_t> pids;
  bool has_pids = false;
  base::ForEachField(j, "filtered_pids", [&](const base::Json&) { has_pids = true; });
  if (has_pids) {
    if (auto e = base::ReadField(j, "filtered_pids", pids); !e.ok()) return e;
    c.filtered_pids = std::move(pids);
  }
  out = std::move(c);
  return {};
}

namespace {
base::Json countsJSON(const std::map<std::string, uint64_t>& m) {
  base::Json j = base::Json::object();
  // Should two keys become equal once sanitised, the later one's count replaces the earlier.
  for (const auto& [k, v] : m) j[JSONSafeText(k)] = v;  // std::map: sorted keys
  return j;
}
}  // namespace

base::Json ToJSON(const TraceStats& s) {
  base::Json j = base::Json::object();
  j["total_events"] = s.total_events;
  j["event_counts"] = countsJSON(s.event_counts);
  j["by_severity"] = countsJSON(s.by_severity);
  j["by_category"] = countsJSON(s.by_category);
  j["buffer_used"] = s.buffer_used;
  j["buffer_total"] = s.buffer_total;
  j["uptime_ms"] = s.uptime_ms;
  return j;
}

base::Json ToJSON(const TraceStatus& s) {
  base::Json j = base::Json::object();
  j["running"] = s.running;
  j["probes"] = s.probes;
  j["probe_names"] = s.probe_names;
  j["events_total"] = s.events_total;
  j["events_dropped"] = s.events_dropped;
  j["uptime_ms"] = s.uptime_ms;
  j["ringbuf_size_mb"] = s.ringbuf_size_mb;
  j["enforcement"] = s.enforcement;
  j["policies_total"] = s.policies_total;
  return j;
}

// Lists the table with the same 1-based ids that events carry. Combined categories are spelled
// out, so "mount" shows "security,container".
std::vector<eventTypeInfo> EventTypeList() {
  std::vector<eventTypeInfo> out;
  out.reserve(kEventTypeCount);
  for (uint32_t id = 1; id <= kEventTypeCount; id++) {
    const auto& t = kTypes[id - 1];
    out.push_back({id, std::string(t.Name), categoryName(t.Category), std::string(t.Description)});
  }
  return out;
}

base::Json ToJSON(const eventTypeInfo& r) {
  base::Json j = base::Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["category"] = r.category;
  j["description"] = r.description;
  return j;
}

}  // namespace quarn::ebpf::trace
