// The agent's analysis front doors against the in-process call, 8 clients
// each: AnalyzeDirect, the framed unix socket and the HTTP API (/v1/analyze,
// keep-alive over loopback TCP), on a benign browser GET and a 4 KB JSON POST.
// Targets: framed >= 0.7x and HTTP >= 0.6x of AnalyzeDirect's analyses/s.
// BM_HTTPHealthz measures the HTTP server path without an analysis. The
// echo benchmarks bound what any server can reach with these clients: the
// same request and answer sizes over the same kind of socket, answered by a
// thread per connection that does nothing else; with synchronous clients a
// front door's rate stays below 1 / (1/direct + 1/echo) when the machine is
// busy. The lone-client runs (threads:1) show the latency of one request.
// Counters: p99 latency per request (microseconds) and cpu_us, the
// process's processor time per request (clients and servers together),
// which moves less than the rates when other work shares the machine.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/temp_dir.h"
#include "internal/agent/api/analyze.h"
#include "internal/agent/api/serve.h"
#include "internal/agent/runtime/listener.h"
#include "internal/application/executor_config.h"
#include "internal/base/json.h"
#include "internal/engine/tables/tables.h"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

class NoRules : public domain::WAFAnalyzer {
 public:
  base::Result<std::vector<int64_t>> Analyze(const base::Context&, const domain::IncomingRequest&) override {
    return std::vector<int64_t>{};
  }
};

std::shared_ptr<const agent::runtime::localExecutor> executor() {
  static auto e = [] {
    if (!engine::BuildEngineTables().ok()) std::abort();
    auto lr = engine::parseRuleMapJSON(engine::builtinRuleMapJSON);
    if (!lr.ok()) std::abort();
    auto cfg = application::ConfigFromLoadResult(lr.value(), std::make_shared<NoRules>(), 2);
    cfg.L7Flood = nullptr;  // one client repeated: keep the flood limit out
    cfg.BlockPolicy = nullptr;
    return std::make_shared<const agent::runtime::localExecutor>(agent::runtime::localExecutor{cfg, nullptr});
  }();
  return e;
}

const std::string kUA = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";

agent::api::analyzeReq browserGet() {
  agent::api::analyzeReq r;
  r.Method = "GET";
  r.URI = "/products/search?q=blue+running+shoes&size=42&color=navy&sort=price_asc&page=2";
  r.RemoteAddr = "198.51.100.23";
  r.Host = "shop.example";
  r.UserAgent = kUA;
  r.Headers = {{"User-Agent", {kUA}},
               {"Accept", {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}},
               {"Accept-Language", {"en-US,en;q=0.5"}},
               {"Accept-Encoding", {"gzip, deflate, br"}},
               {"Referer", {"https://shop.example/products?category=shoes"}},
               {"Cookie", {"session=3f9a2c7e1b; theme=dark; consent=yes"}}};
  return r;
}

agent::api::analyzeReq jsonPost() {
  agent::api::analyzeReq r = browserGet();
  r.Method = "POST";
  r.URI = "/api/orders";
  std::string body = "{\"customer\":{\"name\":\"Ana Lima\",\"email\":\"ana@example.com\"},\"items\":[";
  for (int i = 0; body.size() < 4000; ++i) {
    if (i) body += ",";
    body += "{\"sku\":\"SKU-" + std::to_string(1000 + i) + "\",\"qty\":" + std::to_string(i % 5 + 1) +
            ",\"note\":\"gift wrap please\"}";
  }
  body += "]}";
  r.Body = body;
  r.Headers["Content-Type"] = {"application/json"};
  return r;
}

domain::IncomingRequest incoming(agent::api::analyzeReq r) { return agent::api::buildIncoming(std::move(r)); }

struct Fronts {
  std::string framedPath;
  uint16_t port = 0;
};

const Fronts& fronts() {
  static Fronts f = [] {
    // Made before the servers, so it goes after them at exit.
    static const quarn::bench::TempDir dir("quarn-api-bench");
    auto holder = std::make_shared<agent::runtime::ExecutorHolder>(executor());
    base::Context ctx;  // never ends: the servers live for the process
    agent::api::BinaryParams bp;
    bp.exec = holder;
    bp.mode = "local";
    static auto framed = agent::api::StartFramedServer(ctx, dir / "framed.sock", bp, nullptr).value();
    static auto tcp = agent::runtime::ListenTCPPlain("127.0.0.1:0").value();
    agent::api::HandlerParams hp;
    hp.exec = holder;
    hp.mode = "local";
    static auto server = agent::api::StartAgentAPI(ctx, hp, {{tcp.fd(), "http://bench"}}, nullptr);
    Fronts out;
    out.framedPath = dir / "framed.sock";
    out.port = static_cast<uint16_t>(std::stoi(tcp.Addr().substr(tcp.Addr().rfind(':') + 1)));
    return out;
  }();
  return f;
}

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  return fd;
}

int connectTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) std::abort();
    off += static_cast<size_t>(w);
  }
}

void readExact(int fd, std::string& buf, size_t n) {
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf.data() + got, n - got);
    if (r <= 0) std::abort();
    got += static_cast<size_t>(r);
  }
}

// One HTTP answer with Content-Length on a kept-alive connection.
void readHTTP(int fd, std::string& pending) {
  char tmp[16384];
  while (true) {
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = pending.find("Content-Length: ");
      size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(pending.substr(cl + 16));
      if (pending.size() >= end + 4 + len) {
        pending.erase(0, end + 4 + len);
        return;
      }
    }
    ssize_t r = ::read(fd, tmp, sizeof tmp);
    if (r <= 0) std::abort();
    pending.append(tmp, static_cast<size_t>(r));
  }
}

std::mutex g_latMu;
std::vector<double> g_lat;

void record(benchmark::State& state, std::vector<double>& mine) {
  {
    std::lock_guard<std::mutex> lock(g_latMu);
    g_lat.insert(g_lat.end(), mine.begin(), mine.end());
  }
  if (state.thread_index() == 0) {
    // Thread 0 reports after its own loop; the others' samples may still be
    // arriving, so the figure is over what has arrived (most of it).
    std::lock_guard<std::mutex> lock(g_latMu);
    std::vector<double> all = std::move(g_lat);
    g_lat.clear();
    if (!all.empty()) {
      size_t k = all.size() * 99 / 100;
      std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
      state.counters["p99_us"] = all[k];
    }
  }
}

double processCPUMicros() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

template <class F>
void timed(benchmark::State& state, F&& one) {
  std::vector<double> lat;
  lat.reserve(1 << 16);
  double cpu0 = 0;
  bool first = true;
  for (auto _ : state) {
    // Taken inside the loop: every thread has passed the start barrier.
    if (first && state.thread_index() == 0) cpu0 = processCPUMicros();
    first = false;
    auto t0 = Clock::now();
    one();
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.iterations() > 0)
    state.counters["cpu_us"] =
        (processCPUMicros() - cpu0) / static_cast<double>(state.iterations() * state.threads());
  record(state, lat);
}

std::string analyzeFrame(const std::string& payload) {
  std::string frame(1, '\x02');
  auto n = static_cast<uint32_t>(payload.size());
  for (int s = 24; s >= 0; s -= 8) frame += static_cast<char>((n >> s) & 0xFF);
  return frame + payload;
}

std::string analyzeHTTPRequest(const std::string& payload) {
  return "POST /v1/analyze HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

void direct(benchmark::State& state, const agent::api::analyzeReq& r) {
  auto e = executor();
  domain::IncomingRequest in = incoming(r);
  timed(state, [&] { benchmark::DoNotOptimize(agent::api::AnalyzeDirect(*e, in)); });
}

void framed(benchmark::State& state, const agent::api::analyzeReq& r) {
  const std::string frame = analyzeFrame(agent::api::encodeAnalyzeReq(r));
  int fd = connectUnix(fronts().framedPath);
  std::string head, body;
  timed(state, [&] {
    writeAll(fd, frame);
    readExact(fd, head, 5);
    uint32_t len = 0;
    for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<uint8_t>(head[i]);
    readExact(fd, body, len);
  });
  ::close(fd);
}

// One keep-alive connection sending req over and over.
void httpRequests(benchmark::State& state, const std::string& req) {
  int fd = connectTCP(fronts().port);
  std::string pending;
  timed(state, [&] {
    writeAll(fd, req);
    readHTTP(fd, pending);
  });
  ::close(fd);
}

void http(benchmark::State& state, const agent::api::analyzeReq& r) {
  httpRequests(state, analyzeHTTPRequest(agent::api::encodeAnalyzeReq(r)));
}

// The HTTP server path alone: /healthz is answered on the I/O thread.
void BM_HTTPHealthz(benchmark::State& state) {
  httpRequests(state, "GET /healthz HTTP/1.1\r\nHost: agent\r\nUser-Agent: " + kUA + "\r\n\r\n");
}

// The echo server of the bound: each connection reads requests of `in`
// bytes and answers each with `out` bytes, on a thread of its own.
struct Echo {
  std::string unixPath;
  uint16_t port = 0;
};

void echoConn(int fd, size_t in, size_t out) {
  const std::string answer(out, 'a');
  std::string req;
  while (true) {
    req.resize(in);
    size_t got = 0;
    while (got < in) {
      ssize_t r = ::read(fd, req.data() + got, in - got);
      if (r <= 0) return (void)::close(fd);
      got += static_cast<size_t>(r);
    }
    size_t off = 0;
    while (off < answer.size()) {
      ssize_t w = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return (void)::close(fd);
      off += static_cast<size_t>(w);
    }
  }
}

void echoAccept(int ln, size_t in, size_t out, bool tcp) {
  std::thread([=] {
    while (true) {
      int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (tcp) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      std::thread(echoConn, fd, in, out).detach();
    }
  }).detach();
}

// Request and answer sizes of the benign GET on each front door.
struct Sizes {
  std::string framedReq, httpReq;
  size_t framedAnswer = 0, httpAnswer = 0;
};
const Sizes& getSizes() {
  static Sizes z = [] {
    Sizes out;
    const std::string payload = agent::api::encodeAnalyzeReq(browserGet());
    const std::string answer = agent::api::encodeAnswer(agent::api::AnalyzeDirect(*executor(), incoming(browserGet())));
    out.framedReq = analyzeFrame(payload);
    out.framedAnswer = 5 + answer.size();
    out.httpReq = analyzeHTTPRequest(payload);
    out.httpAnswer = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nServer: quarn-agent\r\n"
                                 "Content-Length: " + std::to_string(answer.size()) + "\r\n\r\n").size() +
                     answer.size();
    return out;
  }();
  return z;
}

const Echo& echo() {
  static Echo e = [] {
    const Sizes& z = getSizes();
    Echo out;
    static const quarn::bench::TempDir dir("quarn-api-echo");
    out.unixPath = dir / "echo.sock";
    int u = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un su{};
    su.sun_family = AF_UNIX;
    std::strncpy(su.sun_path, out.unixPath.c_str(), sizeof su.sun_path - 1);
    if (::bind(u, reinterpret_cast<sockaddr*>(&su), sizeof su) != 0 || ::listen(u, 64) != 0) std::abort();
    echoAccept(u, z.framedReq.size(), z.framedAnswer, false);
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof st;
    if (::bind(t, reinterpret_cast<sockaddr*>(&st), sizeof st) != 0 || ::listen(t, 64) != 0 ||
        ::getsockname(t, reinterpret_cast<sockaddr*>(&st), &len) != 0)
      std::abort();
    out.port = ntohs(st.sin_port);
    echoAccept(t, z.httpReq.size(), z.httpAnswer, true);
    return out;
  }();
  return e;
}

void echoRoundTrips(benchmark::State& state, int fd, const std::string& req, size_t answer) {
  std::string buf;
  timed(state, [&] {
    writeAll(fd, req);
    readExact(fd, buf, answer);
  });
  ::close(fd);
}

// The GET's bytes over the framed socket's transport (unix) and the HTTP
// API's (loopback TCP), with nothing done on the server.
void BM_UnixEchoGet(benchmark::State& s) {
  echoRoundTrips(s, connectUnix(echo().unixPath), getSizes().framedReq, getSizes().framedAnswer);
}
void BM_TCPEchoGet(benchmark::State& s) {
  echoRoundTrips(s, connectTCP(echo().port), getSizes().httpReq, getSizes().httpAnswer);
}

void BM_DirectGet(benchmark::State& s) { direct(s, browserGet()); }
void BM_FramedGet(benchmark::State& s) { framed(s, browserGet()); }
void BM_HTTPGet(benchmark::State& s) { http(s, browserGet()); }
void BM_DirectPost4K(benchmark::State& s) { direct(s, jsonPost()); }
void BM_FramedPost4K(benchmark::State& s) { framed(s, jsonPost()); }
void BM_HTTPPost4K(benchmark::State& s) { http(s, jsonPost()); }

// The request document's decoding and the answer's encoding alone, on one
// thread: the part of a socket round trip that AnalyzeDirect does not pay.
void decodeOnly(benchmark::State& state, const agent::api::analyzeReq& r) {
  const std::string payload = agent::api::encodeAnalyzeReq(r);
  for (auto _ : state) benchmark::DoNotOptimize(agent::api::decodeAnalyzeReq(payload));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
void BM_DecodeGet(benchmark::State& s) { decodeOnly(s, browserGet()); }
void BM_DecodePost4K(benchmark::State& s) { decodeOnly(s, jsonPost()); }
void BM_EncodeAnswerGet(benchmark::State& state) {
  const domain::AnalysisResult res = agent::api::AnalyzeDirect(*executor(), incoming(browserGet()));
  for (auto _ : state) benchmark::DoNotOptimize(agent::api::encodeAnswer(res));
}

BENCHMARK(BM_DecodeGet);
BENCHMARK(BM_DecodePost4K);
BENCHMARK(BM_EncodeAnswerGet);
BENCHMARK(BM_HTTPHealthz)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_UnixEchoGet)->Unit(benchmark::kMicrosecond)->Threads(8)->UseRealTime();
BENCHMARK(BM_TCPEchoGet)->Unit(benchmark::kMicrosecond)->Threads(8)->UseRealTime();
BENCHMARK(BM_DirectGet)->Unit(benchmark::kMicrosecond)->Threads(8)->UseRealTime();
BENCHMARK(BM_FramedGet)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HTTPGet)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DirectPost4K)->Unit(benchmark::kMicrosecond)->Threads(8)->UseRealTime();
BENCHMARK(BM_FramedPost4K)->Unit(benchmark::kMicrosecond)->Threads(8)->UseRealTime();
BENCHMARK(BM_HTTPPost4K)->Unit(benchmark::kMicrosecond)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
