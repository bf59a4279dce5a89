/*
 * Builds throwaway kernel surroundings for tests by running the `ip` tool, mounting filesystems
 * and switching threads between network namespaces, then exchanges real traffic through plain
 * sockets. PrepareKernel comes before any use of a pin path, since those paths lie on the bpffs it
 * mounts. VethPair::Create makes both namespaces, EnterAgent moves the caller into one and InPeer
 * runs a callback in the other; the socket helpers act in whatever namespace their thread is in. A
 * mutex-guarded mount record and an atomic name counter are shared by the whole process.
 */
#include "internal/ebpf/nettest/nettest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace quarn::ebpf::nettest {
namespace {

base::Error Errno(const std::string& what) { return base::Error(what + ": " + std::strerror(errno)); }

bool IsMountedAs(const char* path, long magic) {
  struct statfs s{};
  return statfs(path, &s) == 0 && static_cast<long>(s.f_type) == magic;
}

// mu guards both other fields. private_ns turns true only when the unshare and the switch to
// private propagation have both worked.
struct MountState {
  std::mutex mu;
  bool private_ns = false;
  std::vector<std::string> mounted;  // by us, unmounted at exit
};

// Allocated once and never freed, so the exit handler can still lock and read it while static
// objects are being destroyed.
MountState& State() {
  static MountState* s = new MountState();
  return *s;
}

void UnmountAtExit() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  // Newest first, so a later mount goes before one it may depend on. MNT_DETACH lets the unmount
  // succeed even while files below it are still open.
  for (auto it = s.mounted.rbegin(); it != s.mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  s.mounted.clear();
}

// The caller must hold State().mu, because the list is extended here without locking. The
// filesystem magic is compared because the directory alone proves nothing: it can exist with
// nothing mounted on it. A filesystem that was already there is not recorded, so the exit handler
// leaves it alone.
base::Error MountIfAbsent(const char* path, const char* type, long magic) {
  if (IsMountedAs(path, magic)) return {};
  if (mount(type, path, type, 0, nullptr) != 0) return Errno(std::string("mount ") + type + " on " + path);
  State().mounted.emplace_back(path);
  return {};
}

// Shared by NewPinDir and VethPair::Create. Combined with the pid it keeps names distinct between
// calls and between running processes.
std::atomic<int> g_counter{0};

// Name files of namespaces whose test process died without removing them
// ("quarn-<pid>-..." with no such process). In our private mount namespace
// they are plain empty files; the namespaces themselves went with the process.
void RemoveStaleNamespaceFiles() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("quarn-", 0) != 0) continue;
    // strtol stops at the next dash, so "quarn-4242-0-a" gives 4242. A name without digits gives 0
    // and is skipped.
    long pid = std::strtol(name.c_str() + 6, nullptr, 10);
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone proves it
    // is gone; EPERM, for instance, means it runs under another user.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct statfs s{};
    if (statfs(entry.path().c_str(), &s) == 0 && static_cast<long>(s.f_type) == NSFS_MAGIC) continue;  // live
    std::filesystem::remove(entry.path(), ec);
  }
}

// Internet checksum: adds big-endian 16-bit words, folds the carries back into the low half and
// inverts. A sum of 0x1fffe folds to 0xffff + 1 = 0x10000, then to 1, and returns 0xfffe. An odd
// last byte counts as the high half of a word. The result is in host order, so the caller applies
// htons before storing it.
uint16_t Checksum(const void* data, size_t len, uint32_t sum = 0) {
  auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i + 1 < len; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (len & 1) sum += p[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Tries IPv4 first, then IPv6, writing through two views of the same zeroed storage. len becomes
// the size of the matching struct, which bind and connect need along with the family. Only numeric
// addresses parse; host names return false.
bool ParseAddr(const std::string& s, sockaddr_storage& ss, socklen_t& len, int port) {
  std::memset(&ss, 0, sizeof ss);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, s.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
    return true;
  }
  return false;
}

// A socket of type (SOCK_STREAM or SOCK_DGRAM) bound to addr:0, listening
// when it is a stream; port is the one the kernel gave it.
base::Result<int> BoundSocket(const std::string& addr, int type, int& port) {
  sockaddr_storage s{};
  socklen_t sl = 0;
  if (!ParseAddr(addr, s, sl, 0)) return base::Error("bad address");
  int fd = socket(s.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  const bool stream = type == SOCK_STREAM;
  if (bind(fd, reinterpret_cast<sockaddr*>(&s), sl) != 0 || (stream && listen(fd, 8) != 0)) {
    // The message is built before close, which could overwrite errno.
    base::Error e = Errno((stream ? "listen " : "bind ") + addr);
    close(fd);
    return e;
  }
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
  port = ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  return fd;
}

// setns moves only the calling thread; the others stay where they are. The descriptor is needed
// just for the switch, and errno is saved around close so that the message reports the setns
// failure.
base::Error JoinNamespace(const std::string& name) {
  std::string path = "/run/netns/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open " + path);
  int r = setns(fd, CLONE_NEWNET);
  int err = errno;
  close(fd);
  if (r != 0) {
    errno = err;
    return Errno("setns " + name);
  }
  return {};
}

}  // namespace

std::string SkipReason() {
  if (geteuid() != 0) return "not root";
  if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) return "no BTF at /sys/kernel/btf/vmlinux";
  return "";
}

base::Error PrepareKernel(bool tracefs) {
  auto& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Guarded by the lock, this makes the namespace attempt, the exit handler and the stale-file
    // sweep happen once per process. The mounts below are checked again on every call.
    static bool tried_private = false;
    if (!tried_private) {
      tried_private = true;
      // A private mount namespace keeps our mounts (bpffs, tracefs, the
      // netns bind mounts of `ip netns`) away from the host. It needs a
      // single-threaded process; otherwise we mount in the host's namespace
      // and unmount what we mounted at exit.
      if (unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        s.private_ns = true;
      // Registered before the first mount, so bpffs is still unmounted at exit when the tracefs
      // step fails.
      std::atexit(UnmountAtExit);
      if (s.private_ns) RemoveStaleNamespaceFiles();
    }
    base::Error e = MountIfAbsent("/sys/fs/bpf", "bpf", BPF_FS_MAGIC);
    if (!e.ok()) return e;
    if (tracefs) {
      e = MountIfAbsent("/sys/kernel/tracing", "tracefs", TRACEFS_MAGIC);
      if (!e.ok()) return e;
    }
  }
  return {};
}

// Process 4242 might get "/sys/fs/bpf/quarn-test-4242-0" and then "...-1". The numbers can have
// gaps, because VethPair::Create draws from the same counter.
std::string NewPinDir() {
  return "/sys/fs/bpf/quarn-test-" + std::to_string(getpid()) + "-" + std::to_string(g_counter.fetch_add(1));
}

void RemovePinDir(const std::string& path) {
  // The delete below is recursive, so a path without this prefix, an empty one included, is
  // ignored. The trailing slash also rules out the mount point itself when it is written without
  // one.
  if (path.rfind("/sys/fs/bpf/", 0) != 0) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool PathExists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// argv needs at least the program name, which is looked up in PATH. The child's stdout is
// discarded while stderr stays connected, so the tool's own complaint appears in the test output.
// The pointers in args refer to argv's strings, which outlive the spawn.
base::Error RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(r) and not
  // Errno.
  if (r != 0) return base::Error("spawn " + line + ": " + std::strerror(r));
  int status = 0;
  // A signal handler can interrupt the wait; retrying avoids leaving the child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errno("wait " + line);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Error(line + ": exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return {};
}

// ---- VethPair ----

base::Result<std::unique_ptr<VethPair>> VethPair::Create() {
  // Held by unique_ptr from the start, so an early return runs the destructor. The created flags
  // then limit the clean-up to namespaces that were really added.
  std::unique_ptr<VethPair> v(new VethPair());
  std::string prefix = "quarn-" + std::to_string(getpid()) + "-" + std::to_string(g_counter.fetch_add(1));
  v->agent_ns_ = prefix + "-a";
  v->peer_ns_ = prefix + "-b";
  base::Error e = RunCommand({"ip", "netns", "add", v->agent_ns_});
  if (!e.ok()) return e;
  v->created_a_ = true;
  e = RunCommand({"ip", "netns", "add", v->peer_ns_});
  if (!e.ok()) return e;
  v->created_b_ = true;
  const std::string &a = v->agent_ns_, &b = v->peer_ns_;
  // Order matters: the link must exist before it can get addresses or be brought up. The first
  // step places the peer end directly in the second namespace. "nodad" skips IPv6 duplicate
  // address detection, during which a new address could not yet be bound.
  std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", a, "link", "add", kAgentIf, "type", "veth", "peer", "name", kPeerIf, "netns", b},
      {"ip", "-n", a, "link", "set", "lo", "up"},
      {"ip", "-n", b, "link", "set", "lo", "up"},
      {"ip", "-n", a, "addr", "add", std::string(kAgentV4) + "/24", "dev", kAgentIf},
      {"ip", "-n", b, "addr", "add", std::string(kPeerV4) + "/24", "dev", kPeerIf},
      {"ip", "-n", a, "addr", "add", std::string(kAgentV6) + "/64", "dev", kAgentIf, "nodad"},
      {"ip", "-n", b, "addr", "add", std::string(kPeerV6) + "/64", "dev", kPeerIf, "nodad"},
      {"ip", "-n", a, "link", "set", kAgentIf, "up"},
      {"ip", "-n", b, "link", "set", kPeerIf, "up"},
  };
  for (const auto& s : steps) {
    e = RunCommand(s);
    if (!e.ok()) return e;
  }
  return v;
}

// Destroy the pair on the thread that called EnterAgent, because LeaveAgent moves whichever thread
// runs it.
VethPair::~VethPair() {
  LeaveAgent();
  if (created_a_) RunCommand({"ip", "netns", "del", agent_ns_});
  if (created_b_) RunCommand({"ip", "netns", "del", peer_ns_});
}

base::Error VethPair::EnterAgent() {
  // Opened on the first entry only. A second EnterAgent would otherwise record the agent namespace
  // as home. thread-self is used because each thread has its own network namespace.
  if (home_fd_ < 0) {
    home_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_fd_ < 0) return Errno("open own netns");
  }
  return JoinNamespace(agent_ns_);
}

// Does nothing if no home is recorded. The descriptor is closed even when setns fails, so a second
// call cannot retry the return.
base::Error VethPair::LeaveAgent() {
  if (home_fd_ < 0) return {};
  int r = setns(home_fd_, CLONE_NEWNET);
  int err = errno;
  close(home_fd_);
  home_fd_ = -1;
  if (r != 0) {
    errno = err;
    return Errno("setns back");
  }
  return {};
}

// A colon marks IPv6. The host prefix adds just this one address, and the agent's route sends
// traffic for it via the peer's main address. Without that route the agent could not answer, as it
// has no default route.
base::Error VethPair::AddPeerSource(const std::string& addr) {
  bool v6 = addr.find(':') != std::string::npos;
  std::string plen = v6 ? "/128" : "/32";
  std::vector<std::string> add = {"ip", "-n", peer_ns_, "addr", "add", addr + plen, "dev", kPeerIf};
  if (v6) add.push_back("nodad");
  base::Error e = RunCommand(add);
  if (!e.ok()) return e;
  return RunCommand({"ip", "-n", agent_ns_, "route", "add", addr + plen, "via", v6 ? kPeerV6 : kPeerV4, "dev",
                     kAgentIf});
}

base::Error VethPair::InPeer(const std::function<void()>& fn) {
  base::Error err;
  // The namespace switch ends with the thread, so the caller needs no way back. Joining before
  // return keeps the captured references valid and makes err readable. fn is not called if the
  // switch fails, and it must not throw: an exception leaving a thread ends the process.
  std::thread t([&] {
    err = JoinNamespace(peer_ns_);
    if (err.ok()) fn();
  });
  t.join();
  return err;
}

// ---- packets ----

base::Error SendUDP(const std::string& src, const std::string& dst, int dport, const std::string& payload, int count,
                    int sport) {
  sockaddr_storage s{}, d{};
  socklen_t sl = 0, dl = 0;
  if (!ParseAddr(src, s, sl, sport) || !ParseAddr(dst, d, dl, dport)) return base::Error("bad address");
  int fd = socket(s.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  if (bind(fd, reinterpret_cast<sockaddr*>(&s), sl) != 0) {
    base::Error e = Errno("bind " + src);
    close(fd);
    return e;
  }
  // All datagrams leave from one socket and so share a source port, even when sport is 0. The
  // first failure stops the loop; a count of zero or less succeeds without sending.
  for (int i = 0; i < count; i++) {
    if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&d), dl) < 0) {
      base::Error e = Errno("sendto " + dst);
      close(fd);
      return e;
    }
  }
  close(fd);
  return {};
}

base::Error SendRawTCP4(const std::string& src, const std::string& dst, int sport, int dport, uint8_t flags,
                        int count) {
  in_addr sa{}, da{};
  if (inet_pton(AF_INET, src.c_str(), &sa) != 1 || inet_pton(AF_INET, dst.c_str(), &da) != 1)
    return base::Error("bad address");
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return Errno("raw socket");
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &one, sizeof one);
  // The headers are built as themselves and copied into the packet's bytes.
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_TCP;
  // 20 bytes of IP header plus 20 of TCP header: 40 bytes and no payload.
  uint8_t pkt[sizeof ip + sizeof(tcphdr)] = {};
  ip.tot_len = htons(sizeof pkt);
  ip.saddr = sa.s_addr;
  ip.daddr = da.s_addr;
  tcphdr tcp{};
  tcp.source = htons(static_cast<uint16_t>(sport));
  tcp.dest = htons(static_cast<uint16_t>(dport));
  tcp.seq = htonl(1000);
  tcp.doff = 5;
  reinterpret_cast<uint8_t*>(&tcp)[13] = flags;  // the flags byte
  tcp.window = htons(1024);
  // The TCP checksum also covers a 12-byte pseudo header: both addresses, a zero, the protocol and
  // the 16-bit TCP length, here 0 and 20. tcp.check must still be zero when it is copied in, and
  // the finished header goes into pkt only after the checksum is set.
  uint8_t pseudo[12 + sizeof tcp];
  std::memcpy(pseudo, &ip.saddr, 4);
  std::memcpy(pseudo + 4, &ip.daddr, 4);
  pseudo[8] = 0;
  pseudo[9] = IPPROTO_TCP;
  pseudo[10] = 0;
  pseudo[11] = sizeof tcp;
  std::memcpy(pseudo + 12, &tcp, sizeof tcp);
  tcp.check = htons(Checksum(pseudo, sizeof pseudo));
  std::memcpy(pkt, &ip, sizeof ip);
  std::memcpy(pkt + sizeof ip, &tcp, sizeof tcp);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = da;
  for (int i = 0; i < count; i++) {
    if (sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      base::Error e = Errno("raw sendto " + dst);
      close(fd);
      return e;
    }
  }
  close(fd);
  return {};
}

base::Result<int> ListenTCP(const std::string& addr, int& port) { return BoundSocket(addr, SOCK_STREAM, port); }

base::Error ConnectTCP(const std::string& src, const std::string& dst, int port, const std::string& payload,
                       int timeout_ms) {
  sockaddr_storage s{}, d{};
  socklen_t sl = 0, dl = 0;
  if (!ParseAddr(src, s, sl, 0) || !ParseAddr(dst, d, dl, port)) return base::Error("bad address");
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can enforce
  // timeout_ms.
  int fd = socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("socket");
  base::Error err;
  if (bind(fd, reinterpret_cast<sockaddr*>(&s), sl) != 0) {
    err = Errno("bind " + src);
  } else if (connect(fd, reinterpret_cast<sockaddr*>(&d), dl) != 0 && errno != EINPROGRESS) {
    err = Errno("connect " + dst);
  } else {
    pollfd p{fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t el = sizeof soerr;
    if (poll(&p, 1, timeout_ms) != 1) {
      err = base::Error("connect " + dst + ": timed out");
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &el) != 0 || soerr != 0) {
      err = base::Error("connect " + dst + ": " + std::strerror(soerr));
    } else if (send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) < 0) {
      err = Errno("send");
    }
  }
  close(fd);
  return err;
}

base::Result<int> BindUDP(const std::string& addr, int& port) { return BoundSocket(addr, SOCK_DGRAM, port); }

// An empty string can also mean an error or a datagram without payload. Anything beyond 2048 bytes
// of a datagram is cut off. The descriptor stays open and belongs to the caller.
std::string ReceiveUDP(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return "";
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace quarn::ebpf::nettest
