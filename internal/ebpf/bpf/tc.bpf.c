/* TC programs, attached by TCX beside the XDP firewall; they share its
 * configuration, counters, connections, events, port policies and egress
 * block list (the loader hands them the XDP object's maps).
 *
 * quarn_tc_ingress (received IP traffic, after XDP):
 *   - TCP scan patterns by quarn_anomaly_config: Xmas (FIN, PSH and URG all
 *     set), null (no flag) and FIN-only (FIN alone): reason port_scan with the
 *     configured action (drop in enforce mode, else log);
 *   - bandwidth per source address (ingress bytes and packets).
 * quarn_tc_egress (sent IP traffic):
 *   - tx packets and bytes;
 *   - egress block list (destination, else the wildcard entry; expiry;
 *     HitCount): drop, reason egress_ip;
 *   - egress port policy by destination port: reason port_policy;
 *   - bandwidth per destination address (egress bytes and packets).
 * Non-IP frames pass untouched. Without quarn_config, or when it is not
 * Enabled, only the counters run. Verdicts follow quarn_verdict
 * (common.bpf.h), so monitor mode (Mode 1) logs instead of dropping.
 */
#include <linux/pkt_cls.h>

#include "common.bpf.h"

/* Least-recently-used, as every per-source table: addresses that stopped
 * sending make room for new ones. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, struct IPKey);
  __type(value, struct BwState);
} quarn_bandwidth SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct AnomalyConfig);
} quarn_anomaly_config SEC(".maps");

#ifndef QUARN_TC_NO_PROGS

static __always_inline void account(const struct IPKey *k, __u32 len, __u64 now, int egress) {
  struct BwState *bw = bpf_map_lookup_elem(&quarn_bandwidth, k);
  if (!bw) {
    struct BwState fresh = {.WindowStartNs = now};
    bpf_map_update_elem(&quarn_bandwidth, k, &fresh, BPF_NOEXIST);
    bw = bpf_map_lookup_elem(&quarn_bandwidth, k);
    if (!bw) return;
  }
  if (egress) {
    __sync_fetch_and_add(&bw->EgressBytes, len);
    __sync_fetch_and_add(&bw->EgressPackets, 1);
  } else {
    __sync_fetch_and_add(&bw->IngressBytes, len);
    __sync_fetch_and_add(&bw->IngressPackets, 1);
  }
}

static __always_inline int anomalous(const struct quarn_pkt *p, const struct AnomalyConfig *ac) {
  if (p->proto != IPPROTO_TCP || !p->has_ports) return 0;
  __u8 f = p->flags;
  if (ac->DetectXmas && (f & (TCPF_FIN | TCPF_PSH | TCPF_URG)) == (TCPF_FIN | TCPF_PSH | TCPF_URG)) return 1;
  if (ac->DetectNull && f == 0) return 1;
  if (ac->DetectFinOnly && f == TCPF_FIN) return 1;
  return 0;
}

SEC("tc")
int quarn_tc_ingress(struct __sk_buff *skb) {
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct quarn_pkt p = {};
  if (quarn_parse(data, data_end, &p) != 0) return TC_ACT_OK;
  __u64 now = 0; /* read on first use: quarn_now */
  struct GlobalConfig *cfg = quarn_global_config();
  if (cfg && cfg->Enabled) {
    __u32 zero = 0;
    struct AnomalyConfig *ac = bpf_map_lookup_elem(&quarn_anomaly_config, &zero);
    if (ac && anomalous(&p, ac)) {
      int rc = quarn_verdict(skb, cfg, quarn_metrics_slot(), &p, &now, QUARN_REASON_PORT_SCAN, ac->Action,
                             TC_ACT_SHOT, TC_ACT_OK);
      if (rc == TC_ACT_SHOT) return rc;
    }
  }
  account(&p.src, p.len, quarn_now(&now), 0);
  return TC_ACT_OK;
}

SEC("tc")
int quarn_tc_egress(struct __sk_buff *skb) {
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct quarn_pkt p = {};
  if (quarn_parse(data, data_end, &p) != 0) return TC_ACT_OK;
  __u64 now = 0; /* read on first use: quarn_now */
  struct MetricsVal *m = quarn_metrics_slot();
  if (m) {
    m->TxPackets++;
    m->TxBytes += p.len;
  }
  struct GlobalConfig *cfg = quarn_global_config();
  if (cfg && cfg->Enabled) {
    if (quarn_list_hit(&quarn_egress_blocklist, &p.dst, &now, 1)) {
      int rc = quarn_verdict(skb, cfg, m, &p, &now, QUARN_REASON_EGRESS_IP, QUARN_LIMIT_DROP, TC_ACT_SHOT, TC_ACT_OK);
      if (rc == TC_ACT_SHOT) return rc;
    } else {
      int rc = quarn_port_policy_check(skb, cfg, m, &p, &now, quarn_port_policy_config_entry(), QUARN_DIR_EGRESS,
                                       TC_ACT_SHOT, TC_ACT_OK);
      if (rc == TC_ACT_SHOT) return rc;
    }
  }
  account(&p.dst, p.len, quarn_now(&now), 1);
  return TC_ACT_OK;
}

#endif /* QUARN_TC_NO_PROGS */
