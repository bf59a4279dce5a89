/* Shared part of the XDP and TC programs: the maps both objects declare, the
 * packet parser and the verdict helper.
 *
 * The XDP object owns the shared maps and pins them by name in the pin
 * directory; the TC object declares them identically and is loaded with the
 * XDP object's maps in their place, so both programs read one configuration
 * and write one set of counters, connections and events.
 */
#ifndef QUARN_EBPF_COMMON_BPF_H
#define QUARN_EBPF_COMMON_BPF_H

#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "layout.h"

#ifndef QUARN_SHARED_PINNING
#define QUARN_SHARED_PINNING 0
#endif

#define QUARN_CONTINUE (-1)

#define TCPF_FIN 0x01
#define TCPF_SYN 0x02
#define TCPF_RST 0x04
#define TCPF_PSH 0x08
#define TCPF_ACK 0x10
#define TCPF_URG 0x20

#ifndef QUARN_NO_CONFIG
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct GlobalConfig);
  __uint(pinning, QUARN_SHARED_PINNING);
} quarn_config SEC(".maps");
#endif

/* Least-recently-used: the stalest flows make room, so tracking never stops
 * at a full table. ConntrackEntries counts flows that went in, not flows
 * held. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, struct ConnKey);
  __type(value, struct ConnVal);
  __uint(pinning, QUARN_SHARED_PINNING);
} quarn_conntrack SEC(".maps");

#ifndef QUARN_NO_EVENTS
struct {
  __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
  __uint(key_size, sizeof(__u32));
  __uint(value_size, sizeof(__u32));
  __uint(pinning, QUARN_SHARED_PINNING);
} quarn_events SEC(".maps");
#endif

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct MetricsVal);
  __uint(pinning, QUARN_SHARED_PINNING);
} quarn_metrics SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, struct PortPolicyKey);
  __type(value, struct PortPolicyVal);
  __uint(pinning, QUARN_SHARED_PINNING);
} quarn_port_policy SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct PortPolicyConfig);
  __uint(pinning, QUARN_SHARED_PINNING);
} quarn_port_policy_config SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 16384);
  __type(key, struct IPKey);
  __type(value, struct IPListVal);
  __uint(pinning, QUARN_SHARED_PINNING);
} quarn_egress_blocklist SEC(".maps");

/* One parsed IP packet. Ports stay in network byte order. The addresses,
 * ports and protocol are laid out as a ConnKey (its padding zero), so that
 * connection tracking looks the flow up by &p->conn without building a key
 * of its own. */
struct quarn_pkt {
  union {
    struct ConnKey conn;
    struct {
      struct IPKey src;
      struct IPKey dst;
      __u16 sport;
      __u16 dport;
      __u8 proto;
      __u8 conn_pad[3]; /* ConnKey.Pad: stays zero */
    };
  };
  __u8 flags;     /* TCP flags, 0 for other protocols */
  __u8 has_ports; /* TCP or UDP with a whole first header */
  __u8 v4;
  __u32 len;     /* whole frame */
  __u32 payload; /* bytes after the TCP/UDP header */
};
_Static_assert(__builtin_offsetof(struct quarn_pkt, proto) == __builtin_offsetof(struct ConnKey, Proto),
               "quarn_pkt's flow fields are a ConnKey");
_Static_assert(__builtin_offsetof(struct quarn_pkt, flags) == sizeof(struct ConnKey), "quarn_pkt.flags after the ConnKey");

/* Fills p from an Ethernet frame. Returns 0 for IPv4/IPv6, 1 otherwise (ARP,
 * other ether types, truncated headers): such frames are never judged.
 * IPv6 extension headers are not walked: the first next-header decides.
 * A non-first IPv4 fragment carries no ports. */
static __always_inline int quarn_parse(void *data, void *data_end, struct quarn_pkt *p) {
  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > data_end) return 1;
  p->len = (__u32)(data_end - data);
  void *l4;
  __u16 proto = eth->h_proto;
  if (proto == bpf_htons(ETH_P_IP)) {
    struct iphdr *ip = (void *)(eth + 1);
    if ((void *)(ip + 1) > data_end) return 1;
    __u32 ihl = ip->ihl * 4;
    if (ihl < sizeof(*ip)) return 1;
    l4 = (void *)ip + ihl;
    if (l4 > data_end) return 1;
    p->v4 = 1;
    p->src.Family = QUARN_FAMILY_V4;
    p->dst.Family = QUARN_FAMILY_V4;
    __builtin_memcpy(p->src.Addr, &ip->saddr, 4);
    __builtin_memcpy(p->dst.Addr, &ip->daddr, 4);
    p->proto = ip->protocol;
    if (ip->frag_off & bpf_htons(0x1fff)) return 0;
  } else if (proto == bpf_htons(ETH_P_IPV6)) {
    struct ipv6hdr *ip6 = (void *)(eth + 1);
    if ((void *)(ip6 + 1) > data_end) return 1;
    p->src.Family = QUARN_FAMILY_V6;
    p->dst.Family = QUARN_FAMILY_V6;
    __builtin_memcpy(p->src.Addr, &ip6->saddr, 16);
    __builtin_memcpy(p->dst.Addr, &ip6->daddr, 16);
    p->proto = ip6->nexthdr;
    l4 = (void *)(ip6 + 1);
  } else {
    return 1;
  }
  if (p->proto == IPPROTO_TCP) {
    struct tcphdr *tcp = l4;
    if ((void *)(tcp + 1) > data_end) return 0;
    __u32 doff = tcp->doff * 4;
    p->sport = tcp->source;
    p->dport = tcp->dest;
    p->flags = ((__u8 *)tcp)[13] & 0x3f;
    p->has_ports = 1;
    if (l4 + doff <= data_end) p->payload = (__u32)(data_end - (l4 + doff));
  } else if (p->proto == IPPROTO_UDP) {
    struct udphdr *udp = l4;
    if ((void *)(udp + 1) > data_end) return 0;
    p->sport = udp->source;
    p->dport = udp->dest;
    p->has_ports = 1;
    p->payload = (__u32)(data_end - (void *)(udp + 1));
  }
  return 0;
}

/* The kernel clock, read at most once per packet and only when something
 * needs it (an expiry, a window, a connection, an event): *now is 0 until
 * the first use. */
static __always_inline __u64 quarn_now(__u64 *now) {
  if (!*now) *now = bpf_ktime_get_ns();
  return *now;
}

static __always_inline struct MetricsVal *quarn_metrics_slot(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&quarn_metrics, &zero);
}

static __always_inline struct GlobalConfig *quarn_global_config(void) {
#ifdef QUARN_NO_CONFIG
  return 0;
#else
  __u32 zero = 0;
  return bpf_map_lookup_elem(&quarn_config, &zero);
#endif
}

static __always_inline void quarn_emit(void *ctx, const struct quarn_pkt *p, __u64 *now, __u8 action, __u8 reason) {
#ifndef QUARN_NO_EVENTS
  struct PerfEventData ev = {};
  ev.Timestamp = quarn_now(now);
  ev.Src = p->src;
  ev.Dst = p->dst;
  ev.Sport = p->sport;
  ev.Dport = p->dport;
  ev.Proto = p->proto;
  ev.Action = action;
  ev.Reason = reason;
  ev.TCPFlags = p->flags;
  ev.PktLen = p->len;
  bpf_perf_event_output(ctx, &quarn_events, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
#endif
}

static __always_inline void quarn_count_drop(struct MetricsVal *m, __u8 reason, __u32 len) {
  if (!m) return;
  m->DroppedPackets++;
  m->DroppedBytes += len;
  switch (reason) {
    case QUARN_REASON_BLOCKLIST: m->BlocklistDrops++; break;
    case QUARN_REASON_RATELIMIT_PPS:
    case QUARN_REASON_RATELIMIT_BPS: m->RatelimitedPackets++; break;
    case QUARN_REASON_SYNFLOOD: m->SynfloodDrops++; break;
    case QUARN_REASON_GEOBLOCK: m->GeoblockDrops++; break;
    case QUARN_REASON_PORT_SCAN: m->PortScanDrops++; break;
    case QUARN_REASON_PORT_POLICY: m->PortPolicyDrops++; break;
    case QUARN_REASON_EGRESS_IP: m->EgressIPDrops++; break;
    default: break;
  }
}

/* The outcome of one failed check. action is QUARN_LIMIT_DROP or
 * QUARN_LIMIT_LOG.
 *  - drop in enforce mode (Mode 0): count the drop, emit (drop, reason) when
 *    LogBlocked is set, and give drop_code;
 *  - drop in monitor mode (Mode 1): emit (log, reason) when LogBlocked is set
 *    and give pass_code: the packet goes on unjudged by later checks;
 *  - log: emit (log, reason) when LogBlocked is set and continue with the
 *    next check (QUARN_CONTINUE). */
static __always_inline int quarn_verdict(void *ctx, const struct GlobalConfig *cfg, struct MetricsVal *m,
                                         const struct quarn_pkt *p, __u64 *now, __u8 reason, __u32 action,
                                         int drop_code, int pass_code) {
  if (action == QUARN_LIMIT_DROP && cfg->Mode == 0) {
    quarn_count_drop(m, reason, p->len);
    if (cfg->LogBlocked) quarn_emit(ctx, p, now, QUARN_ACTION_DROP, reason);
    return drop_code;
  }
  if (cfg->LogBlocked) quarn_emit(ctx, p, now, QUARN_ACTION_LOG, reason);
  return action == QUARN_LIMIT_DROP ? pass_code : QUARN_CONTINUE;
}

/* An address list entry for key k, else for the wildcard key (looked up
 * only when check_wildcard), that has not expired; its hit count goes up. */
static __always_inline int quarn_list_hit(void *map, const struct IPKey *k, __u64 *now, int check_wildcard) {
  struct IPListVal *v = bpf_map_lookup_elem(map, k);
  if (!v || (v->ExpiresNs != 0 && quarn_now(now) >= v->ExpiresNs)) {
    if (!check_wildcard) return 0;
    struct IPKey any = {};
    any.Family = QUARN_FAMILY_WILDCARD;
    v = bpf_map_lookup_elem(map, &any);
    if (!v || (v->ExpiresNs != 0 && quarn_now(now) >= v->ExpiresNs)) return 0;
  }
  __sync_fetch_and_add(&v->HitCount, 1);
  return 1;
}

/* The port policy that matches (port, proto, dir): exact protocol before
 * "any", the direction itself before "both". Expired entries do not match. */
static __always_inline struct PortPolicyVal *quarn_port_policy_match(__u16 port_host, __u8 proto, __u8 dir,
                                                                     __u64 *now) {
  struct PortPolicyKey k = {};
  k.Port = port_host;
#pragma clang loop unroll(full)
  for (int i = 0; i < 4; i++) {
    k.Proto = (i < 2) ? proto : 0;
    k.Direction = (i % 2 == 0) ? dir : QUARN_DIR_BOTH;
    struct PortPolicyVal *v = bpf_map_lookup_elem(&quarn_port_policy, &k);
    if (v && (v->ExpiresNs == 0 || quarn_now(now) < v->ExpiresNs)) return v;
  }
  return 0;
}

/* Port policy check for one direction: a matching drop policy or, with no
 * match, a deny default drops; a log policy logs and continues. */
static __always_inline struct PortPolicyConfig *quarn_port_policy_config_entry(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&quarn_port_policy_config, &zero);
}

/* pc: the entry of quarn_port_policy_config, null when there is none. */
static __always_inline int quarn_port_policy_check(void *ctx, const struct GlobalConfig *cfg, struct MetricsVal *m,
                                                   const struct quarn_pkt *p, __u64 *now,
                                                   const struct PortPolicyConfig *pc, __u8 dir, int drop_code,
                                                   int pass_code) {
  if (!pc || !pc->Enabled || !p->has_ports) return QUARN_CONTINUE;
  struct PortPolicyVal *v = quarn_port_policy_match(bpf_ntohs(p->dport), p->proto, dir, now);
  if (v) {
    __sync_fetch_and_add(&v->HitCount, 1);
    if (v->Action == QUARN_POLICY_ALLOW) return QUARN_CONTINUE;
    if (v->Action == QUARN_POLICY_LOG) {
      quarn_emit(ctx, p, now, QUARN_ACTION_LOG, QUARN_REASON_PORT_POLICY);
      return QUARN_CONTINUE;
    }
    return quarn_verdict(ctx, cfg, m, p, now, QUARN_REASON_PORT_POLICY, QUARN_LIMIT_DROP, drop_code, pass_code);
  }
  __u32 deflt = dir == QUARN_DIR_EGRESS ? pc->DefaultEgress : pc->DefaultIngress;
  if (deflt == 1)
    return quarn_verdict(ctx, cfg, m, p, now, QUARN_REASON_PORT_POLICY, QUARN_LIMIT_DROP, drop_code, pass_code);
  return QUARN_CONTINUE;
}

char _license[] SEC("license") = "GPL";

#endif /* QUARN_EBPF_COMMON_BPF_H */
