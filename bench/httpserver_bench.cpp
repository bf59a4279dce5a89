// HTTP server throughput over loopback by I/O thread count: keep-alive GETs
// from 16 client connections (one thread each), answered inline on the I/O
// thread or from another thread (the worker-pool hop of the proxy), and
// 64 KiB POST bodies echoed back from 8 connections. Chooses the default I/O
// thread count. Besides the time, each case reports the CPU the I/O
// threads spent per request (io_cpu_ns/req, from the threads' schedstat) and,
// when run with the bench malloc counter preloaded (LD_PRELOAD of
// libquarn-bench-malloc-count.so, QUARN_MALLOC_COUNT_FILE set), the heap
// allocations of the whole process per request (allocs/req; the clients'
// share is close to none: their buffers are reused).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/httpserver/server.h"

namespace {

using namespace quarn::agent::httpserver;

constexpr int kClients = 16;
constexpr int kRequestsPerClient = 500;

int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 256);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Nanoseconds the pool's I/O threads (named "quarn-io") have run so far.
std::uint64_t ioThreadsCPU() {
  std::uint64_t total = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    char comm[32] = {};
    if (FILE* f = std::fopen((dir + "/comm").c_str(), "r")) {
      if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = 0;
      std::fclose(f);
    }
    if (std::strncmp(comm, "quarn-io", 8) != 0) continue;
    if (FILE* f = std::fopen((dir + "/schedstat").c_str(), "r")) {
      unsigned long long ns = 0;
      if (std::fscanf(f, "%llu", &ns) == 1) total += ns;
      std::fclose(f);
    }
  }
  ::closedir(d);
  return total;
}

// The allocation count of the preloaded malloc counter, or -1 without it.
std::int64_t allocations() {
  static const std::uint64_t* counters = [] () -> const std::uint64_t* {
    const char* path = std::getenv("QUARN_MALLOC_COUNT_FILE");
    if (path == nullptr) return nullptr;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* m = ::mmap(nullptr, 32, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return m == MAP_FAILED ? nullptr : static_cast<const std::uint64_t*>(m);
  }();
  if (counters == nullptr) return -1;
  return static_cast<std::int64_t>(__atomic_load_n(&counters[0], __ATOMIC_RELAXED));
}

// One keep-alive connection sending n requests, each after the previous
// answer; with a body, a POST whose body comes back.
bool runClient(std::uint16_t port, int n, size_t bodySize) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req =
      bodySize == 0 ? "GET /bench?x=1 HTTP/1.1\r\nHost: bench\r\nUser-Agent: b\r\nAccept: */*\r\n\r\n"
                    : "POST /bench HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'x');
  const size_t answerBody = bodySize == 0 ? 2 : bodySize;
  std::string buf;
  std::vector<char> tmp(65536);
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) ok = false;
    // Answers have a fixed size: head plus "ok" or the echoed body.
    size_t end = std::string::npos;
    for (;;) {
      if (end == std::string::npos) end = buf.find("\r\n\r\n");
      if (end != std::string::npos && buf.size() >= end + 4 + answerBody) {
        buf.erase(0, end + 4 + answerBody);
        break;
      }
      ssize_t r = ::recv(fd, tmp.data(), tmp.size(), 0);
      if (r <= 0) {
        ok = false;
        break;
      }
      buf.append(tmp.data(), static_cast<size_t>(r));
    }
  }
  ::close(fd);
  return ok;
}

// Answers on another thread, as the worker pool does.
class Hop {
 public:
  Hop() : t_([this] { run(); }) {}
  ~Hop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void push(std::shared_ptr<Exchange> ex) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(ex));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      auto ex = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      ex->Respond({200, {}, "ok"});
      ex.reset();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Exchange>> q_;
  bool stop_ = false;
  std::thread t_;
};

void run(benchmark::State& state, bool hop, size_t bodySize = 0, int clients = kClients,
         int requests = kRequestsPerClient, bool reduceMemory = true) {
  auto pool = IOPool::Create(static_cast<int>(state.range(0)));
  Hop worker;
  Settings s;
  s.name = "quarn-bench";
  s.readTimeout = std::chrono::seconds(30);
  s.idleTimeout = std::chrono::seconds(120);
  s.reduceMemory = reduceMemory;
  Server server(s, [&](std::shared_ptr<Exchange> ex) {
    if (hop)
      worker.push(std::move(ex));
    else if (bodySize > 0)
      ex->Respond({200, {}, std::move(ex->request().body)});
    else
      ex->Respond({200, {}, "ok"});
  }, pool);
  std::uint16_t port = 0;
  int fd = listenLoopback(port);
  auto served = std::async(std::launch::async, [&] { return server.Serve(fd); });
  const std::uint64_t cpuBefore = ioThreadsCPU();
  const std::int64_t allocsBefore = allocations();
  for (auto _ : state) {
    std::vector<std::future<bool>> pending;
    for (int i = 0; i < clients; ++i)
      pending.push_back(std::async(std::launch::async, runClient, port, requests, bodySize));
    for (auto& c : pending)
      if (!c.get()) state.SkipWithError("client failed");
  }
  const double answered = static_cast<double>(state.iterations() * clients * requests);
  state.counters["io_cpu_ns/req"] = static_cast<double>(ioThreadsCPU() - cpuBefore) / answered;
  if (allocsBefore >= 0) state.counters["allocs/req"] = static_cast<double>(allocations() - allocsBefore) / answered;
  state.SetItemsProcessed(state.iterations() * clients * requests);
  state.SetBytesProcessed(state.iterations() * clients * requests * static_cast<int64_t>(2 * bodySize));
  server.Shutdown(kNoDeadline);
  served.wait();
  ::close(fd);
}

void BM_KeepAliveInline(benchmark::State& state) { run(state, false); }
void BM_KeepAliveHop(benchmark::State& state) { run(state, true); }
void BM_PostEcho64KiB(benchmark::State& state) { run(state, false, 64 << 10, 8, 100); }
// As KeepAliveInline with the read buffer kept between requests (the
// proxy's listeners; the API listener saves memory instead).
void BM_KeepAliveInlineKeptBuffers(benchmark::State& state) {
  run(state, false, 0, kClients, kRequestsPerClient, false);
}
BENCHMARK(BM_KeepAliveInline)->DenseRange(1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeepAliveHop)->DenseRange(1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeepAliveInlineKeptBuffers)->DenseRange(1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostEcho64KiB)->DenseRange(1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
