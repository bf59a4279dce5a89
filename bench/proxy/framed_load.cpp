// Bench-only load client and zero-work peer for the framed analysis socket
// (one type byte, a 4-byte big-endian length, the payload), over unix
// stream sockets:
//
//   quarn-bench-framed-load probe <socket> <payload file>
//       one request; prints the answer's payload length and its text
//   quarn-bench-framed-load echo <socket> <answer bytes>
//       serves the socket until SIGTERM: a thread per connection reads each
//       frame whole and answers with a 0x82 frame of <answer bytes> payload,
//       doing nothing else (the bound any server over this socket kind has)
//   quarn-bench-framed-load load <socket> <payload file> <connections> <seconds>
//       one thread per connection sends a frame and waits for its answer,
//       again and again; prints "<frames/s> <p99 ms> <frames> <errors>"
//
// In the payload, every "@IP@" becomes one of 65,024 client addresses, picked
// at random per request as the proxy benchmark's wrk scripts pick them: each
// address stays far below a per-address flood limit behind the socket, and
// like real clients the addresses come back and find their rate buckets.
// QUARN_FRAMED_FRESH=1 gives every request a never-seen address instead.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readExact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string frame(unsigned char type, const std::string& payload) {
  std::string f(5, '\0');
  f[0] = static_cast<char>(type);
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return f + payload;
}

// Reads one frame; its payload into `payload`.
bool readFrame(int fd, std::string& payload) {
  unsigned char h[5];
  if (!readExact(fd, reinterpret_cast<char*>(h), 5)) return false;
  const uint32_t n = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | uint32_t{h[4]};
  payload.resize(n);
  return readExact(fd, payload.data(), n);
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) {
    std::fprintf(stderr, "socket path too long: %s\n", path.c_str());
    std::exit(2);
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  return sa;
}

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = addressOf(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "connect %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string withAddress(const std::string& tmpl, std::mt19937& rng) {
  static const bool fresh = [] {
    const char* v = std::getenv("QUARN_FRAMED_FRESH");
    return v != nullptr && std::string_view(v) == "1";
  }();
  std::string out = tmpl;
  const size_t at = out.find("@IP@");
  if (at == std::string::npos) return out;
  std::string ip;
  if (fresh) {
    std::uniform_int_distribution<int> octet(0, 255), last(1, 254);
    ip = "10." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." + std::to_string(last(rng));
  } else {
    const int n = std::uniform_int_distribution<int>(0, 65023)(rng);
    ip = "10.77." + std::to_string(n / 254) + "." + std::to_string(n % 254 + 1);
  }
  return out.replace(at, 4, ip);
}

int probe(const std::string& path, const std::string& tmpl) {
  int fd = connectTo(path);
  std::mt19937 rng(1);
  const std::string f = frame(0x02, withAddress(tmpl, rng));
  std::string answer;
  if (!writeAll(fd, f.data(), f.size()) || !readFrame(fd, answer)) {
    std::fprintf(stderr, "probe: no answer\n");
    return 1;
  }
  ::close(fd);
  std::printf("%zu %s\n", answer.size(), answer.c_str());
  return 0;
}

void echoConn(int fd, std::string answer) {
  std::string payload;
  while (readFrame(fd, payload)) {
    if (!writeAll(fd, answer.data(), answer.size())) break;
  }
  ::close(fd);
}

int echo(const std::string& path, size_t answerBytes) {
  ::unlink(path.c_str());
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = addressOf(path);
  if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ln, 1024) != 0) {
    std::fprintf(stderr, "listen %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string answer = frame(0x82, std::string(answerBytes, 'a'));
  while (true) {
    int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::thread(echoConn, fd, answer).detach();
  }
  return 0;
}

int load(const std::string& path, const std::string& tmpl, int conns, double seconds) {
  std::atomic<uint64_t> frames{0}, errors{0};
  std::mutex mu;
  std::vector<double> all;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      int fd = connectTo(path);
      std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 17u);
      std::vector<double> lat;
      lat.reserve(1 << 18);
      std::string answer;
      while (Clock::now() < until) {
        const std::string f = frame(0x02, withAddress(tmpl, rng));
        const auto t0 = Clock::now();
        if (!writeAll(fd, f.data(), f.size()) || !readFrame(fd, answer)) {
          errors.fetch_add(1);
          break;
        }
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        frames.fetch_add(1, std::memory_order_relaxed);
      }
      ::close(fd);
      std::lock_guard lock(mu);
      all.insert(all.end(), lat.begin(), lat.end());
    });
  }
  const auto t0 = Clock::now();
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  double p99 = 0;
  if (!all.empty()) {
    const size_t k = all.size() * 99 / 100;
    std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
    p99 = all[k];
  }
  std::printf("%.0f %.3f %llu %llu\n", static_cast<double>(frames.load()) / took, p99,
              static_cast<unsigned long long>(frames.load()), static_cast<unsigned long long>(errors.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "probe" && argc == 4) return probe(argv[2], readFile(argv[3]));
  if (mode == "echo" && argc == 4) return echo(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "load" && argc == 6) return load(argv[2], readFile(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
  std::fprintf(stderr,
               "usage: %s probe <socket> <payload file>\n"
               "       %s echo <socket> <answer bytes>\n"
               "       %s load <socket> <payload file> <connections> <seconds>\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
