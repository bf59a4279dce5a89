/* Kernel records of the host dataplane: every map key, map value and the perf
 * record that the XDP and TC programs exchange with user space.
 *
 * Plain C, included by the BPF programs and by the C++ dataplane. This layout
 * is a wire format shared with code outside the agent: each size and offset is
 * asserted below, and pad fields are written as zero. Integers are in host
 * byte order; addresses (and the ports of ConnKey and PerfEventData) are in
 * network byte order. Fields ending in Ns are CLOCK_MONOTONIC nanoseconds.
 */
#ifndef QUARN_EBPF_LAYOUT_H
#define QUARN_EBPF_LAYOUT_H

/* The tracer object takes its kernel types from a generated vmlinux.h, which
 * already defines the __u8 ... __u64 names. */
#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#ifdef __cplusplus
#define QUARN_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
namespace quarn::ebpf::layout {
#else
#define QUARN_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif

#define QUARN_LAYOUT_OFFSET(type, field) __builtin_offsetof(struct type, field)

/* Small rules the programs and the manager must compute alike. */
#ifdef __cplusplus
#define QUARN_LAYOUT_INLINE inline __attribute__((always_inline))
#else
#define QUARN_LAYOUT_INLINE static inline __attribute__((always_inline))
#endif

/* Address families of IPKey. */
#define QUARN_FAMILY_NONE 0
#define QUARN_FAMILY_V4 2
#define QUARN_FAMILY_V6 10
#define QUARN_FAMILY_WILDCARD 255

/* Event actions and reasons carried in PerfEventData. */
#define QUARN_ACTION_ALLOW 0
#define QUARN_ACTION_DROP 1
#define QUARN_ACTION_LOG 2
#define QUARN_ACTION_RATELIMIT 3

#define QUARN_REASON_BLOCKLIST 1
#define QUARN_REASON_RATELIMIT_PPS 2
#define QUARN_REASON_RATELIMIT_BPS 3
#define QUARN_REASON_SYNFLOOD 4
#define QUARN_REASON_CONNTRACK 5
#define QUARN_REASON_GEOBLOCK 6
#define QUARN_REASON_PORT_SCAN 7
#define QUARN_REASON_ALLOWLIST 8
#define QUARN_REASON_HTTP_PATTERN 9
#define QUARN_REASON_PAYLOAD_SIZE 10
#define QUARN_REASON_PORT_POLICY 11
#define QUARN_REASON_EGRESS_IP 12

/* RuleType of IPListVal. */
#define QUARN_RULE_BLOCK 1
#define QUARN_RULE_ALLOW 2

/* Limit actions of RateConfig, AnomalyConfig and PortScanConfig. */
#define QUARN_LIMIT_DROP 1
#define QUARN_LIMIT_LOG 2

/* PortPolicyKey.Direction and PortPolicyVal.Action. */
#define QUARN_DIR_INGRESS 0
#define QUARN_DIR_EGRESS 1
#define QUARN_DIR_BOTH 2
#define QUARN_POLICY_ALLOW 0
#define QUARN_POLICY_DROP 1
#define QUARN_POLICY_LOG 2

/* ConnVal.TCPState. */
#define QUARN_TCP_NEW 0
#define QUARN_TCP_ESTABLISHED 1
#define QUARN_TCP_FIN 2
#define QUARN_TCP_RST 3

/* Key of every per-address map. IPv4: the 4 address bytes first, 12 zero
 * bytes after. Wildcard (family 255): every address, Addr all zero. */
struct IPKey {
  __u8 Family;
  __u8 Pad[3];
  __u8 Addr[16];
};
QUARN_LAYOUT_ASSERT(sizeof(struct IPKey) == 20, "IPKey is 20 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(IPKey, Addr) == 4, "IPKey.Addr at 4");

/* Value of the block, allow and egress block lists. */
struct IPListVal {
  __u64 AddedNs;
  __u64 ExpiresNs; /* 0: never */
  __u32 RuleType;
  __u32 HitCount;
};
QUARN_LAYOUT_ASSERT(sizeof(struct IPListVal) == 24, "IPListVal is 24 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(IPListVal, ExpiresNs) == 8, "IPListVal.ExpiresNs at 8");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(IPListVal, RuleType) == 16, "IPListVal.RuleType at 16");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(IPListVal, HitCount) == 20, "IPListVal.HitCount at 20");

struct GlobalConfig {
  __u32 Enabled;
  __u32 Mode; /* 0 enforce, 1 monitor only */
  __u32 LogAllowed;
  __u32 LogBlocked;
  __u32 EnableConntrack;
  __u32 EnableSynflood;
  __u32 EnableRatelimit;
  __u32 EnableGeoblock;
  __u32 MaxPayloadBytes; /* 0: no limit */
};
QUARN_LAYOUT_ASSERT(sizeof(struct GlobalConfig) == 36, "GlobalConfig is 36 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(GlobalConfig, MaxPayloadBytes) == 32, "GlobalConfig.MaxPayloadBytes at 32");

struct RateConfig {
  __u64 WindowNs;
  __u32 MaxPPS;
  __u32 MaxBPS;
  __u32 MaxSynPPS;
  __u32 BurstPPS;
  __u32 BurstSyn;
  __u32 Action; /* 1 drop, 2 log */
};
QUARN_LAYOUT_ASSERT(sizeof(struct RateConfig) == 32, "RateConfig is 32 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RateConfig, MaxPPS) == 8, "RateConfig.MaxPPS at 8");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RateConfig, Action) == 28, "RateConfig.Action at 28");

struct AnomalyConfig {
  __u32 DetectXmas;
  __u32 DetectNull;
  __u32 DetectFinOnly;
  __u32 Action; /* 1 drop, 2 log */
};
QUARN_LAYOUT_ASSERT(sizeof(struct AnomalyConfig) == 16, "AnomalyConfig is 16 bytes");

struct PortScanConfig {
  __u64 WindowNs;
  __u32 MaxUniquePorts; /* 0: detection off */
  __u32 Action;         /* 0 off, 1 drop, 2 log */
};
QUARN_LAYOUT_ASSERT(sizeof(struct PortScanConfig) == 16, "PortScanConfig is 16 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PortScanConfig, MaxUniquePorts) == 8, "PortScanConfig.MaxUniquePorts at 8");

struct PortPolicyConfig {
  __u32 Enabled;
  __u32 DefaultIngress; /* 0 allow, 1 deny */
  __u32 DefaultEgress;  /* 0 allow, 1 deny */
  __u32 Pad;
};
QUARN_LAYOUT_ASSERT(sizeof(struct PortPolicyConfig) == 16, "PortPolicyConfig is 16 bytes");

struct PortPolicyKey {
  __u16 Port; /* host byte order */
  __u8 Proto; /* 6 TCP, 17 UDP, 0 any */
  __u8 Direction;
};
QUARN_LAYOUT_ASSERT(sizeof(struct PortPolicyKey) == 4, "PortPolicyKey is 4 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PortPolicyKey, Proto) == 2, "PortPolicyKey.Proto at 2");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PortPolicyKey, Direction) == 3, "PortPolicyKey.Direction at 3");

struct PortPolicyVal {
  __u32 Action; /* 0 allow, 1 drop, 2 log */
  __u32 Pad_;
  __u64 HitCount;
  __u64 AddedNs;
  __u64 ExpiresNs; /* 0: never */
};
QUARN_LAYOUT_ASSERT(sizeof(struct PortPolicyVal) == 32, "PortPolicyVal is 32 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PortPolicyVal, HitCount) == 8, "PortPolicyVal.HitCount at 8");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PortPolicyVal, ExpiresNs) == 24, "PortPolicyVal.ExpiresNs at 24");

struct ConnKey {
  struct IPKey Src;
  struct IPKey Dst;
  __u16 Sport; /* network byte order */
  __u16 Dport; /* network byte order */
  __u8 Proto;
  __u8 Pad[3];
};
QUARN_LAYOUT_ASSERT(sizeof(struct ConnKey) == 48, "ConnKey is 48 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(ConnKey, Dst) == 20, "ConnKey.Dst at 20");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(ConnKey, Sport) == 40, "ConnKey.Sport at 40");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(ConnKey, Dport) == 42, "ConnKey.Dport at 42");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(ConnKey, Proto) == 44, "ConnKey.Proto at 44");

struct ConnVal {
  __u64 FirstSeenNs;
  __u64 LastSeenNs;
  __u64 Packets;
  __u64 Bytes;
  __u32 TCPState;
  __u32 FlagsSeen;
};
QUARN_LAYOUT_ASSERT(sizeof(struct ConnVal) == 40, "ConnVal is 40 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(ConnVal, TCPState) == 32, "ConnVal.TCPState at 32");

struct BwState {
  __u64 WindowStartNs;
  __u64 IngressBytes;
  __u64 EgressBytes;
  __u64 IngressPackets;
  __u64 EgressPackets;
};
QUARN_LAYOUT_ASSERT(sizeof(struct BwState) == 40, "BwState is 40 bytes");

struct GeoVal {
  __u16 CountryCode; /* c0 * 256 + c1 */
  __u8 Action;       /* always 1 */
  __u8 Pad;
};
QUARN_LAYOUT_ASSERT(sizeof(struct GeoVal) == 4, "GeoVal is 4 bytes");

struct GeoCountryVal {
  __u8 Blocked; /* 1: blocked */
  __u8 Pad[3];
};
QUARN_LAYOUT_ASSERT(sizeof(struct GeoCountryVal) == 4, "GeoCountryVal is 4 bytes");

/* Longest-prefix-match keys: prefix length first, then the address bytes. */
struct geoCIDRv4Key {
  __u32 Prefixlen;
  __u8 Addr[4];
};
QUARN_LAYOUT_ASSERT(sizeof(struct geoCIDRv4Key) == 8, "geoCIDRv4Key is 8 bytes");

struct geoCIDRv6Key {
  __u32 Prefixlen;
  __u8 Addr[16];
};
QUARN_LAYOUT_ASSERT(sizeof(struct geoCIDRv6Key) == 20, "geoCIDRv6Key is 20 bytes");

/* One record per CPU under key 0 of quarn_metrics. */
struct MetricsVal {
  __u64 RxPackets;
  __u64 RxBytes;
  __u64 TxPackets;
  __u64 TxBytes;
  __u64 DroppedPackets;
  __u64 DroppedBytes;
  __u64 RatelimitedPackets;
  __u64 SynfloodDrops;
  __u64 BlocklistDrops;
  __u64 AllowlistPasses;
  __u64 GeoblockDrops;
  __u64 ConntrackEntries;
  __u64 PortScanDrops;
  __u64 PortPolicyDrops;
  __u64 EgressIPDrops;
};
QUARN_LAYOUT_ASSERT(sizeof(struct MetricsVal) == 120, "MetricsVal is 120 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(MetricsVal, EgressIPDrops) == 112, "MetricsVal.EgressIPDrops at 112");

/* The perf record on quarn_events. Ports in network byte order. */
struct PerfEventData {
  __u64 Timestamp;
  struct IPKey Src;
  struct IPKey Dst;
  __u16 Sport;
  __u16 Dport;
  __u8 Proto;
  __u8 Action;
  __u8 Reason;
  __u8 TCPFlags; /* FIN 1, SYN 2, RST 4, PSH 8, ACK 16, URG 32 */
  __u32 PktLen;
  __u32 RuleID; /* 0: none */
};
QUARN_LAYOUT_ASSERT(sizeof(struct PerfEventData) == 64, "PerfEventData is 64 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PerfEventData, Src) == 8, "PerfEventData.Src at 8");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PerfEventData, Dst) == 28, "PerfEventData.Dst at 28");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PerfEventData, Sport) == 48, "PerfEventData.Sport at 48");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PerfEventData, Dport) == 50, "PerfEventData.Dport at 50");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PerfEventData, Proto) == 52, "PerfEventData.Proto at 52");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PerfEventData, Action) == 53, "PerfEventData.Action at 53");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PerfEventData, Reason) == 54, "PerfEventData.Reason at 54");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PerfEventData, TCPFlags) == 55, "PerfEventData.TCPFlags at 55");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PerfEventData, PktLen) == 56, "PerfEventData.PktLen at 56");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(PerfEventData, RuleID) == 60, "PerfEventData.RuleID at 60");

/* quarn_list_hints (kernel and manager only): an array of __u32 under these
 * indexes. The block and allow lists and the geo entries are written only by
 * the manager, which keeps the hints; the XDP program skips a lookup its
 * hint says cannot match, sparing a hash lookup per packet each:
 *  - QUARN_HINT_BLOCKLIST, QUARN_HINT_ALLOWLIST: 1 when the list holds its
 *    wildcard entry (looked up only then);
 *  - QUARN_HINT_*_ENTRIES: 1 when the map may hold entries, 0 when it is
 *    empty (looked up only when 1). The manager sets it before the first
 *    entry goes in and clears it only when a removal leaves the map empty,
 *    one writer at a time;
 *  - QUARN_HINT_CONFIG_SEQ: the sequence number of quarn_config_snapshot. */
#define QUARN_HINT_BLOCKLIST 0
#define QUARN_HINT_ALLOWLIST 1
#define QUARN_HINT_CONFIG_SEQ 2
#define QUARN_HINT_BLOCKLIST_ENTRIES 3
#define QUARN_HINT_ALLOWLIST_ENTRIES 4
#define QUARN_HINT_GEOIP_ENTRIES 5
#define QUARN_HINT_COUNT 6
/* The hints ConfigSnapshot.ListHints carries: all but the sequence number. */
#define QUARN_LIST_HINTS                                                                       \
  {QUARN_HINT_BLOCKLIST, QUARN_HINT_ALLOWLIST, QUARN_HINT_BLOCKLIST_ENTRIES, QUARN_HINT_ALLOWLIST_ENTRIES, \
   QUARN_HINT_GEOIP_ENTRIES}

/* ConfigSnapshot.ListHints' bit of hint h, whose array entry is *v; v null
 * when the array lacks the index: an entries hint then says "may hold
 * entries", a wildcard hint "none". */
QUARN_LAYOUT_INLINE __u32 quarn_hint_bit(__u32 h, const __u32 *v) {
  int on = v ? *v != 0
             : (h == QUARN_HINT_BLOCKLIST_ENTRIES || h == QUARN_HINT_ALLOWLIST_ENTRIES || h == QUARN_HINT_GEOIP_ENTRIES);
  return on ? 1u << h : 0u;
}

/* quarn_config_snapshot (kernel and manager only): an array of one entry
 * holding a copy of the four configuration maps the XDP program reads for
 * every packet, so that a packet costs one array read instead of four hash
 * lookups. The hash maps stay the record the agent and the TC program read;
 * the manager rewrites the copy from them after each change it makes,
 * guarded like a sequence lock by hint QUARN_HINT_CONFIG_SEQ: odd while the
 * copy is written, even once it matches the maps, 0 before the first copy.
 * A program that sees 0 or an odd number, or a number that changed while it
 * copied the entry, reads the four maps instead.
 * The copy also carries the other list hints as bits (ListHints), so that a
 * packet reads them with the configuration rather than one array read each;
 * the manager rewrites it whenever a hint changes, after the hint itself. */
#define QUARN_SNAP_GLOBAL 1u      /* quarn_config holds key 0 */
#define QUARN_SNAP_RATE 2u        /* quarn_rate_config holds key 0 */
#define QUARN_SNAP_PORTSCAN 4u    /* quarn_portscan_config holds key 0 */
#define QUARN_SNAP_PORTPOLICY 8u  /* quarn_port_policy_config holds key 0 */

/* The per-window thresholds of a RateConfig: a source exceeds its limit with
 * more packets, bytes or SYNs than these within one WindowNs. Worked out once
 * per configuration rather than per packet (a 64-bit division costs the
 * program more than the rest of the rate check); the arithmetic is 64-bit
 * and wraps, in the program and in the manager alike. */
struct RateLimits {
  __u64 Packets; /* (MaxPPS + BurstPPS) per second of the window */
  __u64 Bytes;   /* MaxBPS per second of the window */
  __u64 Syns;    /* (MaxSynPPS + BurstSyn) per second of the window */
};

QUARN_LAYOUT_INLINE struct RateLimits quarn_rate_limits(const struct RateConfig *rc) {
  struct RateLimits l;
  l.Packets = ((__u64)rc->MaxPPS + rc->BurstPPS) * rc->WindowNs / 1000000000ull;
  l.Bytes = (__u64)rc->MaxBPS * rc->WindowNs / 1000000000ull;
  l.Syns = ((__u64)rc->MaxSynPPS + rc->BurstSyn) * rc->WindowNs / 1000000000ull;
  return l;
}

/* The head (Present, Global, ListHints: what every packet reads) comes
 * first, so that a packet the lists decide copies only the head; the rest
 * starts at QUARN_SNAP_HEAD_SIZE. */
struct ConfigSnapshot {
  __u32 Present; /* QUARN_SNAP_* bits; a section without its bit is zero */
  struct GlobalConfig Global;
  /* Bit 1 << h for hint h of quarn_list_hints that is set; an index the
   * array lacks counts as "may hold entries" and "no wildcard entry". */
  __u32 ListHints;
  __u32 Pad;
  struct RateConfig Rate;
  struct PortScanConfig PortScan;
  struct PortPolicyConfig PortPolicy;
  struct RateLimits Limits; /* quarn_rate_limits(&Rate), with QUARN_SNAP_RATE */
};
#define QUARN_SNAP_HEAD_SIZE 48
QUARN_LAYOUT_ASSERT(sizeof(struct ConfigSnapshot) == 136, "ConfigSnapshot is 136 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(ConfigSnapshot, ListHints) == 40, "ConfigSnapshot.ListHints at 40");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(ConfigSnapshot, Rate) == QUARN_SNAP_HEAD_SIZE, "ConfigSnapshot.Rate at 48");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(ConfigSnapshot, Limits) == 112, "ConfigSnapshot.Limits at 112");

/* Kernel-only state (not read by the agent). */
struct RateState {
  __u64 WindowStartNs;
  __u64 Packets;
  __u64 Bytes;
};

struct SynState {
  __u64 WindowStartNs;
  __u64 Count;
};

/* Distinct destination ports of one source within the window, as a 512-bit
 * set of port hashes (a collision can only under-count). */
struct PortScanState {
  __u64 WindowStartNs;
  __u32 Count;
  __u32 Pad;
  __u64 Seen[8];
};

/* ---- runtime tracer ---- */

/* Event-type ids of RawTraceEvent.EventType (1 to 27). */
#define QUARN_TRACE_EXECVE 1
#define QUARN_TRACE_EXECVEAT 2
#define QUARN_TRACE_OPENAT 3
#define QUARN_TRACE_CONNECT 4
#define QUARN_TRACE_ACCEPT 5
#define QUARN_TRACE_CLONE 6
#define QUARN_TRACE_EXIT 7
#define QUARN_TRACE_KILL 8
#define QUARN_TRACE_UNLINK 9
#define QUARN_TRACE_RENAME 10
#define QUARN_TRACE_CHMOD 11
#define QUARN_TRACE_CHOWN 12
#define QUARN_TRACE_SETUID 13
#define QUARN_TRACE_SETGID 14
#define QUARN_TRACE_PTRACE 15
#define QUARN_TRACE_MOUNT 16
#define QUARN_TRACE_UMOUNT 17
#define QUARN_TRACE_FINIT_MODULE 18
#define QUARN_TRACE_MPROTECT 19
#define QUARN_TRACE_BIND 20
#define QUARN_TRACE_SOCKET 21
#define QUARN_TRACE_LISTEN 22
#define QUARN_TRACE_DUP3 23
#define QUARN_TRACE_PIPE2 24
#define QUARN_TRACE_PRCTL 25
#define QUARN_TRACE_MEMFD_CREATE 26
#define QUARN_TRACE_INIT_MODULE 27
#define QUARN_TRACE_TYPE_COUNT 27

/* Severities 0 info, 1 low, 2 medium, 3 high, 4 critical. */
#define QUARN_SEV_INFO 0
#define QUARN_SEV_LOW 1
#define QUARN_SEV_MEDIUM 2
#define QUARN_SEV_HIGH 3
#define QUARN_SEV_CRITICAL 4

/* Trace actions: what a kernel enforcement rule did (RawTraceEvent.Action). */
#define QUARN_TRACE_ACTION_MONITOR 0
#define QUARN_TRACE_ACTION_ALERT 1
#define QUARN_TRACE_ACTION_KILL 2
#define QUARN_TRACE_ACTION_SIMULATE 3

#define QUARN_TRACE_COMM_LEN 16
#define QUARN_TRACE_FILENAME_LEN 256
#define QUARN_TRACE_ARGS_LEN 128

/* One record of the trace_events ring buffer. */
struct RawTraceEvent {
  __u64 TimestampNs;
  __u64 CgroupID;
  __u32 PID; /* tgid */
  __u32 TID;
  __u32 PPID;
  __u32 UID;
  __u32 GID;
  __u32 EventType;
  __u32 Severity;
  __u32 Flags;
  __s64 RetVal;
  __u32 Detail;
  __u16 Port; /* host byte order */
  __u16 AddrFamily;
  __u8 Addr[16]; /* network byte order */
  char Comm[QUARN_TRACE_COMM_LEN];
  char Filename[QUARN_TRACE_FILENAME_LEN];
  char Args[QUARN_TRACE_ARGS_LEN];
  char ParentComm[QUARN_TRACE_COMM_LEN];
  char GrandparentComm[QUARN_TRACE_COMM_LEN];
  __u32 Action;
  __u32 PolicyID;
};
QUARN_LAYOUT_ASSERT(sizeof(struct RawTraceEvent) == 520, "RawTraceEvent is 520 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, CgroupID) == 8, "RawTraceEvent.CgroupID at 8");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, PID) == 16, "RawTraceEvent.PID at 16");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, GID) == 32, "RawTraceEvent.GID at 32");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, EventType) == 36, "RawTraceEvent.EventType at 36");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, Flags) == 44, "RawTraceEvent.Flags at 44");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, RetVal) == 48, "RawTraceEvent.RetVal at 48");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, Detail) == 56, "RawTraceEvent.Detail at 56");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, Port) == 60, "RawTraceEvent.Port at 60");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, AddrFamily) == 62, "RawTraceEvent.AddrFamily at 62");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, Addr) == 64, "RawTraceEvent.Addr at 64");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, Comm) == 80, "RawTraceEvent.Comm at 80");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, Filename) == 96, "RawTraceEvent.Filename at 96");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, Args) == 352, "RawTraceEvent.Args at 352");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, ParentComm) == 480, "RawTraceEvent.ParentComm at 480");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, GrandparentComm) == 496,
                    "RawTraceEvent.GrandparentComm at 496");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, Action) == 512, "RawTraceEvent.Action at 512");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(RawTraceEvent, PolicyID) == 516, "RawTraceEvent.PolicyID at 516");

/* The one entry under key 0 of trace_config_map. */
struct TraceConfigBPF {
  __u32 Enabled;
  __u32 EventMaskLo; /* bit (id - 1): type id traced */
  __u32 MinSeverity;
  __u32 FilterOwnPid;
  __u32 AgentPid;
  __u32 Pad[3];
};
QUARN_LAYOUT_ASSERT(sizeof(struct TraceConfigBPF) == 32, "TraceConfigBPF is 32 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(TraceConfigBPF, AgentPid) == 16, "TraceConfigBPF.AgentPid at 16");

/* trace_enforce_map: event-type id -> rule. */
struct TraceEnforceRuleBPF {
  __u32 Enabled;
  __u32 Action; /* QUARN_TRACE_ACTION_* */
  __u32 MinSeverity;
  __u32 PolicyID;
};
QUARN_LAYOUT_ASSERT(sizeof(struct TraceEnforceRuleBPF) == 16, "TraceEnforceRuleBPF is 16 bytes");
QUARN_LAYOUT_ASSERT(QUARN_LAYOUT_OFFSET(TraceEnforceRuleBPF, PolicyID) == 12, "TraceEnforceRuleBPF.PolicyID at 12");

#ifdef __cplusplus
}  // namespace quarn::ebpf::layout
#endif

#endif /* QUARN_EBPF_LAYOUT_H */
