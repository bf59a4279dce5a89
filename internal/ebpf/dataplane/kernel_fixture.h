// Test fixture of the kernel tests: a veth pair in two private namespaces
// (the test thread inside the agent side), a pin directory of its own, and a
// manager on the agent's veth whose log lines are captured. Crafted frames
// run through the loaded programs with bpf_prog_test_run_opts.
#pragma once

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/ebpf/dataplane/manager.h"
#include "internal/ebpf/nettest/nettest.h"

namespace quarn::ebpf::testing {

inline std::string Obj(const char* name) { return std::string(QUARN_BPF_OBJECT_DIR) + "/" + name; }

struct Frame {
  std::string src = "192.0.2.2", dst = "192.0.2.1";
  uint8_t proto = IPPROTO_TCP;
  uint16_t sport = 40000, dport = 80;
  uint8_t flags = 0x10;  // ACK
  size_t payload = 0;
  bool arp = false;
};

// An Ethernet frame with an IPv4 or IPv6 header (by the address texts) and a
// TCP or UDP header.
inline std::vector<uint8_t> Build(const Frame& f) {
  std::vector<uint8_t> out(14, 0);
  for (int i = 0; i < 6; i++) out[i] = 0x02, out[6 + i] = 0x04;
  if (f.arp) {
    out[12] = 0x08, out[13] = 0x06;
    out.resize(14 + 28, 0);
    return out;
  }
  bool v6 = f.src.find(':') != std::string::npos;
  size_t l4 = f.proto == IPPROTO_TCP ? 20 : 8;
  if (v6) {
    out[12] = 0x86, out[13] = 0xdd;
    ip6_hdr h{};
    h.ip6_flow = htonl(6u << 28);
    h.ip6_plen = htons(static_cast<uint16_t>(l4 + f.payload));
    h.ip6_nxt = f.proto;
    h.ip6_hlim = 64;
    inet_pton(AF_INET6, f.src.c_str(), &h.ip6_src);
    inet_pton(AF_INET6, f.dst.c_str(), &h.ip6_dst);
    auto* b = reinterpret_cast<uint8_t*>(&h);
    out.insert(out.end(), b, b + sizeof h);
  } else {
    out[12] = 0x08, out[13] = 0x00;
    iphdr h{};
    h.version = 4;
    h.ihl = 5;
    h.ttl = 64;
    h.protocol = f.proto;
    h.tot_len = htons(static_cast<uint16_t>(20 + l4 + f.payload));
    inet_pton(AF_INET, f.src.c_str(), &h.saddr);
    inet_pton(AF_INET, f.dst.c_str(), &h.daddr);
    auto* b = reinterpret_cast<uint8_t*>(&h);
    out.insert(out.end(), b, b + sizeof h);
  }
  size_t at = out.size();
  out.resize(at + l4 + f.payload, 0);
  uint16_t sp = htons(f.sport), dp = htons(f.dport);
  std::memcpy(&out[at], &sp, 2);
  std::memcpy(&out[at + 2], &dp, 2);
  if (f.proto == IPPROTO_TCP) {
    out[at + 12] = 5 << 4;
    out[at + 13] = f.flags;
  } else {
    uint16_t len = htons(static_cast<uint16_t>(8 + f.payload));
    std::memcpy(&out[at + 4], &len, 2);
  }
  return out;
}

// The program's return value for one frame run repeat times (-1 on failure).
inline int TestRun(int prog_fd, const std::vector<uint8_t>& frame, unsigned repeat = 1) {
  std::vector<uint8_t> out(frame.size() + 256);
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_out = out.data(),
              .data_size_in = static_cast<__u32>(frame.size()), .data_size_out = static_cast<__u32>(out.size()),
              .repeat = static_cast<int>(repeat));
  if (bpf_prog_test_run_opts(prog_fd, &opts) != 0) return -1;
  return static_cast<int>(opts.retval);
}

// An fd of the map a loaded program uses under this name (compared as the
// kernel keeps it, cut to 15 bytes), or -1. The caller closes it.
inline int ProgramMapFd(int prog_fd, std::string_view name) {
  uint32_t ids[64] = {};
  bpf_prog_info info{};
  info.nr_map_ids = 64;
  info.map_ids = reinterpret_cast<uintptr_t>(ids);
  uint32_t len = sizeof info;
  if (bpf_obj_get_info_by_fd(prog_fd, &info, &len) != 0) return -1;
  for (uint32_t i = 0; i < info.nr_map_ids && i < 64; i++) {
    int fd = bpf_map_get_fd_by_id(ids[i]);
    if (fd < 0) continue;
    bpf_map_info mi{};
    uint32_t mlen = sizeof mi;
    if (bpf_obj_get_info_by_fd(fd, &mi, &mlen) == 0 && name.substr(0, 15) == std::string_view(mi.name)) return fd;
    close(fd);
  }
  return -1;
}

inline constexpr int kXDPDrop = 1, kXDPPass = 2, kTCOk = 0, kTCShot = 2;

// Waits (bounded) until cond holds.
template <class F>
bool WaitUntil(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nettest::SkipReason();
    if (!why.empty()) GTEST_SKIP() << "kernel test skipped: " << why;
    ASSERT_TRUE(nettest::PrepareKernel().ok());
    auto v = nettest::VethPair::Create();
    ASSERT_TRUE(v.ok()) << v.error().message();
    veth_ = std::move(*v);
    auto e = veth_->EnterAgent();
    ASSERT_TRUE(e.ok()) << e.message();
    pin_ = nettest::NewPinDir();
  }

  void TearDown() override {
    managers_.clear();  // each stops itself
    if (veth_) veth_->LeaveAgent();
    veth_.reset();
    if (!pin_.empty()) nettest::RemovePinDir(pin_);
  }

  ManagerConfig Config(const char* xdp = "xdp_firewall.o", const char* tc = "tc.o") {
    ManagerConfig c;
    c.Interface = nettest::VethPair::kAgentIf;
    c.XDPObjectPath = xdp ? Obj(xdp) : "";
    c.TCObjectPath = tc ? Obj(tc) : "";
    c.PinPath = pin_;
    c.MetricsPollMs = 50;
    return c;
  }

  Manager& NewManager(ManagerConfig c) {
    managers_.push_back(std::make_unique<Manager>(
        [this](std::string_view m) {
          std::lock_guard<std::mutex> l(logMu_);
          logs_.emplace_back(m);
        },
        std::move(c)));
    return *managers_.back();
  }

  // A started manager on the agent's veth.
  Manager& Started(ManagerConfig c) {
    Manager& m = NewManager(std::move(c));
    auto e = m.Start(ctx_);
    EXPECT_TRUE(e.ok()) << e.message();
    return m;
  }

  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> l(logMu_);
    return logs_;
  }
  bool Logged(const std::string& line) {
    for (const auto& l : Logs())
      if (l == line) return true;
    return false;
  }

  // The default configuration in enforce mode.
  static void Enforce(Manager& m, bool log_blocked = true) {
    auto g = m.GetGlobalConfig();
    ASSERT_TRUE(g.ok());
    g->monitor_only = false;
    g->log_blocked = log_blocked;
    ASSERT_TRUE(m.UpdateGlobalConfig(*g).ok());
  }

  base::Context ctx_ = base::Context::WithCancel();
  std::unique_ptr<nettest::VethPair> veth_;
  std::string pin_;
  std::vector<std::unique_ptr<Manager>> managers_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

}  // namespace quarn::ebpf::testing
