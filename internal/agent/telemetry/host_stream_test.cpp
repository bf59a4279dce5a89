// The host-telemetry stream against the project's test control plane over
// mutual TLS on loopback.
#include "internal/agent/telemetry/host_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/agent/control/commands/fixtures_test.h"
#include "internal/agent/control/commands/plane_fixture_test.h"
#include "internal/base/json.h"
#include "internal/base/version.h"
#include "internal/testsupport/controlplane/controlplane.h"
#include "internal/testsupport/httpstub/httpstub.h"
#include "internal/testsupport/httpstub/logcapture.h"
#include "internal/updater/updater.h"

namespace quarn::agent::telemetry {
namespace {

namespace fs = std::filesystem;
namespace cp = testsupport::controlplane;
namespace pb = agent::v1;
using testsupport::httpstub::LogCapture;
using testsupport::httpstub::Server;
using namespace std::chrono_literals;

// Returns the operating system's host name, the value the stream is expected to report in its
// Hello and to build its default agent name from.
std::string hostName() {
  // The buffer starts all zero and gethostname gets one byte less than its size, so the text stays
  // terminated even when a long name is cut.
  char h[256] = {0};
  ::gethostname(h, sizeof h - 1);
  return h;
}

// One trace record as the kernel would write it, from a process in a cgroup.
std::vector<uint8_t> traceSample() {
  // Value-initialised, so every field not set below is zero and Comm stays NUL-padded after its
  // two letters.
  ebpf::trace::RawTraceEvent raw{};
  raw.TimestampNs = 1;
  raw.CgroupID = 4242;
  raw.PID = 1234;
  raw.EventType = 1;
  std::memcpy(raw.Comm, "sh", 2);
  // The sample is the struct's own bytes, padding included, so it has the size and layout of
  // RawTraceEvent by construction.
  const auto* b = reinterpret_cast<const uint8_t*>(&raw);
  return std::vector<uint8_t>(b, b + sizeof raw);
}

// Gives each test one HostStream and one run context against the plane of the base fixture. A test
// calls make, then enable or start; the helpers below read back what the plane received.
class HostStreamTest : public controlcommands::testing::PlaneTest {
 protected:
  HostStreamTest() : PlaneTest("/tmp/host-stream-XXXXXX") {}
  void TearDown() override {
    // A failed assertion returns before the test's own cancel: end the run
    // here so every task stops.
    run_.Cancel();
    // The destructor waits for every task, and those may still use waits_, mu_ and the plane. The
    // stream therefore has to go here, before the base fixture is torn down and before the members
    // declared after stream_ are destroyed.
    stream_.reset();
    PlaneTest::TearDown();
  }

  // A stream with test defaults: reconnects after 20 ms (the delays it
  // asked for are recorded), fixed host facts, the status file in dir_.
  HostStream& make(HostStreamOptions o = {}) {
    // Only options a test left unset are filled in, so a test can bring its own wait or host
    // facts.
    if (!o.wait) {
      o.wait = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
        {
          std::lock_guard lock(mu_);
          // Recorded before waiting, so a wait cut short by the cancel is in the list too. Whole
          // seconds are enough, as the delays run from 1 to 30 s.
          waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        }
        return ctx.WaitFor(20ms);
      };
    }
    if (!o.hostInfoJSON) o.hostInfoJSON = [] { return std::string(R"({"hostname":"beat"})"); };
    // This serves the medium telemetry when no push client is registered. Its host name "medium"
    // differs from the heartbeat's "beat", so a test can tell which source filled a message.
    if (!o.collectOptions.hostInfo) {
      o.collectOptions.hostInfo = [](std::string_view kind) {
        control::HostInfo h;
        h.Hostname = "medium";
        h.AgentKind = std::string(kind);
        return h;
      };
    }
    // Keeps the tests off the machine's real GeoIP file; a path set by the test itself is left
    // alone.
    if (o.statusPath == kHostStatusPath) o.statusPath = (dir_ / "country.mmdb").string();
    // Meant to be called once per test: a second call would destroy the first stream, whose
    // destructor waits for its tasks, while run_ is still live.
    stream_ = std::make_unique<HostStream>(std::move(o));
    return *stream_;
  }

  // The plane is dialled by its address, but its certificate is checked against "localhost",
  // passed as the server name.
  base::Error enable(HostStream& s, const std::string& name = "host-1", const std::string& key = "hk_1") {
    const auto& pki = plane_->pki();
    return s.EnableEBPFGRPCStream(plane_->address(), "localhost", pki.client_cert, pki.client_key, pki.ca_cert, name,
                                  key);
  }

  void start(HostStream& s) {
    // A failed ASSERT leaves only this helper, not the calling test; the stream is then simply not
    // started.
    ASSERT_TRUE(enable(s).ok());
    s.StartEBPFGRPCStreamIfConfigured(run_);
  }

  // Connections are numbered from 1, so conn 0 stands for the messages of all connections
  // together.
  std::vector<cp::ReceivedMessage> received(pb::AgentMessage::KindCase kind, int conn = 0) {
    std::vector<cp::ReceivedMessage> out;
    for (const auto& r : conn ? plane_->ReceivedOn(conn) : plane_->Received()) {
      if (r.message.kind_case() == kind) out.push_back(r);
    }
    return out;
  }
  // Telemetry travels as JSON in the error field of an ack whose ok is true. A text that does not
  // parse fails the test and is left out of the result.
  std::vector<base::Json> telemetry(int conn = 0) {
    std::vector<base::Json> out;
    for (const auto& a : acks("ebpf:telemetry", conn)) {
      auto doc = base::ParseJSON(a.error());
      EXPECT_TRUE(doc.ok()) << a.error();
      EXPECT_TRUE(a.ok());
      if (doc.ok()) out.push_back(std::move(*doc));
    }
    return out;
  }

  // The context every stream task runs under; cancelling it is the one way to end the reconnect
  // loop.
  base::Context run_ = base::Context::WithCancel();
  std::unique_ptr<HostStream> stream_;
  // Guards waits_, which the stream task appends to while the test reads it.
  std::mutex mu_;
  std::vector<int64_t> waits_;
};

TEST_F(HostStreamTest, EnableChecksInOrderAndNamesTheAgent) {
  HostStream& s = make();
  const auto& pki = plane_->pki();
  // The three paths are good here, so only the empty address can be the cause of the failure.
  EXPECT_EQ(s.EnableEBPFGRPCStream("", "", pki.client_cert, pki.client_key, pki.ca_cert, "a", "").message(),
            "ebpf grpc: serverAddr required");
  struct Case {
    std::string cert, key, ca, prefix;
  };
  // Each case has exactly one missing file, so the error has to name that file and its role.
  const Case cases[] = {
      {"/nonexistent/c.pem", pki.client_key, pki.ca_cert, "read client cert /nonexistent/c.pem: open "},
      {pki.client_cert, "/nonexistent/k.pem", pki.ca_cert, "read client key /nonexistent/k.pem: open "},
      {pki.client_cert, pki.client_key, "/nonexistent/ca.pem", "read CA /nonexistent/ca.pem: open "},
  };
  for (const auto& c : cases) {
    auto e = s.EnableEBPFGRPCStream("x:1", "", c.cert, c.key, c.ca, "a", "");
    // rfind with position 0 is a starts-with test; the system's own wording after "open " is left
    // unchecked.
    EXPECT_EQ(e.message().rfind(c.prefix, 0), 0u) << e.message();
  }
  // Four failed calls must not have left a partial configuration behind.
  EXPECT_FALSE(s.Config());
  s.StartEBPFGRPCStreamIfConfigured(run_);  // nothing stored: nothing starts
  // The empty agent name selects the fallback: with host name "box" the stored name is "box@ebpf".
  ASSERT_TRUE(s.EnableEBPFGRPCStream("x:1", "name", pki.client_cert, pki.client_key, pki.ca_cert, "", "k").ok());
  auto cfg = s.Config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->agentName, hostName() + "@ebpf");
  EXPECT_EQ(cfg->hostname, hostName());
  EXPECT_EQ(cfg->serverName, "name");
  // The configuration holds the files' contents, not their paths, so starting the stream later
  // needs no further read of them.
  EXPECT_EQ(cfg->certPEM, pki.client_pem);
  EXPECT_EQ(cfg->caPEM, pki.ca_pem);
  EXPECT_EQ(plane_->Connections(), 0);
}

TEST_F(HostStreamTest, HelloThenHeartbeatThenMediumTelemetryWithoutManagers) {
  HostStreamOptions o;
  o.fastInterval = 300ms;
  o.mediumInterval = 600ms;
  o.heartbeatInterval = 900ms;
  HostStream& s = make(o);
  start(s);
  // Only medium telemetry can arrive here, so three messages take about three ticks of 600 ms, or
  // 1.8 s.
  ASSERT_TRUE(plane_->WaitFor([&] { return telemetry().size() >= 3; }, 30s));
  // The first heartbeat is sent at once and the second after 900 ms, so two prove that the timer
  // runs as well.
  ASSERT_TRUE(plane_->WaitFor([&] { return received(pb::AgentMessage::kHeartbeat).size() >= 2; }, 30s));
  auto all = plane_->ReceivedOn(1);
  ASSERT_GE(all.size(), 3u);
  ASSERT_TRUE(all[0].message.has_hello());
  const auto& hello = all[0].message.hello();
  EXPECT_EQ(hello.agent_name(), "host-1");
  EXPECT_EQ(hello.agent_version(), "quarn-host-agent/" + std::string(base::BuildVersion()));
  EXPECT_EQ(hello.hostname(), hostName());
  EXPECT_EQ(hello.host_key(), "hk_1");
  EXPECT_TRUE(hello.agent_kind().empty());
  EXPECT_EQ(hello.bundle_generation(), 0);
  // The heartbeat comes at once, before anything else.
  const size_t first = 1;
  ASSERT_TRUE(all[first].message.has_heartbeat());
  EXPECT_EQ(all[first].message.heartbeat().host_info_json(), R"({"hostname":"beat"})");
  // The wide tolerance of 60 s absorbs a slow run; it still rules out a zero time or one in
  // milliseconds.
  EXPECT_NEAR(all[first].message.heartbeat().unix_time(), std::time(nullptr), 60);
  EXPECT_EQ(all[first].message.heartbeat().decisions_total(), 0u);
  // Neither manager: no fast telemetry, the medium one holds the host facts only.
  for (const auto& doc : telemetry()) {
    ASSERT_EQ(doc.size(), 1u) << doc.dump();
    EXPECT_EQ(doc["host_info"]["hostname"], "medium");
    // The fixture's hostInfo echoes the kind it is given, so this shows the collector asked for
    // "ebpf".
    EXPECT_EQ(doc["host_info"]["agent_kind"], "ebpf");
  }
  std::optional<std::chrono::system_clock::time_point> firstMedium;
  for (const auto& r : received(pb::AgentMessage::kAck)) {
    if (!firstMedium && r.message.ack().command_id() == "ebpf:telemetry") firstMedium = r.at;
  }
  ASSERT_TRUE(firstMedium);
  // Both times are taken on arrival, so a late Hello shortens the measured gap. 550 ms instead of
  // the full 600 leaves 50 ms for that.
  EXPECT_GE(*firstMedium - all[0].at, 550ms);  // its first tick one interval after the start
  // Every message came on the one stream.
  EXPECT_EQ(plane_->Connections(), 1);
}

TEST_F(HostStreamTest, FastTelemetryCarriesTraceEventsWithoutContainerFields) {
  HostStreamOptions o;
  o.fastInterval = 200ms;
  // Far longer than the fast interval, so the first telemetry message should be a fast one.
  o.mediumInterval = 10s;
  HostStream& s = make(o);
  auto tracer = std::make_shared<ebpf::trace::TraceManager>(ebpf::trace::TraceManagerConfig{});
  auto sample = traceSample();
  // Fed straight into the manager, with no kernel program needed, and before the stream starts, so
  // the first fast tick already has content to send.
  tracer->processSample(sample);
  s.SetEBPFManagers(nullptr, tracer);
  start(s);
  ASSERT_TRUE(plane_->WaitFor([&] { return !telemetry().empty(); }, 30s));
  auto doc = telemetry()[0];
  ASSERT_TRUE(doc.contains("trace_events")) << doc.dump();
  const auto& ev = doc["trace_events"][0];
  EXPECT_EQ(ev["cgroup_id"], 4242);
  EXPECT_EQ(ev["comm"], "sh");
  // The default makes an absent key and an empty one pass alike; both mean that no container was
  // attributed.
  EXPECT_EQ(ev.value("container_id", ""), "");
  EXPECT_FALSE(ev.value("is_container", false));
  EXPECT_FALSE(doc.contains("host_info"));  // a fast payload
}

TEST_F(HostStreamTest, ARegisteredPushClientServesTheCollectors) {
  HostStreamOptions o;
  o.mediumInterval = 200ms;
  HostStream& s = make(o);
  // This host name differs from the fixture's "medium", which would appear if the stream collected
  // through a client of its own.
  PushOptions po;
  po.hostInfo = [](std::string_view) {
    control::HostInfo h;
    h.Hostname = "from-push-client";
    return h;
  };
  // The client is only registered, never started by the test: the stream borrows its collectors
  // and sends the result itself.
  s.SetEBPFPushClientRef(std::make_shared<PushClient>("", "", "", nullptr, nullptr, po));
  start(s);
  ASSERT_TRUE(plane_->WaitFor([&] { return !telemetry().empty(); }, 30s));
  EXPECT_EQ(telemetry()[0]["host_info"]["hostname"], "from-push-client");
}

TEST_F(HostStreamTest, PingWelcomeAndStatusReport) {
  // The temporary stream is closed at the end of the statement, so all five bytes are in the file
  // before the stream starts; size_bytes is checked against them below.
  std::ofstream(dir_ / "country.mmdb") << "12345";
  HostStream& s = make();
  start(s);
  ASSERT_TRUE(waitAcks("secdata:status", 1, 1));
  auto status = acks("secdata:status", 1)[0];
  EXPECT_TRUE(status.ok());
  auto doc = base::ParseJSON(status.error());
  ASSERT_TRUE(doc.ok()) << status.error();
  ASSERT_EQ(doc->size(), 1u);
  const auto& c = (*doc)["geoip-country"];
  EXPECT_EQ(c.dump().substr(0, 11), R"({"exists":t)");  // the key order
  EXPECT_EQ(c["size_bytes"], 5);
  EXPECT_EQ(c["path"], (dir_ / "country.mmdb").string());
  const std::string mod = c["modified_at"];
  // A UTC time with whole seconds, such as 2001-02-03T04:05:06Z, has 10 + 1 + 8 + 1 = 20
  // characters.
  EXPECT_EQ(mod.size(), 20u) << mod;
  EXPECT_EQ(mod.back(), 'Z');

  ASSERT_TRUE(plane_->Push(cp::MakePing(99), 1));
  // The first heartbeat is the one sent at the start and the next periodic one is due only after
  // 30 s, so the second should be the ping's answer.
  ASSERT_TRUE(plane_->WaitFor([&] { return received(pb::AgentMessage::kHeartbeat, 1).size() >= 2; }, 30s));
  auto beats = received(pb::AgentMessage::kHeartbeat, 1);
  const auto& answer = beats.back().message.heartbeat();
  // A ping is answered by a heartbeat without host facts, which is what sets it apart from a
  // periodic one.
  EXPECT_TRUE(answer.host_info_json().empty());
  EXPECT_GT(answer.unix_time(), 0);

  // A second Welcome on the same stream and one on the next: one report each.
  ASSERT_TRUE(plane_->Push(cp::MakeWelcome("again", 5), 1));
  ASSERT_TRUE(waitAcks("secdata:status", 2, 1));
  // Removed before the stream is ended, so the report of the second connection is bound to find no
  // file.
  fs::remove(dir_ / "country.mmdb");
  ASSERT_TRUE(plane_->End(grpc::Status::OK, 1));
  ASSERT_TRUE(plane_->WaitForConnections(2, 30s));
  ASSERT_TRUE(waitAcks("secdata:status", 1, 2));
  auto missing = base::ParseJSON(acks("secdata:status", 2)[0].error());
  ASSERT_TRUE(missing.ok());
  // The expected text is parsed and dumped again, so both sides have the same spacing. A missing
  // file is still reported, with zero size, an empty time and its path.
  EXPECT_EQ(missing->dump(), base::Json::parse(R"({"geoip-country":{"exists":false,"size_bytes":0,"modified_at":"",
      "path":")" + (dir_ / "country.mmdb").string() + R"("}})").dump());
  std::this_thread::sleep_for(100ms);  // room for a stray report to show
  EXPECT_EQ(acks("secdata:status", 1).size(), 2u);
}

TEST_F(HostStreamTest, ReconnectWaitsDoubleToThirtyAndStopWithTheRun) {
  LogCapture log;
  // Connection 1 ends cleanly after its Welcome; every later one is refused.
  plane_->SetHelloReply(cp::HelloReply::End(grpc::StatusCode::UNAVAILABLE, "plane busy"));
  // The reply set for one connection number takes precedence over the general one.
  plane_->SetHelloReplyFor(1, cp::HelloReply::Welcome());
  // The first six waits are short; the seventh lasts until the run ends, so
  // the cancel below always meets the loop in a wait, never in the middle of
  // an attempt whose Hello has not gone out yet.
  HostStreamOptions o;
  o.wait = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
    size_t n;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      // Copied under the lock, because the wait itself must run without it: the test polls waits_
      // through the same mutex.
      n = waits_.size();
    }
    return ctx.WaitFor(n < 7 ? 20ms : 60s);
  };
  HostStream& s = make(o);
  start(s);
  // The status report follows the Welcome, so connection 1 is known to have been accepted before
  // it is ended.
  ASSERT_TRUE(waitAcks("secdata:status", 1, 1));
  ASSERT_TRUE(plane_->End(grpc::Status::OK, 1));
  ASSERT_TRUE(plane_->WaitFor(
      [&] {
        std::lock_guard lock(mu_);
        return waits_.size() >= 7;
      },
      60s));
  run_.Cancel();
  // Once the task has ended nothing appends to waits_ any more, and the counts below are final.
  s.WaitStreamTask();
  std::lock_guard lock(mu_);
  // The clean end of connection 1 is followed by the wait of 1 s, the refusals of connections 2 to
  // 7 by 2, 4, 8, 16, 30 and 30. Doubling 16 would give 32, which is capped at 30.
  EXPECT_EQ(waits_, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(plane_->Connections(), 7);
  auto ended = log.Matching("[ebpf-grpc] stream ended: ");
  ASSERT_GE(ended.size(), 5u);
  // The clean end logged nothing; the refusals their status and the delay.
  EXPECT_EQ(ended[0], "[ebpf-grpc] stream ended: rpc error: code = Unavailable desc = plane busy (reconnect in 2s)");
  // Index 4 is the fifth refusal, on connection 6: the delays logged run 2, 4, 8, 16, 30.
  EXPECT_EQ(ended[4], "[ebpf-grpc] stream ended: rpc error: code = Unavailable desc = plane busy (reconnect in 30s)");
  // The "connected" line appears for every attempt, refused ones included, whereas the welcome
  // line below needs an actual Welcome.
  EXPECT_EQ(log.Matching("[ebpf-grpc] connected to " + plane_->address() + " as \"host-1\"").size(),
            static_cast<size_t>(plane_->Connections()));
  EXPECT_EQ(log.Matching("[ebpf-grpc] welcome: agent_id=test-agent-id heartbeat=30s").size(), 1u);
  // Nothing after the cancel: no further attempt, no "stream ended" line.
  const size_t lines = log.Matching("stream ended").size(), conns = plane_->Connections();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.Matching("stream ended").size(), lines);
  EXPECT_EQ(static_cast<size_t>(plane_->Connections()), conns);
}

TEST_F(HostStreamTest, CancelEndsABlockedAttemptWithoutALine) {
  LogCapture log;
  // The plane accepts the stream but never answers the Hello, so the attempt stays blocked on its
  // read.
  plane_->SetHelloReply(cp::HelloReply::Silent());
  HostStream& s = make();
  start(s);
  // Makes sure the cancel meets an attempt in progress and not a stream that has yet to dial.
  ASSERT_TRUE(plane_->WaitForConnections(1, 30s));
  run_.Cancel();
  s.WaitStreamTask();
  EXPECT_TRUE(log.Matching("stream ended").empty());
  std::lock_guard lock(mu_);
  // The loop leaves right after a cancelled attempt, without asking for another delay.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(HostStreamTest, EveryCommandWithAnIdGetsOneAck) {
  LogCapture log;
  HostStream& s = make();
  // Serves as the observer: the policies in its engine show which bundles were really applied.
  auto tracer = std::make_shared<ebpf::trace::TraceManager>(ebpf::trace::TraceManagerConfig{});
  s.SetEBPFManagers(nullptr, tracer);
  start(s);
  ASSERT_TRUE(waitAcks("secdata:status", 1, 1));
  const std::string policies = R"({"trace_policies":[{"name":"a"},{"name":"b"}]})";
  // The order matters. Broken bundles stand between two good ones, so the final policies show that
  // the broken ones changed nothing, and the ping comes last as a marker that everything before it
  // was read.
  std::vector<pb::ServerMessage> script = {
      cp::MakeBundle("b-ok", 3, policies),
      cp::MakeBundle("b-array", 0, "[1]"),
      cp::MakeBundle("b-bad", 0, "{not json"),
      cp::MakeBundle("b-empty", 0, ""),
      cp::MakeBundle("", 0, R"({"trace_policies":[{"name":"no-id"}]})"),
      cp::MakeBundle("", 0, ""),
      cp::MakeKeyRotation("kr", "hk_new"),
      cp::MakeKeyRotation("", "hk_other"),
      cp::MakeFetchSecurityData("fs", "ja3", true),
      cp::MakeFetchSecurityData("", "", false),
      pb::ServerMessage(),  // no member set
      cp::MakeSelfUpdate("", "9", "", ""),
      cp::MakePing(1),
  };
  for (const auto& m : script) ASSERT_TRUE(plane_->Push(m, 1));
  ASSERT_TRUE(plane_->WaitFor([&] { return received(pb::AgentMessage::kHeartbeat, 1).size() >= 2; }, 30s));
  // The self-update runs on a task of its own, so the ping's answer says nothing about it. Its log
  // line is awaited instead, since without an id it sends no ack.
  ASSERT_TRUE(log.WaitFor("[ebpf-grpc] self-update download failed: "));
  std::this_thread::sleep_for(100ms);  // room for a stray answer to show
  struct Want {
    std::string id;
    bool ok;
    std::string errorPrefix;
  };
  const Want wants[] = {
      {"b-ok", true, ""},
      {"b-array", false, "decode bundle: cannot unmarshal array into object"},
      {"b-bad", false, "decode bundle: invalid JSON"},
      {"b-empty", false, "empty bundle_json"},
      {"kr", false, "not supported on the host-telemetry stream"},
      {"fs", false, "not supported on the host-telemetry stream"},
  };
  for (const auto& w : wants) {
    auto got = acks(w.id, 1);
    ASSERT_EQ(got.size(), 1u) << w.id;
    EXPECT_EQ(got[0].ok(), w.ok) << w.id;
    // For "b-ok" the prefix is empty and matches any text; there the ok flag is the real check.
    EXPECT_EQ(got[0].error().rfind(w.errorPrefix, 0), 0u) << w.id << ": " << got[0].error();
  }
  // Nothing else was answered: the commands without an id stay silent.
  size_t other = 0;
  for (const auto& r : received(pb::AgentMessage::kAck, 1)) {
    const auto& id = r.message.ack().command_id();
    // The bool counts as 0 or 1, so this adds up the acks that are neither status reports nor
    // telemetry.
    other += id != "secdata:status" && id != "ebpf:telemetry";
  }
  EXPECT_EQ(other, std::size(wants));
  // Both bundles with policies were applied, in order, before the ping was
  // read; the host key did not change.
  auto now = tracer->policyEngine().ListPolicies();
  // A bundle replaces the whole policy list: "a" and "b" from the first are gone, and the array,
  // the invalid JSON and the empty texts did not clear what the last good one set.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].name, "no-id");
  // Neither key rotation, with or without an id, may touch the stored key.
  EXPECT_EQ(s.Config()->hostKey, "hk_1");
  EXPECT_EQ(plane_->Connections(), 1);

  // A plane that closes the stream right after a bundle: it is applied, the
  // stream comes back.
  ASSERT_TRUE(plane_->Push(cp::MakeBundle("last", 0, policies), 1));
  ASSERT_TRUE(plane_->End(grpc::Status::OK, 1));
  ASSERT_TRUE(plane_->WaitForConnections(2, 30s));
  // The count was 1 before, so reaching 2 can only come from the bundle pushed just ahead of the
  // close.
  ASSERT_TRUE(plane_->WaitFor([&] { return tracer->policyEngine().PolicyCount() == 2; }, 30s));
}

TEST_F(HostStreamTest, TextsAreSentAsValidUTF8) {
  HostStream& s = make();
  const auto& pki = plane_->pki();
  // The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that the end of the
  // string cuts off, so this covers an invalid byte in the middle and a truncated one at the end.
  ASSERT_TRUE(s.EnableEBPFGRPCStream(plane_->address(), "localhost", pki.client_cert, pki.client_key, pki.ca_cert,
                                     "bad\xff" "name", "key\xc3")
                  .ok());
  s.StartEBPFGRPCStreamIfConfigured(run_);
  // An invalid string would break the plane's decoding: the Hello arrives.
  ASSERT_TRUE(plane_->WaitFor([&] { return !received(pb::AgentMessage::kHello).empty(); }, 30s));
  auto hello = received(pb::AgentMessage::kHello)[0].message.hello();
  // Each bad byte becomes U+FFFD, encoded as EF BF BD, and the valid text around it is kept.
  EXPECT_EQ(hello.agent_name(), "bad\xEF\xBF\xBDname");
  EXPECT_EQ(hello.host_key(), "key\xEF\xBF\xBD");
  ASSERT_TRUE(waitAcks("secdata:status", 1));
}

TEST_F(HostStreamTest, SelfUpdates) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\x7fELF"
  // would swallow the E.
  const std::string build = "\x7f" "ELF host agent 2.0";
  // The download server uses the plane's certificate, which is why the same CA file is given to
  // the downloader below.
  Server srv({plane_->pki().server_cert, plane_->pki().server_key});
  const fs::path target = stageSelfUpdate(srv, build);
  // Opens the path anew on each call, so it also sees a file that was replaced as a whole.
  auto content = [&] {
    std::ifstream in(target);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  std::mutex mu;
  // Written by the update's task and read by the test, hence under mu. The signal handler only
  // counts, so the test process itself is not restarted.
  int signals = 0;
  HostStreamOptions o;
  o.selfUpdate.download.caFile = plane_->pki().ca_cert;
  o.selfUpdate.updateTarget = [&]() -> base::Result<std::string> { return target.string(); };
  o.selfUpdate.restartDelay = 50ms;
  o.selfUpdate.signal = [&] {
    std::lock_guard lock(mu);
    ++signals;
  };
  LogCapture log;
  HostStream& s = make(o);
  start(s);
  ASSERT_TRUE(waitAcks("secdata:status", 1, 1));

  // An empty digest never matches: refused, the target untouched.
  ASSERT_TRUE(plane_->Push(cp::MakeSelfUpdate("u-empty", "2.0", srv.URL("/agent"), ""), 1));
  ASSERT_TRUE(waitAcks("u-empty", 1, 1));
  auto refused = acks("u-empty", 1)[0];
  EXPECT_FALSE(refused.ok());
  // The message ends right after "want " because the expected digest is empty; an empty digest is
  // treated as a mismatch, not as leave to skip the check.
  EXPECT_EQ(refused.error(), "sha256 mismatch: got " + controlcommands::testing::SHA256Hex(build) + ", want ");
  EXPECT_EQ(content(), "old");

  // Another update holding the lock: refused at once.
  {
    // The refused update lets go of the lock just after its answer.
    std::optional<base::Result<updater::UpdateLock>> held;
    // Retries every 5 ms for up to 30 s. emplace drops the previous result before the next attempt
    // is stored.
    for (auto until = std::chrono::steady_clock::now() + 30s;;) {
      held.emplace(updater::UpdateLock::TryAcquire());
      if (held->ok() || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(held->ok());
    ASSERT_TRUE(plane_->Push(
        cp::MakeSelfUpdate("u-busy", "2.0", srv.URL("/agent"), controlcommands::testing::SHA256Hex(build)), 1));
    // Waited for inside the block, so the lock is still held when the request is refused. Leaving
    // the block frees it for the good update.
    ASSERT_TRUE(waitAcks("u-busy", 1, 1));
  }
  EXPECT_EQ(acks("u-busy", 1)[0].error(), "self-update already in progress");

  ASSERT_TRUE(plane_->Push(
      cp::MakeSelfUpdate("u-good", "2.0", srv.URL("/agent"), controlcommands::testing::SHA256Hex(build)), 1));
  ASSERT_TRUE(waitAcks("u-good", 1, 1));
  EXPECT_TRUE(acks("u-good", 1)[0].ok()) << acks("u-good", 1)[0].error();
  EXPECT_EQ(content(), build);
  // The signal follows the ack after restartDelay, here 50 ms. The handler refers to this test's
  // locals, so the test waits until it has run.
  ASSERT_TRUE(plane_->WaitFor(
      [&] {
        std::lock_guard lock(mu);
        return signals == 1;
      },
      30s));
  // All three requests are logged, including the one refused because of the lock, while only
  // "u-empty" counts as a failed download and only "u-good" as installed.
  EXPECT_EQ(log.Matching("[ebpf-grpc] self-update requested: version=2.0 url=" + srv.URL("/agent")).size(), 3u);
  EXPECT_EQ(log.Matching("[ebpf-grpc] self-update download failed: sha256 mismatch").size(), 1u);
  EXPECT_EQ(log.Matching("[ebpf-grpc] self-update installed version=2.0, signaling restart").size(), 1u);
}

TEST_F(HostStreamTest, RunStepBranches) {
  const auto& pki = plane_->pki();
  HostStream& s = make();
  LogCapture log;
  HostStreamStepConfig cfg;
  // One stream object serves all the branches, each call adding what the previous one lacked.
  EXPECT_FALSE(StartHostStreamStep(run_, cfg, nullptr, nullptr, nullptr, s));  // no server: nothing
  EXPECT_TRUE(log.Lines().empty());

  cfg.GRPCServer = plane_->address();
  cfg.GRPCClientCert = pki.client_cert;
  cfg.GRPCClientKey = pki.client_key;
  EXPECT_FALSE(StartHostStreamStep(run_, cfg, nullptr, nullptr, nullptr, s));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"WARNING: grpc-server configured but missing grpc-client-cert, "
                                                   "grpc-client-key or grpc-ca-cert; gRPC disabled"}));
  log.Clear();
  // All three paths are now set, so the step gets past its own check and fails on reading the CA
  // file instead.
  cfg.GRPCCACert = (dir_ / "missing-ca.pem").string();
  EXPECT_FALSE(StartHostStreamStep(run_, cfg, nullptr, nullptr, nullptr, s));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("WARNING: eBPF gRPC stream init failed: read CA " + cfg.GRPCCACert + ": open ", 0),
            0u);
  EXPECT_NE(log.Lines()[0].find(" (falling back to HTTP push)"), std::string::npos);
  // The server address was the live plane throughout, so zero connections shows that no failed
  // branch dialled.
  EXPECT_EQ(plane_->Connections(), 0);

  // All three paths, no manager at all: it starts; the name comes from HOSTNAME.
  log.Clear();
  const char* old = std::getenv("HOSTNAME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old is used
  // only to tell whether the variable existed.
  const std::string saved = old ? old : "";
  ::setenv("HOSTNAME", "env-host", 1);
  cfg.GRPCCACert = pki.ca_cert;
  cfg.GRPCServerName = "localhost";
  cfg.HostKey = "hk_step";
  // The result is kept so that the environment is restored before anything is checked. The name is
  // taken during this call, so restoring it does not affect the running stream.
  bool started = StartHostStreamStep(run_, cfg, nullptr, nullptr, nullptr, s);
  if (old) {
    ::setenv("HOSTNAME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOSTNAME");
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(log.Matching("eBPF gRPC stream started \u2192 " + plane_->address()).size(), 1u);
  // A heartbeat is sent only after the Hello, so once one has arrived the first Hello can be read
  // without a further wait.
  ASSERT_TRUE(plane_->WaitFor([&] { return !received(pb::AgentMessage::kHeartbeat).empty(); }, 30s));
  auto hello = received(pb::AgentMessage::kHello)[0].message.hello();
  EXPECT_EQ(hello.agent_name(), "env-host");
  EXPECT_EQ(hello.host_key(), "hk_step");
}

}  // namespace
}  // namespace quarn::agent::telemetry
