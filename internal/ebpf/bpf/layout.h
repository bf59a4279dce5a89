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

#include <linux/types.h>

#ifdef __cplusplus
#define QUARN_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
namespace quarn::ebpf::layout {
#else
#define QUARN_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif

#define QUARN_LAYOUT_OFFSET(type, field) __builtin_offsetof(struct type, field)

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
 * indexes, 1 when the list holds its wildcard entry. The block and allow
 * lists are written only by the manager, which keeps the hints; the
 * programs look the wildcard key up only when its hint is set, sparing two
 * hash lookups per packet. */
#define QUARN_HINT_BLOCKLIST 0
#define QUARN_HINT_ALLOWLIST 1
#define QUARN_HINT_COUNT 2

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

#ifdef __cplusplus
}  // namespace quarn::ebpf::layout
#endif

#endif /* QUARN_EBPF_LAYOUT_H */
