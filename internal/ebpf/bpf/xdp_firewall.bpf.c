/* XDP firewall: judges every received IPv4/IPv6 frame before the kernel's
 * stack sees it.
 *
 * Frames that are not IP (ARP and other ether types) pass untouched and
 * uncounted. IP traffic is counted (rx packets and bytes) and, when
 * quarn_config is present and Enabled, meets these checks in order:
 *   1. allow list (source, else the wildcard entry, looked up only when its
 *      hint in quarn_list_hints is set; nothing looked up while the hints
 *      say the list is empty, as for the block list and the geo entries):
 *      passes at once, counted as
 *      allowlist_passes; an event (allow, allowlist) when LogAllowed;
 *   2. block list (source, else wildcard as above; expiry against
 *      bpf_ktime_get_ns; HitCount counted): drop, reason blocklist;
 *   3. geo (EnableGeoblock): the source's quarn_geoip entry decides by its
 *      country's quarn_geo_blocked flag; without one, the longest-prefix
 *      tries quarn_geo_cidr4/6: drop, reason geoblock;
 *   4. ingress port policy (quarn_port_policy_config Enabled): reason
 *      port_policy;
 *   5. port scan (quarn_portscan_config MaxUniquePorts not 0): more distinct
 *      destination ports within WindowNs from one source, counted on UDP and
 *      on TCP SYN without ACK; the configured action; reason port_scan;
 *   6. per-source rate (EnableRatelimit, quarn_rate_config): packets above
 *      (MaxPPS + BurstPPS) or bytes above MaxBPS per second of WindowNs,
 *      reasons ratelimit_pps / ratelimit_bps; SYNs without ACK above
 *      (MaxSynPPS + BurstSyn) (EnableSynflood), reason synflood; the
 *      configured action;
 *   7. payload size: more TCP/UDP payload bytes than MaxPayloadBytes (when
 *      not 0): drop, reason payload_size;
 *   8. connection tracking (EnableConntrack): TCP and UDP flows by
 *      (src, dst, sport, dport, proto); a new entry counts conntrack_entries.
 * A failed check is judged by quarn_verdict (common.bpf.h): in enforce mode
 * (Mode 0) a drop is counted and dropped, in monitor mode (Mode 1) it is
 * logged and the packet passes; events are emitted only when LogBlocked.
 *
 * The per-source state (quarn_rate_state, quarn_syn_state, quarn_portscan,
 * and the shared quarn_conntrack) lives in least-recently-used hash maps: a
 * flood of distinct sources evicts the stalest entries instead of filling
 * the tables, so a new source is still counted, limited and tracked.
 *
 * The four configuration maps (quarn_config, quarn_rate_config,
 * quarn_portscan_config, quarn_port_policy_config) and the list hints are
 * read through the manager's copy in quarn_config_snapshot when it is
 * current (load_config_head, load_config_rest): one array read instead of
 * four hash lookups and five hint reads per packet.
 */
#ifndef QUARN_SHARED_PINNING
#define QUARN_SHARED_PINNING LIBBPF_PIN_BY_NAME
#endif
#include "common.bpf.h"

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, struct IPKey);
  __type(value, struct IPListVal);
} quarn_blocklist SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, QUARN_HINT_COUNT);
  __type(key, __u32);
  __type(value, __u32);
} quarn_list_hints SEC(".maps");

/* Hint h of this packet's configuration (ConfigSnapshot.ListHints): for an
 * entries hint 0 only when the manager says the map is empty, for a
 * wildcard hint 1 only when the list holds its wildcard entry. */
static __always_inline int hint(const struct ConfigSnapshot *c, __u32 h) { return (c->ListHints >> h) & 1; }

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 16384);
  __type(key, struct IPKey);
  __type(value, struct IPListVal);
} quarn_allowlist SEC(".maps");

#ifndef QUARN_PARTIAL
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct RateConfig);
} quarn_rate_config SEC(".maps");
#endif

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct ConfigSnapshot);
} quarn_config_snapshot SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, struct IPKey);
  __type(value, struct RateState);
} quarn_rate_state SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, struct IPKey);
  __type(value, struct SynState);
} quarn_syn_state SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, struct IPKey);
  __type(value, struct GeoVal);
} quarn_geoip SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 512);
  __type(key, __u16);
  __type(value, struct GeoCountryVal);
} quarn_geo_blocked SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __uint(max_entries, 262144);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct geoCIDRv4Key);
  __type(value, __u8);
} quarn_geo_cidr4 SEC(".maps");

#ifndef QUARN_PARTIAL
struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __uint(max_entries, 262144);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct geoCIDRv6Key);
  __type(value, __u8);
} quarn_geo_cidr6 SEC(".maps");
#endif

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct PortScanConfig);
} quarn_portscan_config SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, struct IPKey);
  __type(value, struct PortScanState);
} quarn_portscan SEC(".maps");

/* The sections after the head (Rate, PortScan, PortPolicy, Limits) read
 * from their maps. */
static __always_inline void config_rest_from_maps(struct ConfigSnapshot *c) {
  __u32 zero = 0;
  c->Present &= QUARN_SNAP_GLOBAL;
  __builtin_memset(&c->Rate, 0, sizeof(*c) - QUARN_SNAP_HEAD_SIZE);
#ifndef QUARN_PARTIAL
  struct RateConfig *r = bpf_map_lookup_elem(&quarn_rate_config, &zero);
  if (r) {
    c->Rate = *r;
    c->Limits = quarn_rate_limits(r);
    c->Present |= QUARN_SNAP_RATE;
  }
#endif
  struct PortScanConfig *ps = bpf_map_lookup_elem(&quarn_portscan_config, &zero);
  if (ps) {
    c->PortScan = *ps;
    c->Present |= QUARN_SNAP_PORTSCAN;
  }
  struct PortPolicyConfig *pp = quarn_port_policy_config_entry();
  if (pp) {
    c->PortPolicy = *pp;
    c->Present |= QUARN_SNAP_PORTPOLICY;
  }
}

/* Where the configuration of this packet comes from: the manager's copy
 * (snap, with the sequence number read before its head was copied) when it
 * was current, else (snap null) the maps, read whole at once. */
struct config_source {
  const struct ConfigSnapshot *snap;
  volatile const __u32 *seq;
  __u32 before;
};

/* The head of this packet's configuration (Present's global bit, Global,
 * ListHints): from the manager's copy when it is current (see
 * ConfigSnapshot in layout.h), else the whole configuration from the four
 * maps and the hints array. */
static __always_inline void load_config_head(struct ConfigSnapshot *c, struct config_source *src) {
  __u32 zero = 0, seq_idx = QUARN_HINT_CONFIG_SEQ;
  volatile __u32 *seq = bpf_map_lookup_elem(&quarn_list_hints, &seq_idx);
  struct ConfigSnapshot *snap = bpf_map_lookup_elem(&quarn_config_snapshot, &zero);
  if (seq && snap) {
    __u32 before = *seq;
    if (before != 0 && !(before & 1)) {
      asm volatile("" ::: "memory");
      __builtin_memcpy(c, snap, QUARN_SNAP_HEAD_SIZE);
      asm volatile("" ::: "memory");
      if (*seq == before) {
        src->snap = snap;
        src->seq = seq;
        src->before = before;
        return;
      }
    }
  }
  src->snap = 0;
  __builtin_memset(c, 0, QUARN_SNAP_HEAD_SIZE);
  struct GlobalConfig *g = quarn_global_config();
  if (g) {
    c->Global = *g;
    c->Present |= QUARN_SNAP_GLOBAL;
  }
  __u32 hints[] = QUARN_LIST_HINTS;
#pragma clang loop unroll(full)
  for (int i = 0; i < (int)(sizeof(hints) / sizeof(hints[0])); i++) {
    __u32 h = hints[i];
    c->ListHints |= quarn_hint_bit(h, bpf_map_lookup_elem(&quarn_list_hints, &h));
  }
  config_rest_from_maps(c);
}

/* The rest of the configuration, read once a packet gets past the lists:
 * from the same copy while its sequence number is unchanged, else from the
 * maps. Each section is whole either way; sections of two versions meet
 * only across a change, as when the program reads the maps. */
static __always_inline void load_config_rest(struct ConfigSnapshot *c, const struct config_source *src) {
  if (!src->snap) return;
  asm volatile("" ::: "memory");
  __builtin_memcpy(&c->Rate, &src->snap->Rate, sizeof(*c) - QUARN_SNAP_HEAD_SIZE);
  asm volatile("" ::: "memory");
  if (*src->seq == src->before) return;
  config_rest_from_maps(c);
}

static __always_inline int geo_blocked(const struct ConfigSnapshot *conf, const struct quarn_pkt *p) {
  struct GeoVal *g = hint(conf, QUARN_HINT_GEOIP_ENTRIES) ? bpf_map_lookup_elem(&quarn_geoip, &p->src) : 0;
  if (g) {
    __u16 code = g->CountryCode;
    struct GeoCountryVal *c = bpf_map_lookup_elem(&quarn_geo_blocked, &code);
    return c && c->Blocked == 1;
  }
  __u8 *hit;
  if (p->v4) {
    struct geoCIDRv4Key k = {.Prefixlen = 32};
    __builtin_memcpy(k.Addr, p->src.Addr, 4);
    hit = bpf_map_lookup_elem(&quarn_geo_cidr4, &k);
  } else {
#ifdef QUARN_PARTIAL
    return 0;
#else
    struct geoCIDRv6Key k = {.Prefixlen = 128};
    __builtin_memcpy(k.Addr, p->src.Addr, 16);
    hit = bpf_map_lookup_elem(&quarn_geo_cidr6, &k);
#endif
  }
  return hit && *hit == 1;
}

/* 1 when this packet makes its source exceed the distinct-port limit. */
static __always_inline int port_scan_exceeded(const struct quarn_pkt *p, const struct PortScanConfig *pc,
                                              __u64 *nowp) {
  if (!p->has_ports) return 0;
  if (p->proto == IPPROTO_TCP && (p->flags & (TCPF_SYN | TCPF_ACK)) != TCPF_SYN) return 0;
  __u32 port = bpf_ntohs(p->dport);
  __u32 bit = (port * 2654435761u) >> 23; /* 0..511 */
  __u64 mask = 1ull << (bit & 63);
  __u64 now = quarn_now(nowp);
  struct PortScanState *st = bpf_map_lookup_elem(&quarn_portscan, &p->src);
  if (!st || now - st->WindowStartNs >= pc->WindowNs) {
    struct PortScanState fresh = {};
    fresh.WindowStartNs = now;
    fresh.Count = 1;
    fresh.Seen[(bit >> 6) & 7] = mask;
    bpf_map_update_elem(&quarn_portscan, &p->src, &fresh, BPF_ANY);
    return 1 > pc->MaxUniquePorts;
  }
  __u64 *word = &st->Seen[(bit >> 6) & 7];
  if (!(*word & mask)) {
    __sync_fetch_and_or(word, mask);
    __sync_fetch_and_add(&st->Count, 1);
  }
  return st->Count > pc->MaxUniquePorts;
}

/* Per-source packets and bytes within the window; 0, or the reason to act.
 * lim: quarn_rate_limits(rc). */
static __always_inline __u8 rate_exceeded(const struct quarn_pkt *p, const struct RateConfig *rc,
                                          const struct RateLimits *lim, __u64 *nowp) {
  __u64 now = quarn_now(nowp);
  struct RateState *st = bpf_map_lookup_elem(&quarn_rate_state, &p->src);
  __u64 packets, bytes;
  if (!st || now - st->WindowStartNs >= rc->WindowNs) {
    struct RateState fresh = {.WindowStartNs = now, .Packets = 1, .Bytes = p->len};
    bpf_map_update_elem(&quarn_rate_state, &p->src, &fresh, BPF_ANY);
    packets = 1;
    bytes = p->len;
  } else {
    packets = __sync_fetch_and_add(&st->Packets, 1) + 1;
    bytes = __sync_fetch_and_add(&st->Bytes, p->len) + p->len;
  }
  if (rc->MaxPPS && packets > lim->Packets) return QUARN_REASON_RATELIMIT_PPS;
  if (rc->MaxBPS && bytes > lim->Bytes) return QUARN_REASON_RATELIMIT_BPS;
  return 0;
}

static __always_inline int syn_exceeded(const struct quarn_pkt *p, const struct RateConfig *rc,
                                        const struct RateLimits *lim, __u64 *nowp) {
  if (p->proto != IPPROTO_TCP || (p->flags & (TCPF_SYN | TCPF_ACK)) != TCPF_SYN || !rc->MaxSynPPS) return 0;
  __u64 now = quarn_now(nowp);
  struct SynState *st = bpf_map_lookup_elem(&quarn_syn_state, &p->src);
  __u64 count;
  if (!st || now - st->WindowStartNs >= rc->WindowNs) {
    struct SynState fresh = {.WindowStartNs = now, .Count = 1};
    bpf_map_update_elem(&quarn_syn_state, &p->src, &fresh, BPF_ANY);
    count = 1;
  } else {
    count = __sync_fetch_and_add(&st->Count, 1) + 1;
  }
  return count > lim->Syns;
}

static __always_inline __u32 tcp_state_of(__u8 flags, __u32 current, int is_new) {
  if (flags & TCPF_RST) return QUARN_TCP_RST;
  if (flags & TCPF_FIN) return QUARN_TCP_FIN;
  if (is_new) return (flags & TCPF_SYN) ? QUARN_TCP_NEW : QUARN_TCP_ESTABLISHED;
  if (current == QUARN_TCP_NEW && (flags & TCPF_ACK)) return QUARN_TCP_ESTABLISHED;
  return current;
}

static __always_inline void track(const struct quarn_pkt *p, struct MetricsVal *m, __u64 *nowp) {
  __u64 now = quarn_now(nowp);
  const struct ConnKey *k = &p->conn;
  struct ConnVal *v = bpf_map_lookup_elem(&quarn_conntrack, k);
  if (v) {
    /* Plain adds: a flow is received on one CPU's queue; counts of a flow
     * spread over CPUs may come out slightly low. */
    v->LastSeenNs = now;
    v->Packets++;
    v->Bytes += p->len;
    v->FlagsSeen |= p->flags;
    if (p->proto == IPPROTO_TCP)
      v->TCPState = tcp_state_of(p->flags, v->TCPState, 0);
    else
      v->TCPState = QUARN_TCP_ESTABLISHED; /* a UDP flow seen twice */
    return;
  }
  struct ConnVal fresh = {.FirstSeenNs = now, .LastSeenNs = now, .Packets = 1, .Bytes = p->len};
  fresh.FlagsSeen = p->flags;
  fresh.TCPState = p->proto == IPPROTO_TCP ? tcp_state_of(p->flags, 0, 1) : QUARN_TCP_NEW;
  if (bpf_map_update_elem(&quarn_conntrack, k, &fresh, BPF_NOEXIST) == 0 && m) m->ConntrackEntries++;
}

SEC("xdp")
int quarn_xdp_firewall(struct xdp_md *ctx) {
  void *data = (void *)(long)ctx->data;
  void *data_end = (void *)(long)ctx->data_end;
  struct quarn_pkt p = {};
  if (quarn_parse(data, data_end, &p) != 0) return XDP_PASS;

  __u64 now = 0; /* read on first use: quarn_now */
  struct MetricsVal *m = quarn_metrics_slot();
  if (m) {
    m->RxPackets++;
    m->RxBytes += p.len;
  }
  struct ConfigSnapshot conf;
  struct config_source src;
  load_config_head(&conf, &src);
  const struct GlobalConfig *cfg = (conf.Present & QUARN_SNAP_GLOBAL) ? &conf.Global : 0;
  if (!cfg || !cfg->Enabled) return XDP_PASS;
  int rc;

  if (hint(&conf, QUARN_HINT_ALLOWLIST_ENTRIES) &&
      quarn_list_hit(&quarn_allowlist, &p.src, &now, hint(&conf, QUARN_HINT_ALLOWLIST))) {
    if (m) m->AllowlistPasses++;
    if (cfg->LogAllowed) quarn_emit(ctx, &p, &now, QUARN_ACTION_ALLOW, QUARN_REASON_ALLOWLIST);
    return XDP_PASS;
  }
  if (hint(&conf, QUARN_HINT_BLOCKLIST_ENTRIES) &&
      quarn_list_hit(&quarn_blocklist, &p.src, &now, hint(&conf, QUARN_HINT_BLOCKLIST)))
    return quarn_verdict(ctx, cfg, m, &p, &now, QUARN_REASON_BLOCKLIST, QUARN_LIMIT_DROP, XDP_DROP, XDP_PASS);

  if (cfg->EnableGeoblock && geo_blocked(&conf, &p))
    return quarn_verdict(ctx, cfg, m, &p, &now, QUARN_REASON_GEOBLOCK, QUARN_LIMIT_DROP, XDP_DROP, XDP_PASS);

  load_config_rest(&conf, &src);
  rc = quarn_port_policy_check(ctx, cfg, m, &p, &now,
                               (conf.Present & QUARN_SNAP_PORTPOLICY) ? &conf.PortPolicy : 0, QUARN_DIR_INGRESS,
                               XDP_DROP, XDP_PASS);
  if (rc != QUARN_CONTINUE) return rc;

  const struct PortScanConfig *psc = (conf.Present & QUARN_SNAP_PORTSCAN) ? &conf.PortScan : 0;
  if (psc && psc->MaxUniquePorts && port_scan_exceeded(&p, psc, &now)) {
    rc = quarn_verdict(ctx, cfg, m, &p, &now, QUARN_REASON_PORT_SCAN, psc->Action, XDP_DROP, XDP_PASS);
    if (rc != QUARN_CONTINUE) return rc;
  }

  const struct RateConfig *rate =
      ((cfg->EnableRatelimit || cfg->EnableSynflood) && (conf.Present & QUARN_SNAP_RATE)) ? &conf.Rate : 0;
  if (rate && rate->WindowNs && (cfg->EnableRatelimit || cfg->EnableSynflood)) {
    if (cfg->EnableRatelimit) {
      __u8 reason = rate_exceeded(&p, rate, &conf.Limits, &now);
      if (reason) {
        rc = quarn_verdict(ctx, cfg, m, &p, &now, reason, rate->Action, XDP_DROP, XDP_PASS);
        if (rc != QUARN_CONTINUE) return rc;
      }
    }
    if (cfg->EnableSynflood && syn_exceeded(&p, rate, &conf.Limits, &now)) {
      rc = quarn_verdict(ctx, cfg, m, &p, &now, QUARN_REASON_SYNFLOOD, rate->Action, XDP_DROP, XDP_PASS);
      if (rc != QUARN_CONTINUE) return rc;
    }
  }

  if (cfg->MaxPayloadBytes && p.payload > cfg->MaxPayloadBytes)
    return quarn_verdict(ctx, cfg, m, &p, &now, QUARN_REASON_PAYLOAD_SIZE, QUARN_LIMIT_DROP, XDP_DROP, XDP_PASS);

  if (cfg->EnableConntrack && p.has_ports) track(&p, m, &now);
  return XDP_PASS;
}
