// Host telemetry: a full push payload collected and encoded (target <= 5 ms,
// with its size), a container lookup (<= 100 ns), one GeoIP pass over 2,000
// known connections (<= 10 ms) and bulk loading a country list's networks
// (>= 100k networks/s) from a 100k-network database that the Perl writer
// makes at bench start. The dataplane side is a stand-in: these figures are
// the user-space costs; kernel map writes are measured by dataplane_bench.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <span>

#include "internal/agent/telemetry/container_enricher.h"
#include "internal/agent/telemetry/fake_engine_test.h"
#include "internal/agent/telemetry/geoip_enricher.h"
#include "internal/agent/telemetry/push_client.h"
#include "internal/agent/telemetry/trace_source.h"
#include "internal/ebpf/dataplane/records.h"
#include "internal/geo/lookup.h"

namespace {

using namespace quarn;
using namespace quarn::agent::telemetry;

class BenchTracer final : public TraceSource {
 public:
  base::Json Status() const override { return {{"running", true}, {"probes", 27}}; }
  base::Result<base::Json> Stats() const override { return base::Json{{"events_total", 5}}; }
  // The records are made once, as the tracer's buffers would hold them.
  // Each drain of trace events copies and encodes them, as the tracer's
  // adapter does (the tracer keeps them); enforcement records are encoded
  // in place, as the adapter encodes the records the log hands over.
  BenchTracer() {
    for (int i = 0; i < kPushListLimit; ++i) {
      ebpf::trace::TraceEvent e;
      e.timestamp = "2026-12-16T02:00:00.123456789Z";
      e.timestamp_ns = 1765850400123456789;
      e.cgroup_id = 1000 + i;
      e.pid = e.tid = e.ppid = e.uid = e.gid = e.event_type = e.severity = 4242;
      e.event_name = "process_exec";
      e.category = "process";
      e.severity_name = "high";
      e.comm = "bash";
      e.filename = "/usr/bin/curl";
      e.args = "curl -s http://example.test/x";
      e.description = "process executed /usr/bin/curl";
      e.action_name = "monitor";
      ebpf::trace::EnforcementLogEntry r;
      r.timestamp = "2026-12-16T02:00:00Z";
      r.policy_id = i;
      r.policy_name = "no curl";
      r.action = "alert";
      r.mode = "userspace";
      r.event = e;
      events_.push_back(std::move(e));
      enforcement_.push_back(std::move(r));
    }
  }
  void DrainRecentTraceEvents(int limit, const Enrich& enrich, PayloadList& out) const override {
    out.Expect(limit);
    for (int i = 0; i < limit; ++i) {
      ebpf::trace::TraceEvent e = events_[i];
      AppendTraceEvent(out, e, enrich);
    }
  }
  void DrainEnforcementLog(int limit, PayloadList& out) override {
    out.AppendAll(std::span(enforcement_).first(std::min<size_t>(limit, enforcement_.size())));
  }
  std::vector<std::pair<uint32_t, uint64_t>> PolicyHits() const override { return {{1, 10}, {2, 20}}; }

 private:
  std::vector<ebpf::trace::TraceEvent> events_;
  std::vector<ebpf::trace::EnforcementLogEntry> enforcement_;
};

// The client and the dataplane lists a full payload is made of.
struct payloadSource {
  std::shared_ptr<BenchTracer> tracer = std::make_shared<BenchTracer>();
  std::unique_ptr<PushClient> client;
  std::vector<ebpf::Event> events;
  std::vector<ebpf::Connection> conns;
  std::vector<ebpf::BandwidthEntry> bw;
  payloadSource();
  // Kept out of line so that a profiler can count only it
  // (valgrind --tool=callgrind --toggle-collect='*payloadSource::Collect*'
  // --toggle-collect='*PayloadText*').
  [[gnu::noinline]] PushPayload Collect() const {
    PushPayload p;
    client->collectFast(p);
    client->collectMedium(p);
    p.events.AppendAll(events);
    p.connections.AppendAll(conns);
    p.bandwidth.AppendAll(bw);
    return p;
  }
};

payloadSource::payloadSource() {
  PushOptions o;
  o.containers.socketPath = "/nonexistent/quarn-bench/docker.sock";
  o.hostInfo = [](std::string_view kind) {
    agent::control::HostInfo h;
    h.Hostname = "bench-host";
    h.AgentKind = std::string(kind);
    return h;
  };
  client = std::make_unique<PushClient>("http://127.0.0.1:1", "", "", nullptr, tracer, o);
  // The dataplane lists, as the manager would hand them out.
  events.resize(kPushListLimit);
  conns.resize(kPushListLimit);
  bw.resize(kPushListLimit);
  for (int i = 0; i < kPushListLimit; ++i) {
    events[i].src_ip = conns[i].src_ip = bw[i].ip = "198.51.100." + std::to_string(i % 250);
    events[i].dst_ip = conns[i].dst_ip = "192.0.2.1";
    events[i].proto = conns[i].proto = "tcp";
    events[i].action = "drop";
    events[i].reason = "blocklist";
    conns[i].state = "established";
  }
}

void BM_PayloadCollectAndEncode(benchmark::State& state) {
  const payloadSource src;
  size_t bytes = 0;
  for (auto _ : state) {
    PushPayload p = src.Collect();
    std::string body = PayloadText(p);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PayloadCollectAndEncode)->Unit(benchmark::kMillisecond);

// The parts of the figure above: collecting alone (the lists' records
// written as text), and encoding alone (one collected payload encoded again
// and again).
void BM_PayloadCollectOnly(benchmark::State& state) {
  const payloadSource src;
  for (auto _ : state) benchmark::DoNotOptimize(src.Collect());
}
BENCHMARK(BM_PayloadCollectOnly)->Unit(benchmark::kMillisecond);

void BM_PayloadEncodeOnly(benchmark::State& state) {
  const payloadSource src;
  const PushPayload p = src.Collect();
  for (auto _ : state) benchmark::DoNotOptimize(PayloadText(p));
}
BENCHMARK(BM_PayloadEncodeOnly)->Unit(benchmark::kMillisecond);

void BM_Enrich(benchmark::State& state) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  ContainerSources src;
  src.socketPath = dir.path() + "/d.sock";
  src.procRoot = dir.path() + "/proc";
  src.cgroupRoot = dir.path() + "/cg";
  std::string list = "[";
  for (int i = 0; i < 100; ++i) {
    fs::create_directories(src.procRoot + "/" + std::to_string(100 + i));
    std::ofstream(src.procRoot + "/" + std::to_string(100 + i) + "/cgroup") << "0::/c" << i << "\n";
    fs::create_directories(src.cgroupRoot + "/c" + std::to_string(i));
    list += std::string(i ? "," : "") + R"({"Id":"c)" + std::to_string(i) + R"("})";
  }
  list += "]";
  testing::FakeEngine engine(src.socketPath);
  engine.SetScript([&](const std::string& t) -> testing::Reply {
    if (t == "/containers/json?all=false") return {200, list};
    std::string id = t.substr(std::string("/containers/c").size());
    id = id.substr(0, id.find('/'));
    return {200, R"({"State":{"Pid":)" + std::to_string(100 + std::stoi(id)) + "}}"};
  });
  if (!engine.Start()) return state.SkipWithError("fake engine");
  ContainerEnricher e(src);
  if (!e.refresh().ok()) return state.SkipWithError("refresh");
  const uint64_t id = cgroupIDFromPath(src.cgroupRoot + "/c50");
  for (auto _ : state) benchmark::DoNotOptimize(e.Enrich(id));
  if (!e.Enrich(id)) state.SkipWithError("not found");
}
BENCHMARK(BM_Enrich);

class BenchTarget final : public GeoTarget {
 public:
  bool IsRunning() const override { return true; }
  ebpf::Listing<ebpf::Connection> ListConnections(int limit) const override {
    ebpf::Listing<ebpf::Connection> l;
    l.items.assign(conns.begin(), conns.begin() + std::min<size_t>(limit, conns.size()));
    return l;
  }
  base::Error LoadGeoIPEntry(std::span<const uint8_t>, std::string_view) override { return {}; }
  base::Error LoadGeoCIDR(std::span<const uint8_t>, std::span<const uint8_t>) override {
    ++cidrs;
    return {};
  }
  void ClearGeoCIDRs() override {}
  std::vector<ebpf::Connection> conns;
  int64_t cidrs = 0;
};

void BM_EnrichOnceKnown(benchmark::State& state) {
  auto target = std::make_shared<BenchTarget>();
  for (int i = 0; i < kEnrichConnectionLimit; ++i) {
    ebpf::Connection c;
    c.src_ip = "203.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    target->conns.push_back(c);
  }
  GeoIPEnricher e(target, std::make_shared<geo::NoopLookup>());
  e.enrichOnce();  // every address is known from now on
  for (auto _ : state) benchmark::DoNotOptimize(e.enrichOnce());
}
BENCHMARK(BM_EnrichOnceKnown)->Unit(benchmark::kMillisecond);

// 100,000 /24 networks, half GB and half DE.
std::string MakeDatabase(const std::string& dir) {
  const std::string script = dir + "/write.pl", out = dir + "/bench.mmdb";
  std::ofstream(script) << R"(use strict; use MaxMind::DB::Writer::Tree;
my $t = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 28, database_type => 'GeoIP2-Country',
  languages => ['en'], description => { en => 'bench' }, remove_reserved_networks => 0,
  map_key_type_callback => sub { { country => 'map', iso_code => 'utf8_string' }->{ $_[0] } });
for my $i (0 .. 99999) {
  my $n = sprintf('%d.%d.%d.0/24', 11 + ($i >> 16), ($i >> 8) & 255, $i & 255);
  $t->insert_network($n, { country => { iso_code => ($i % 2 ? 'GB' : 'DE') } });
}
open(my $fh, '>:raw', $ARGV[0]) or die; $t->write_tree($fh); close $fh;
)";
  const std::string cmd = "perl " + script + " " + out;
  return std::system(cmd.c_str()) == 0 ? out : std::string();
}

void BM_BulkLoad(benchmark::State& state) {
  testing::TempDir dir;
  const std::string db = MakeDatabase(dir.path());
  if (db.empty()) return state.SkipWithError("the Perl writer failed");
  auto mm = geo::MaxMindLookup::Open(db);
  if (!mm.ok()) return state.SkipWithError(mm.error().message().c_str());
  auto target = std::make_shared<BenchTarget>();
  GeoIPEnricher e(target, mm.value());
  for (auto _ : state) {
    target->cidrs = 0;
    e.BulkLoadForCountries({"GB", "DE"});
  }
  state.counters["networks"] = static_cast<double>(target->cidrs);
  state.counters["networks_per_s"] =
      benchmark::Counter(static_cast<double>(target->cidrs) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
