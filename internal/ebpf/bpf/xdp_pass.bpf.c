/* A bare XDP program that passes every frame: the cost anchor of the
 * dataplane benchmark. */
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

SEC("xdp")
int quarn_xdp_pass(struct xdp_md *ctx) { return XDP_PASS; }

char _license[] SEC("license") = "GPL";
