// Kernel test support for the dataplane and the tracer: bpffs and tracefs,
// pin directories, and a pair of private network namespaces joined by a veth
// pair, with helpers that send real packets between the test's own hosts.
//
// Only for tests, run as root. Everything made here is removed again, also
// when a test fails: namespaces (and with them the veth pair) in the
// destructor, mounts at process exit (only those this library made), pin
// directories by RemovePinDir. The namespaces get no default route and no
// link to the host's network: packets go only between the two sides.
//
// The process enters a private mount namespace on first use (when it still
// runs one thread), so the mounts made here are invisible to the host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace quarn::ebpf::nettest {

// Why kernel tests cannot run here ("not root", "no BTF at
// /sys/kernel/btf/vmlinux"), or empty when they can.
std::string SkipReason();

// Mounts bpffs on /sys/fs/bpf (and tracefs on /sys/kernel/tracing when asked)
// if absent. Idempotent; call it from the main thread before threads start.
base::Error PrepareKernel(bool tracefs = false);

// A fresh path strictly below /sys/fs/bpf, not yet created.
std::string NewPinDir();
// Removes a pin directory and the pins in it (a missing one is no error).
void RemovePinDir(const std::string& path);
// True when path exists.
bool PathExists(const std::string& path);

// Runs a program (no shell) and waits; the error names it and its exit status.
base::Error RunCommand(const std::vector<std::string>& argv);

class VethPair {
 public:
  // Agent side: namespace "<prefix>-a", interface "qa0", 192.0.2.1/24 and
  // 2001:db8::1/64. Peer side: "<prefix>-b", "qb0", 192.0.2.2/24 and
  // 2001:db8::2/64. "lo" up in both.
  static base::Result<std::unique_ptr<VethPair>> Create();
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  // Moves the calling thread into the agent side / back where it was.
  base::Error EnterAgent();
  base::Error LeaveAgent();

  // Adds a source address to the peer's veth (with a host route to it on the
  // agent side, so replies go back there). IPv4 or IPv6.
  base::Error AddPeerSource(const std::string& addr);

  // Runs fn on a short-lived thread inside the peer namespace and waits.
  base::Error InPeer(const std::function<void()>& fn);

  const std::string& agent_ns() const { return agent_ns_; }
  const std::string& peer_ns() const { return peer_ns_; }
  static constexpr const char* kAgentIf = "qa0";
  static constexpr const char* kPeerIf = "qb0";
  static constexpr const char* kAgentV4 = "192.0.2.1";
  static constexpr const char* kPeerV4 = "192.0.2.2";
  static constexpr const char* kAgentV6 = "2001:db8::1";
  static constexpr const char* kPeerV6 = "2001:db8::2";

 private:
  VethPair() = default;
  std::string agent_ns_, peer_ns_;
  int home_fd_ = -1;  // the entering thread's own namespace
  bool created_a_ = false, created_b_ = false;
};

// Packet senders, to be called inside a namespace (e.g. from InPeer).
// Each loop is bounded by count.
//
// UDP datagrams from src (bound; port 0 picks one) to dst:dport.
base::Error SendUDP(const std::string& src, const std::string& dst, int dport, const std::string& payload, int count,
                    int sport = 0);
// Raw IPv4 TCP segments (IP_HDRINCL) with the given flags, from any source
// address assigned in this namespace.
base::Error SendRawTCP4(const std::string& src, const std::string& dst, int sport, int dport, uint8_t flags,
                        int count);

// A TCP listener on addr:0 (fd and port), and a client that connects from
// src to dst:port, sends payload and closes; the connect waits at most
// timeout_ms.
base::Result<int> ListenTCP(const std::string& addr, int& port);
base::Error ConnectTCP(const std::string& src, const std::string& dst, int port, const std::string& payload,
                       int timeout_ms = 5000);

// A UDP socket bound to addr:0 in the calling thread's namespace; returns the
// fd and the port. ReceiveUDP waits up to timeout_ms for one datagram and
// gives its payload (empty on timeout).
base::Result<int> BindUDP(const std::string& addr, int& port);
std::string ReceiveUDP(int fd, int timeout_ms);

}  // namespace quarn::ebpf::nettest
