/*
 * Pins the behaviour of the trace event model by feeding it hand-built kernel records and
 * comparing the results with literal values. Small helpers fill a zeroed record, which then passes
 * through the model's stages: parsing from bytes, conversion to a described event, and writing as
 * JSON. Other tests cover the type, severity and action tables, the configuration in its API and
 * kernel forms, and the statistics and status JSON. Expected texts are compared whole, so a
 * changed word, key order or padding in the model shows up here. The tests share no state and need
 * no running tracer.
 */
#include "internal/ebpf/trace/event_model.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "internal/base/text.h"

namespace quarn::ebpf::trace {
namespace {

// Every other field stays zero, so a test sets just the fields its expected text depends on.
RawTraceEvent Raw(uint32_t type) {
  RawTraceEvent r{};
  r.EventType = type;
  return r;
}

// Copies at most N bytes and clears the rest. A text of N bytes or more leaves the field without a
// terminating NUL, so the reader of the field has to stop at its size.
template <size_t N>
void Put(char (&f)[N], std::string_view s) {
  std::memset(f, 0, N);
  std::memcpy(f, s.data(), std::min(N, s.size()));
}

// Family 2 is AF_INET. All 16 address bytes are cleared first because inet_pton writes only four
// for IPv4, in network order.
void PutV4(RawTraceEvent& r, const char* text) {
  r.AddrFamily = 2;
  std::memset(r.Addr, 0, 16);
  inet_pton(AF_INET, text, r.Addr);
}

// The record's memory as a ring-buffer sample. The extra bytes keep the filler 0xee rather than
// zero, so they look like real trailing data and not like padding.
std::vector<uint8_t> Bytes(const RawTraceEvent& r, size_t extra = 0) {
  std::vector<uint8_t> b(sizeof r + extra, 0xee);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

TEST(EventTypes, TableAndCategories) {
  ASSERT_EQ(traceEventTypes().size(), 27u);
  EXPECT_EQ(LookupEventType(1)->Name, "execve");
  EXPECT_EQ(LookupEventType(27)->Name, "init_module");
  // Ids start at 1, so 0 and 28 are the two nearest values outside the table; both must give null
  // and not a neighbouring row.
  EXPECT_EQ(LookupEventType(0), nullptr);
  EXPECT_EQ(LookupEventType(28), nullptr);
  EXPECT_EQ(EventTypeID("memfd_create"), 26u);
  EXPECT_EQ(EventTypeID("EXECVE"), 0u);
  // Bits outside the five known ones are dropped, not reported: 16 | 64 still reads "container".
  // Only when no known bit is left, as with 0 or 32, does the text become "unknown".
  struct {
    uint32_t bits;
    const char* want;
  } cats[] = {{0, "unknown"}, {1, "process"}, {2 | 8, "file,security"}, {8 | 16, "security,container"},
              {31, "process,file,network,security,container"}, {32, "unknown"}, {16 | 64, "container"}};
  for (const auto& c : cats) EXPECT_EQ(categoryName(c.bits), c.want) << c.bits;
  EXPECT_EQ(severityName(0), "info");
  EXPECT_EQ(severityName(4), "critical");
  EXPECT_EQ(severityName(5), "unknown");
  EXPECT_EQ(severityLevel("high"), 3u);
  // The lookup is exact, so "High" gives 0 like any unknown text. "info" gives 0 as well, which is
  // also its real level, so the result alone cannot tell the two apart.
  EXPECT_EQ(severityLevel("High"), 0u);
  EXPECT_EQ(severityLevel("info"), 0u);
  EXPECT_EQ(actionName(2), "kill");
  EXPECT_EQ(actionName(3), "simulate");
  // Unknown action codes fall back to "monitor", unlike unknown severities, which are named
  // "unknown".
  EXPECT_EQ(actionName(9), "monitor");
  auto list = EventTypeList();
  ASSERT_EQ(list.size(), 27u);
  // Row 10 holds id 11, since the list starts at id 1. The two categories come from one value with
  // both the file and security bits set.
  EXPECT_EQ(ToJSON(list[10]).dump(),
            R"({"id":11,"name":"chmod","category":"file,security","description":"File permissions changed"})");
}

TEST(ParseRawTraceEvent, LengthsAndFields) {
  RawTraceEvent r = Raw(3);
  r.TimestampNs = 123;
  r.PID = 42;
  r.PolicyID = 7;
  // One byte short of a record, the largest length that must still be refused.
  auto bad = ParseRawTraceEvent(std::vector<uint8_t>(519));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "trace event too short: 519 < 520");
  EXPECT_EQ(ParseRawTraceEvent({}).error().message(), "trace event too short: 0 < 520");
  auto ok = ParseRawTraceEvent(Bytes(r, 16));  // a longer sample: tail ignored
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->TimestampNs, 123u);
  EXPECT_EQ(ok->PID, 42u);
  EXPECT_EQ(ok->PolicyID, 7u);
}

// Type 0 has no table row, so name and description stay empty while the category reads "unknown".
// Severity 0 and action 0 are valid codes and get their names.
TEST(ToTraceEvent, AllZeroRecordAndFallbacks) {
  TraceEvent e = ToTraceEvent(RawTraceEvent{}, 0);
  EXPECT_EQ(e.event_type, 0u);
  EXPECT_EQ(e.event_name, "");
  EXPECT_EQ(e.category, "unknown");
  EXPECT_EQ(e.severity_name, "info");
  EXPECT_EQ(e.action_name, "monitor");
  EXPECT_EQ(e.addr, "");
  EXPECT_EQ(e.description, "");
  // Type 99 lies past the table, and severity 7 and action 5 are past their last codes. The
  // conversion must still return an event instead of failing.
  RawTraceEvent r = Raw(99);
  r.Severity = 7;
  r.Action = 5;
  e = ToTraceEvent(r, 0);
  EXPECT_EQ(e.category, "unknown");
  EXPECT_EQ(e.severity_name, "unknown");
  EXPECT_EQ(e.action_name, "monitor");
  EXPECT_EQ(e.description, "");
}

TEST(ToTraceEvent, TimesTextsAndCopies) {
  RawTraceEvent r = Raw(1);
  r.TimestampNs = 500;  // + offset: 1700000000.5 s
  r.CgroupID = 99;
  r.PID = 1, r.TID = 2, r.PPID = 3, r.UID = 4, r.GID = 5;
  r.RetVal = -2;
  std::memset(r.Comm, 'c', sizeof r.Comm);          // no NUL: all 16 bytes
  std::memset(r.Filename, 'f', sizeof r.Filename);  // fills the field
  Put(r.Args, "-a -b");
  Put(r.ParentComm, "bash");
  Put(r.GrandparentComm, "sshd");
  // The offset holds a -500 that cancels the sample's 500 ns: 500 + (1700000000500000000 - 500) =
  // 1700000000500000000. A conversion that left out either term would miss this value.
  TraceEvent e = ToTraceEvent(r, 1700000000LL * 1000000000LL + 500000000LL - 500);
  EXPECT_EQ(e.timestamp_ns, 1700000000500000000LL);
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500LL));
  // The expected text comes from the same local-time formatter, so the test passes in any time
  // zone. The search for ".5" then checks the fraction independently of the zone.
  EXPECT_EQ(e.timestamp, base::FormatRFC3339NanoLocal(t));
  EXPECT_NE(e.timestamp.find(".5"), std::string::npos);
  EXPECT_EQ(e.comm, std::string(16, 'c'));
  EXPECT_EQ(e.filename, std::string(256, 'f'));
  EXPECT_EQ(e.parent_comm, "bash");
  EXPECT_EQ(e.grandparent_comm, "sshd");
  EXPECT_EQ(e.cgroup_id, 99u);
  EXPECT_EQ(e.ret_val, -2);
  // The description is built from the full 256-byte name, with one space before the arguments.
  EXPECT_EQ(e.description, "Executed: " + std::string(256, 'f') + " -a -b");
  // A whole second has no fraction.
  r.TimestampNs = 0;
  EXPECT_EQ(ToTraceEvent(r, 1700000000LL * 1000000000LL).timestamp.find('.'), std::string::npos);
  // Any sample time past int64's range wraps (found by fuzzing: it overflowed).
  r.TimestampNs = UINT64_MAX;
  // UINT64_MAX taken as int64 is -1, so the sum ends one nanosecond below the offset.
  EXPECT_EQ(ToTraceEvent(r, 1700000000LL * 1000000000LL).timestamp_ns, 1700000000LL * 1000000000LL - 1);
  r.TimestampNs = INT64_MAX;
  // INT64_MAX + 1 wraps to INT64_MIN. The formatter must still cope with that far-off time and
  // return some text.
  e = ToTraceEvent(r, 1);
  EXPECT_EQ(e.timestamp_ns, INT64_MIN);
  EXPECT_FALSE(e.timestamp.empty());
}

TEST(FormatAddr, Families) {
  uint8_t a[16] = {};
  EXPECT_EQ(formatAddr(2, a), "0.0.0.0");
  EXPECT_EQ(formatAddr(10, a), "");
  EXPECT_EQ(formatAddr(0, a), "");
  EXPECT_EQ(formatAddr(1, a), "");
  inet_pton(AF_INET6, "2001:db8::5", a);
  EXPECT_EQ(formatAddr(10, a), "2001:db8::5");
  // The family stays 10, but an IPv4-mapped address is written in dotted form.
  inet_pton(AF_INET6, "::ffff:192.0.2.9", a);
  EXPECT_EQ(formatAddr(10, a), "192.0.2.9");
  std::memset(a, 0, 16);
  inet_pton(AF_INET, "10.0.0.5", a);
  a[4] = 7;  // bytes after the first four do not count for IPv4
  EXPECT_EQ(formatAddr(2, a), "10.0.0.5");
}

// Runs each case through the whole conversion, so the address text and the field copies are
// exercised along with the wording.
TEST(BuildDescription, EveryForm) {
  struct Case {
    const char* name;
    uint32_t type;
    // Changes a zeroed record that already has its type; fields it leaves alone count as 0 or
    // empty.
    std::function<void(RawTraceEvent&)> fill;
    std::string want;
  };
  // The inner lambda captures by copy because it runs after v4 has returned. The pointer ip stays
  // valid because the cases pass string literals.
  auto v4 = [](const char* ip, uint16_t port) {
    return [=](RawTraceEvent& r) {
      PutV4(r, ip);
      r.Port = port;
    };
  };
  // Flags and Detail mean something different for each type. For open, the low two bits of Flags
  // pick the mode: 01 | 0100 has 1 there and reads "write", while 3 falls back to "read". For
  // chmod, Flags is the mode, shown in octal with at least four digits: 420 gives 0644 and 0 gives
  // 0000. For socket, Detail is the type, and the extra bits 0x800 and 0x80000 do not affect its
  // name. For kill, Detail is the signal and Flags the target PID; for dup3 they are the old and
  // new fd.
  std::vector<Case> cases = {
      {"exec no args", 1, [](auto& r) { Put(r.Filename, "/bin/ls"); }, "Executed: /bin/ls"},
      {"execveat args", 2, [](auto& r) { Put(r.Filename, "/bin/ls"), Put(r.Args, "-l"); }, "Executed: /bin/ls -l"},
      {"open read", 3, [](auto& r) { Put(r.Filename, "/etc/passwd"), r.Flags = 0; }, "Opened /etc/passwd (read)"},
      {"open write", 3, [](auto& r) { Put(r.Filename, "/x"), r.Flags = 01 | 0100; }, "Opened /x (write)"},
      {"open rw", 3, [](auto& r) { Put(r.Filename, "/x"), r.Flags = 2; }, "Opened /x (read/write)"},
      {"open 3", 3, [](auto& r) { Put(r.Filename, "/x"), r.Flags = 3; }, "Opened /x (read)"},
      {"dns", 4, v4("10.0.0.5", 53), "DNS connect to 10.0.0.5:53"},
      {"tcp", 4, v4("10.0.0.5", 443), "TCP connect to 10.0.0.5:443"},
      {"connect no port", 4, v4("10.0.0.5", 0), "Outbound connection"},
      {"connect no addr", 4, [](auto& r) { r.Port = 80; }, "Outbound connection"},
      {"accept", 5, [](auto& r) { r.Detail = 7; }, "Accepted connection on fd 7"},
      {"clone", 6, [](auto& r) { r.Detail = 1234; }, "Forked child PID 1234"},
      {"exit", 7, [](auto& r) { r.RetVal = -1; }, "Process exited (code=-1)"},
      {"kill", 8, [](auto& r) { r.Detail = 9, r.Flags = 77; }, "Sent signal 9 to PID 77"},
      {"unlink", 9, [](auto& r) { Put(r.Filename, "/tmp/a"); }, "Deleted: /tmp/a"},
      {"rename", 10, [](auto& r) { Put(r.Filename, "/a"), Put(r.Args, "/b"); }, "Renamed: /a \u2192 /b"},
      {"chmod", 11, [](auto& r) { Put(r.Filename, "/a"), r.Flags = 420; }, "Changed permissions of /a to 0644"},
      {"chmod suid", 11, [](auto& r) { Put(r.Filename, "/a"), r.Flags = 04755; },
       "Changed permissions of /a to 4755"},
      {"chmod zero", 11, [](auto& r) { Put(r.Filename, "/a"); }, "Changed permissions of /a to 0000"},
      {"chown", 12, [](auto& r) { Put(r.Filename, "/a"), r.Detail = 1000; }, "Changed owner of /a to uid=1000"},
      {"setuid root", 13, [](auto& r) { r.Detail = 0; }, "setuid(0) \u2014 PRIVILEGE ESCALATION TO ROOT"},
      {"setuid user", 13, [](auto& r) { r.Detail = 1000; }, "setuid(1000) \u2014 privilege change"},
      {"setgid", 14, [](auto& r) { r.Detail = 5; }, "setgid(5)"},
      {"ptrace attach", 15, [](auto& r) { r.Detail = 16, r.Flags = 9; }, "ptrace(PTRACE_ATTACH) on PID 9"},
      {"ptrace seize", 15, [](auto& r) { r.Detail = 16902, r.Flags = 9; }, "ptrace(PTRACE_SEIZE) on PID 9"},
      {"ptrace traceme", 15, [](auto& r) { r.Detail = 0; }, "ptrace(PTRACE_TRACEME) on PID 0"},
      {"ptrace poke", 15, [](auto& r) { r.Detail = 5, r.Flags = 1; }, "ptrace(PTRACE_POKEDATA) on PID 1"},
      {"ptrace other", 15, [](auto& r) { r.Detail = 12, r.Flags = 3; }, "ptrace(request=12) on PID 3"},
      {"mount", 16, [](auto& r) { Put(r.Filename, "/dev/sda1"), Put(r.Args, "/mnt"); }, "Mounted /dev/sda1 on /mnt"},
      {"umount", 17, [](auto& r) { Put(r.Filename, "/mnt"); }, "Unmounted /mnt"},
      {"finit", 18, [](auto& r) { r.Detail = 3, Put(r.Args, "x=1"); }, "Kernel module loaded (fd=3, params=x=1)"},
      {"init", 27, [](auto& r) { r.Detail = 0; }, "Kernel module loaded (fd=0, params=)"},
      {"mprotect rwx", 19, [](auto& r) { r.Flags = 7; }, "mprotect(RWX) \u2014 W^X VIOLATION (shellcode indicator)"},
      {"mprotect rx", 19, [](auto& r) { r.Flags = 5; }, "mprotect(RX) \u2014 memory made executable"},
      {"mprotect none", 19, [](auto& r) { r.Flags = 0; }, "mprotect() \u2014 memory made executable"},
      {"bind v4 any", 20, v4("0.0.0.0", 80), "Bound to 0.0.0.0:80"},
      {"bind v6 any", 20, [](auto& r) { r.AddrFamily = 10, r.Port = 80; }, "Bound port 80"},
      {"bind port 0", 20, v4("127.0.0.1", 0), "Bound port 0"},
      {"socket inet stream", 21, [](auto& r) { r.AddrFamily = 2, r.Detail = 1 | 0x80000; },
       "Socket created (AF_INET, SOCK_STREAM)"},
      {"socket esp", 21, [](auto& r) { r.AddrFamily = 2, r.Detail = 3 | 0x800 | 0x80000, r.Flags = 50; },
       "Socket created (AF_INET, SOCK_RAW, IPPROTO_ESP=50) \u26A0\uFE0F Dirty Frag exploit vector"},
      {"socket rxrpc", 21, [](auto& r) { r.AddrFamily = 33, r.Detail = 2; },
       "Socket created (AF_RXRPC \u26A0\uFE0F EXPLOIT VECTOR) \u26A0\uFE0F xfrm/RxRPC LPE exploit vector (Dirty Frag)"},
      {"socket other", 21, [](auto& r) { r.AddrFamily = 17, r.Detail = 10; }, "Socket created (domain=17, type=10)"},
      {"socket unix dgram", 21, [](auto& r) { r.AddrFamily = 1, r.Detail = 2; }, "Socket created (AF_UNIX, SOCK_DGRAM)"},
      {"socket netlink raw", 21, [](auto& r) { r.AddrFamily = 16, r.Detail = 3; },
       "Socket created (AF_NETLINK, SOCK_RAW)"},
      {"socket inet6", 21, [](auto& r) { r.AddrFamily = 10, r.Detail = 1; }, "Socket created (AF_INET6, SOCK_STREAM)"},
      {"listen", 22, [](auto& r) { r.Detail = 3, r.Flags = 128; }, "Listening on fd 3 (backlog=128)"},
      {"dup3 stderr", 23, [](auto& r) { r.Detail = 5, r.Flags = 2; }, "Duplicated fd 5 \u2192 stderr"},
      {"dup3 stdin", 23, [](auto& r) { r.Detail = 5, r.Flags = 0; }, "Duplicated fd 5 \u2192 stdin"},
      {"dup3 other", 23, [](auto& r) { r.Detail = 5, r.Flags = 9; }, "Duplicated fd 5 \u2192 fd 9"},
      {"pipe2", 24, [](auto&) {}, "Pipe created"},
      {"prctl name", 25, [](auto& r) { r.Detail = 15; }, "prctl(PR_SET_NAME)"},
      {"prctl ambient", 25, [](auto& r) { r.Detail = 47; }, "prctl(PR_CAP_AMBIENT)"},
      {"prctl other", 25, [](auto& r) { r.Detail = 99; }, "prctl(option=99)"},
      {"memfd", 26, [](auto& r) { Put(r.Filename, "x"); }, "memfd_create(x) \u2014 fileless execution indicator"},
  };
  // The case name is printed on a mismatch, which tells apart the many cases that share a type.
  for (const auto& c : cases) {
    RawTraceEvent r = Raw(c.type);
    c.fill(r);
    EXPECT_EQ(ToTraceEvent(r, 0).description, c.want) << c.name;
  }
}

TEST(TraceEventJSON, KeyOrderOmissionsAndInvalidUTF8) {
  RawTraceEvent r = Raw(4);
  r.TimestampNs = 1;
  r.PID = 10;
  // 0xff cannot occur in UTF-8, so it must come out as U+FFFD, the bytes EF BF BD. The escape ends
  // by itself, since r is not a hex digit.
  Put(r.Comm, "cu\xffrl");
  PutV4(r, "127.0.0.1");
  r.Port = 8080;
  TraceEvent e = ToTraceEvent(r, 0);
  // The real text depends on the local time zone, so a fixed one replaces it before the
  // whole-string comparison.
  e.timestamp = "T";
  std::string got = ToJSON(e).dump();
  // Zero ids, severity and action are written, while zero flags, ret_val, detail and policy_id and
  // the empty texts are left out.
  EXPECT_EQ(got,
            "{\"timestamp\":\"T\",\"timestamp_ns\":1,\"cgroup_id\":0,\"pid\":10,\"tid\":0,\"ppid\":0,\"uid\":0,"
            "\"gid\":0,\"event_type\":4,\"event_name\":\"connect\",\"category\":\"network\",\"severity\":0,"
            "\"severity_name\":\"info\",\"comm\":\"cu\xEF\xBF\xBDrl\",\"port\":8080,\"addr_family\":2,"
            "\"addr\":\"127.0.0.1\",\"description\":\"TCP connect to 127.0.0.1:8080\",\"action\":0,"
            "\"action_name\":\"monitor\"}");
  EXPECT_TRUE(base::IsValidUTF8(got));
  // Optional keys when set, including the container keys of the push client.
  e.flags = 1, e.ret_val = -1, e.detail = 2, e.policy_id = 3, e.filename = "f", e.args = "a";
  // With every optional member set, only the keys and their order are compared; the values do not
  // matter here.
  e.parent_comm = "p", e.grandparent_comm = "g", e.container_id = "abc", e.is_container = true;
  e.is_privileged = true, e.k8s_pod = "pod", e.k8s_namespace = "ns", e.container_image = "i";
  e.container_name = "n";
  auto j = ToJSON(e);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // A full list in order, so a missing, extra or moved key fails. category_bits is absent because
  // it is not part of the JSON.
  std::vector<std::string> want = {"timestamp", "timestamp_ns", "cgroup_id", "pid", "tid", "ppid", "uid", "gid",
                                   "event_type", "event_name", "category", "severity", "severity_name", "comm",
                                   "filename", "args", "flags", "ret_val", "detail", "port", "addr_family", "addr",
                                   "description", "action", "action_name", "policy_id", "parent_comm",
                                   "grandparent_comm", "container_id", "container_image", "container_name",
                                   "is_container", "is_privileged", "k8s_pod", "k8s_namespace"};
  EXPECT_EQ(keys, want);
}

TEST(TraceConfig, ToBPFAndBack) {
  TraceConfigAPI c;
  c.enabled = true;
  c.event_types = std::vector<std::string>{"execve", "connect"};
  c.min_severity = "High";
  TraceConfigBPF b = ToBPF(c, 1234);
  EXPECT_EQ(b.Enabled, 1u);
  // Type id n is bit n - 1 of the mask: execve is 1 and connect is 4, giving 1 + 8 = 9.
  EXPECT_EQ(b.EventMaskLo, 9u);
  // ToBPF does not lower-case the severity, so "High" becomes 0 and sets no minimum.
  EXPECT_EQ(b.MinSeverity, 0u);
  EXPECT_EQ(b.FilterOwnPid, 0u);
  // The agent's PID is passed on only when filter_self is set, though ToBPF was given 1234.
  EXPECT_EQ(b.AgentPid, 0u);
  c.min_severity = "high";
  c.filter_self = true;
  c.filtered_pids = std::vector<uint32_t>{5};
  b = ToBPF(c, 1234);
  EXPECT_EQ(b.MinSeverity, 3u);
  EXPECT_EQ(b.FilterOwnPid, 1u);
  EXPECT_EQ(b.AgentPid, 1234u);
  EXPECT_EQ(b.Pad[0] | b.Pad[1] | b.Pad[2], 0u);
  // Names that match no type set no bit, and this mask of 0 is not the same as giving no list: an
  // absent or empty list, checked next, selects every type with all 32 bits set.
  c.event_types = std::vector<std::string>{"Execve", "nope"};
  EXPECT_EQ(ToBPF(c, 1).EventMaskLo, 0u);  // nothing traced
  c.event_types.reset();
  EXPECT_EQ(ToBPF(c, 1).EventMaskLo, 0xffffffffu);
  c.event_types = std::vector<std::string>{};
  EXPECT_EQ(ToBPF(c, 1).EventMaskLo, 0xffffffffu);

  // The mask has five more bits than there are types; reading it back must yield only the 27 known
  // names, in id order.
  TraceConfigBPF all{1, 0xffffffffu, 2, 1, 99, {0, 0, 0}};
  TraceConfigAPI back = TraceConfigFromBPF(all);
  ASSERT_TRUE(back.event_types);
  ASSERT_EQ(back.event_types->size(), 27u);
  EXPECT_EQ(back.event_types->front(), "execve");
  EXPECT_EQ(back.event_types->back(), "init_module");
  EXPECT_EQ(back.min_severity, "medium");
  EXPECT_TRUE(back.filter_self);
  // A mask of 0 reads back as no list, written as null and not as an empty array. Severity 9 has
  // no name and becomes "unknown".
  TraceConfigBPF none{0, 0, 9, 0, 0, {0, 0, 0}};
  back = TraceConfigFromBPF(none);
  EXPECT_FALSE(back.event_types);
  EXPECT_EQ(back.min_severity, "unknown");
  EXPECT_EQ(ToJSON(back).dump(),
            R"({"enabled":false,"event_types":null,"min_severity":"unknown","filter_self":false,"filtered_pids":null})");
}

TEST(TraceConfig, FromJSON) {
  TraceConfigAPI c;
  // "Enabled" with a capital E checks that keys match in any case.
  auto j = base::ParseJSON(R"({"Enabled":true,"event_types":["openat"],"min_severity":"low","filter_self":true,
                               "filtered_pids":[1,2]})");
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(FromJSON(*j, c).ok());
  EXPECT_TRUE(c.enabled);
  // openat has id 3, so its bit is 1 << 2 = 4.
  EXPECT_EQ(ToBPF(c, 7).EventMaskLo, 4u);
  EXPECT_EQ(c.filtered_pids->size(), 2u);
  auto bad = base::ParseJSON(R"({"enabled":"yes"})");
  EXPECT_FALSE(FromJSON(*bad, c).ok());
  EXPECT_TRUE(c.enabled);  // unchanged on failure
}

TEST(StatsAndStatusJSON, SortedMapsAndShape) {
  TraceStats s;
  s.total_events = 3;
  // Given in reverse order on purpose; the output must have execve before openat. The maps left
  // empty are still written, as {}.
  s.event_counts = {{"openat", 2}, {"execve", 1}};
  s.buffer_total = 16777216;
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"total_events":3,"event_counts":{"execve":1,"openat":2},"by_severity":{},"by_category":{},)"
            R"("buffer_used":0,"buffer_total":16777216,"uptime_ms":0})");
  // ringbuf_size_mb is not set here, so the 16 in the expected text is the struct's default.
  TraceStatus st;
  st.probes = 1;
  st.probe_names = {"sys_enter_execve"};
  EXPECT_EQ(ToJSON(st).dump(),
            R"({"running":false,"probes":1,"probe_names":["sys_enter_execve"],"events_total":0,)"
            R"("events_dropped":0,"uptime_ms":0,"ringbuf_size_mb":16,"enforcement":false,"policies_total":0})");
}

}  // namespace
}  // namespace quarn::ebpf::trace
