/* Test object of the loader: one XDP program that writes a 64-byte record to
 * a perf event array and to a ring buffer, and counts runs per CPU. */
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

struct {
  __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
  __uint(key_size, sizeof(__u32));
  __uint(value_size, sizeof(__u32));
} test_perf SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 64 * 1024);
} test_ring SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} test_count SEC(".maps");

SEC("xdp")
int test_emit(struct xdp_md *ctx) {
  __u64 rec[8] = {0x1122334455667788ull, 1, 2, 3, 4, 5, 6, 7};
  __u32 zero = 0;
  __u64 *n = bpf_map_lookup_elem(&test_count, &zero);
  if (n) *n += 1;
  bpf_perf_event_output(ctx, &test_perf, BPF_F_CURRENT_CPU, rec, sizeof(rec));
  bpf_ringbuf_output(&test_ring, rec, sizeof(rec), 0);
  return XDP_PASS;
}

char _license[] SEC("license") = "GPL";
