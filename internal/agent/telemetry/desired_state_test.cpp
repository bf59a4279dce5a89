/*
 * Checks how address expressions expand and how a host bundle changes the dataplane tables, the
 * blocked countries and the trace policies. Most tests seed in-memory doubles, pass JSON to
 * applyEBPFBundle through a HostTargets, and then compare the final tables, the recorded calls and
 * the captured log lines. The seeded state matters as much as the bundle, because replacing a list
 * shows only when there is something old to remove. The last test repeats the main rules against
 * the manager that the kernel fixture starts.
 */
#include "internal/agent/telemetry/desired_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/ebpf/dataplane/kernel_fixture.h"
#include "internal/geo/lookup.h"
#include "internal/testsupport/httpstub/logcapture.h"

namespace quarn::agent::telemetry {
namespace {

using testsupport::httpstub::LogCapture;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using base::Error;

// CountriesFollowTheGeoBlockSwitch needs this database to hold networks for GB, since it expects a
// load with at least one network when GB is the only blocked country.
const std::string kMMDB = std::string(QUARN_SHARED_DIR) + "/testdata/mmdb/GeoIP2-Country-Test.mmdb";

// The dataplane's tables as plain maps, every call recorded in order.
// Listings honour the manager's defaults (1,000 addresses, 500 policies).
class FakeTables final : public DataplaneTables {
 public:
  struct List {
    std::map<std::string, int64_t> entries;  // address -> ttl
  };
  // Keyed by the same names that appear in the recorded calls. The first add or removal creates a
  // list, and listing a name that does not exist yet gives an empty result.
  std::map<std::string, List> lists;  // "blocklist", "allowlist", "egress-blocklist"
  std::set<std::string> countries;
  std::vector<ebpf::PortPolicyAPI> ports;
  std::optional<ebpf::FullConfigAPI> config;
  std::optional<ebpf::PortPolicyConfigAPI> portConfig;
  // Matched against the address as passed to the add, after any expansion, so an entry here must
  // be a single address and not the range it came from.
  std::set<std::string> failAdds;  // addresses whose add fails
  bool failAll = false;            // every change fails
  // Changes are recorded before the fake decides whether to fail them, so refused calls appear
  // too. Listings are const and leave no record.
  std::vector<std::string> calls;

  Error UpdateFullConfig(const ebpf::FullConfigAPI& c) override {
    calls.push_back("config");
    if (failAll) return Error("config boom");
    config = c;
    return {};
  }
  // The three address lists share the private list(), remove() and add() below and differ only in
  // the name they pass.
  ebpf::Listing<ebpf::BlocklistEntry> ListBlocklist(int limit) const override { return list("blocklist", limit); }
  Error RemoveFromBlocklist(std::string_view ip) override { return remove("blocklist", ip); }
  Error AddToBlocklist(std::string_view ip, int64_t ttl) override { return add("blocklist", ip, ttl); }
  ebpf::Listing<ebpf::AllowlistEntry> ListAllowlist(int limit) const override { return list("allowlist", limit); }
  Error RemoveFromAllowlist(std::string_view ip) override { return remove("allowlist", ip); }
  Error AddToAllowlist(std::string_view ip, int64_t ttl) override { return add("allowlist", ip, ttl); }
  ebpf::Listing<ebpf::EgressBlocklistEntry> ListEgressBlocklist(int limit) const override {
    return list("egress-blocklist", limit);
  }
  Error RemoveFromEgressBlocklist(std::string_view ip) override { return remove("egress-blocklist", ip); }
  Error AddToEgressBlocklist(std::string_view ip, int64_t ttl) override { return add("egress-blocklist", ip, ttl); }
  ebpf::Listing<std::string> ListBlockedCountries() const override {
    return {std::vector<std::string>(countries.begin(), countries.end()), {}};
  }
  Error BlockCountry(std::string_view code) override {
    calls.push_back("block " + std::string(code));
    if (failAll) return Error("boom");
    countries.insert(std::string(code));
    return {};
  }
  Error UnblockCountry(std::string_view code) override {
    calls.push_back("unblock " + std::string(code));
    if (failAll) return Error("boom");
    countries.erase(std::string(code));
    return {};
  }
  Error UpdatePortPolicyConfig(const ebpf::PortPolicyConfigAPI& c) override {
    calls.push_back("port-config");
    if (failAll) return Error("port-config boom");
    portConfig = c;
    return {};
  }
  ebpf::Listing<ebpf::PortPolicyAPI> ListPortPolicies(int limit) const override {
    ebpf::Listing<ebpf::PortPolicyAPI> out;
    // Zero or a negative limit means the default: 0 gives up to 500 policies, 3 gives up to 3.
    size_t max = limit <= 0 ? 500 : static_cast<size_t>(limit);
    for (size_t i = 0; i < ports.size() && i < max; i++) out.items.push_back(ports[i]);
    return out;
  }
  Error RemovePortPolicy(uint16_t port, std::string_view proto, std::string_view dir) override {
    calls.push_back("remove-port " + std::to_string(port) + "/" + std::string(proto) + "/" + std::string(dir));
    // Erases before reporting, so with failAll set the policy is gone although the caller receives
    // an error. The adds and the country changes work the other way round and leave the state
    // untouched when they fail.
    std::erase_if(ports, [&](const auto& p) { return p.port == port && p.proto == proto && p.direction == dir; });
    return failAll ? Error("boom") : Error();
  }
  Error AddPortPolicy(const ebpf::PortPolicyAPI& p) override {
    calls.push_back("add-port " + std::to_string(p.port) + "/" + p.proto + "/" + p.direction);
    if (failAll) return Error("port boom");
    ports.push_back(p);
    return {};
  }

 private:
  ebpf::Listing<ebpf::BlocklistEntry> list(const std::string& name, int limit) const {
    ebpf::Listing<ebpf::BlocklistEntry> out;
    size_t max = limit <= 0 ? 1000 : static_cast<size_t>(limit);
    auto it = lists.find(name);
    if (it == lists.end()) return out;
    for (const auto& [ip, ttl] : it->second.entries) {
      if (out.items.size() == max) break;
      // Only the address is filled in. The stored ttl is not passed on, so tests read it from
      // lists directly.
      out.items.push_back({ip, {}, {}, 0});
    }
    return out;
  }
  Error remove(const std::string& name, std::string_view ip) {
    calls.push_back("remove-" + name + " " + std::string(ip));
    // As with port policies, the address is erased even when failAll makes the call report an
    // error. Erasing an unknown address does nothing.
    lists[name].entries.erase(std::string(ip));
    return failAll ? Error("boom") : Error();
  }
  Error add(const std::string& name, std::string_view ip, int64_t ttl) {
    calls.push_back("add-" + name + " " + std::string(ip));
    // A refused add leaves the list as it was. A successful one for an address already present
    // overwrites its ttl.
    if (failAll || failAdds.count(std::string(ip))) return Error("boom");
    lists[name].entries[std::string(ip)] = ttl;
    return {};
  }
};

// A GeoTarget that records prefix-table writes.
class PrefixRecorder final : public GeoTarget {
 public:
  bool IsRunning() const override { return true; }
  ebpf::Listing<ebpf::Connection> ListConnections(int) const override { return {}; }
  Error LoadGeoIPEntry(std::span<const uint8_t>, std::string_view) override { return {}; }
  Error LoadGeoCIDR(std::span<const uint8_t>, std::span<const uint8_t>) override {
    std::lock_guard lock(mu);
    ++loaded;
    return {};
  }
  void ClearGeoCIDRs() override {
    std::lock_guard lock(mu);
    ++clears;
    // Starting again from zero makes loaded the number of networks written since the last clear,
    // which is how a test tells a load with networks from one that only emptied the table.
    loaded = 0;
  }
  std::mutex mu;
  int clears = 0, loaded = 0;
};

// Keeps the lines that begin with the given prefix; rfind with position 0 matches at the start
// only. Lines logged by other components do not disturb the exact comparisons in the tests.
std::vector<std::string> lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.Lines())
    if (l.rfind("[ebpf-grpc] ", 0) == 0) out.push_back(l);
  return out;
}

TEST(DesiredState, ExpandIPStr) {
  struct Case {
    const char* in;
    size_t count;
    std::vector<std::string> head;  // the first addresses
    std::string last;
  };
  const Case cases[] = {
      {" 203.0.113.9 ", 1, {"203.0.113.9"}, "203.0.113.9"},
      {"not an address", 1, {"not an address"}, "not an address"},
      {"2001:db8::7", 1, {"2001:db8::7"}, "2001:db8::7"},
      {"0.0.0.0/0", 1, {"0.0.0.0/0"}, "0.0.0.0/0"},
      {" ::/0", 1, {"::/0"}, "::/0"},
      {"10.0.0.0/30", 4, {"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.3"},
      {"10.0.0.5/30", 4, {"10.0.0.4"}, "10.0.0.7"},  // from the network address
      {"10.0.0.0/8", 65536, {"10.0.0.0", "10.0.0.1"}, "10.0.255.255"},
      {"1.2.3.4/0", 65536, {"0.0.0.0"}, "0.0.255.255"},
      {"198.51.100.7/32", 1, {"198.51.100.7"}, "198.51.100.7"},
      {"192.0.2.10 - 192.0.2.12", 3, {"192.0.2.10", "192.0.2.11", "192.0.2.12"}, "192.0.2.12"},
      {"255.255.255.254-255.255.255.255", 2, {"255.255.255.254"}, "255.255.255.255"},
      {"::ffff:192.0.2.1-192.0.2.2", 2, {"192.0.2.1"}, "192.0.2.2"},
      {"10.0.0.0-10.255.255.255", 65536, {"10.0.0.0"}, "10.0.255.255"},
      {"192.0.2.12-192.0.2.10", 0, {}, ""},
      {"2001:db8::1-2001:db8::5", 0, {}, ""},
      {"192.0.2.1-junk", 0, {}, ""},
      {"2001:db8::/126", 4, {"2001:db8::", "2001:db8::1"}, "2001:db8::3"},
      {"2001:db8::/64", 65536, {"2001:db8::"}, "2001:db8::ffff"},
      {"2001:db8::ff/120", 256, {"2001:db8::"}, "2001:db8::ff"},
      {"::ffff:10.0.0.0/126", 4, {"10.0.0.0"}, "10.0.0.3"},
      {"10.0.0.0/33", 0, {}, ""},
      {"10.0.0.0/x", 0, {}, ""},
      {"garbage/24", 0, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = expandIPStr(c.in);
    // Must be an ASSERT: the next loop indexes got by the expected head, which would read past the
    // end if fewer addresses came back.
    ASSERT_EQ(got.size(), c.count) << c.in;
    for (size_t i = 0; i < c.head.size(); i++) EXPECT_EQ(got[i], c.head[i]) << c.in;
    // back() on an empty vector is undefined, so cases that expand to nothing skip this check.
    if (c.count) {
      EXPECT_EQ(got.back(), c.last) << c.in;
    }
    EXPECT_LE(got.size(), kMaxExpand);
  }
}

// Separates two kinds of bad input. A bundle that is not a JSON object returns an error, while a
// wrong type inside ebpf_state returns success and changes nothing.
TEST(DesiredState, BundleDecodingIsSilentAndKeysAreIndependent) {
  struct Case {
    const char* bundle;
    bool bundleError;
    std::vector<std::string> calls;  // on a blocklist holding 192.0.2.1
  };
  // Below the top level, keys match without regard to case: BlockList is applied, whereas
  // EBPF_STATE is not read. A malformed trace_policies does not hold back the state beside it. A
  // null list element counts as an entry with an empty address, which is why one case expects an
  // add with nothing after the name, and a null expires_at means no expiry.
  const Case cases[] = {
      {"not json", true, {}},
      {"[1,2]", true, {}},
      {"\"text\"", true, {}},
      {"{}", false, {}},
      {R"({"other":1,"EBPF_STATE":{"blocklist":[]}})", false, {}},  // top-level keys are exact
      {R"({"ebpf_state":null})", false, {}},
      {R"({"ebpf_state":[]})", false, {}},
      {R"({"ebpf_state":{"blocklist":"x"}})", false, {}},
      {R"({"ebpf_state":{"blocklist":[{"ip":5}]}})", false, {}},
      {R"({"ebpf_state":{"blocklist":[{"ip":"192.0.2.9","expires_at":"soon"}]}})", false, {}},
      {R"({"ebpf_state":{"blocklist":[{"ip":"192.0.2.9","expires_at":7}]}})", false, {}},
      {R"({"ebpf_state":{"allowlist":[],"geo_blocked":{"code":"DE"}}})", false, {}},  // one bad key: none applied
      {R"({"trace_policies":"x","ebpf_state":{"BlockList":[{"ip":"192.0.2.9","added_at":3}]}})",
       false,
       {"remove-blocklist 192.0.2.1", "add-blocklist 192.0.2.9"}},
      {R"({"ebpf_state":{"blocklist":[null,{"ip":"192.0.2.9","expires_at":null}]}})",
       false,
       {"remove-blocklist 192.0.2.1", "add-blocklist ", "add-blocklist 192.0.2.9"}},
  };
  for (const auto& c : cases) {
    auto tables = std::make_shared<FakeTables>();
    // The seeded address makes an applied blocklist visible. Even an empty list would record its
    // removal, so an empty call record proves that the state was ignored.
    tables->lists["blocklist"].entries["192.0.2.1"] = 0;
    HostTargets t{.dataplane = tables};
    Error e = applyEBPFBundle(t, c.bundle);
    EXPECT_EQ(!e.ok(), c.bundleError) << c.bundle << ": " << e.message();
    if (!e.ok()) {
      EXPECT_EQ(e.message().rfind("decode bundle: ", 0), 0u) << e.message();
    }
    EXPECT_EQ(tables->calls, c.calls) << c.bundle;
  }
  // Decoding comes before any look at the targets, so a malformed bundle is reported even when
  // there is nothing to apply it to.
  EXPECT_EQ(applyEBPFBundle({}, "[]").message(), "decode bundle: cannot unmarshal array into object");
}

TEST(DesiredState, ListsAreReplacedExpiredSkippedAndExpanded) {
  // A fixed clock, handed to the code through HostTargets::now, lets the test place one expiry
  // exactly on the current instant.
  const Clock::time_point now = Clock::from_time_t(1'800'000'000);
  const std::string inHour = base::FormatRFC3339Nano(now + 1h), past = base::FormatRFC3339Nano(now - 1s);
  for (const std::string name : {"blocklist", "allowlist", "egress-blocklist"}) {
    SCOPED_TRACE(name);
    LogCapture log;
    auto tables = std::make_shared<FakeTables>();
    for (int i = 0; i < 1500; i++) tables->lists[name].entries["10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)] = 0;
    tables->failAdds = {"192.0.2.66"};
    HostTargets t{.dataplane = tables, .now = [&] { return now; }};
    // The table name in calls and log lines has a hyphen, but the JSON key has an underscore.
    const std::string key = name == "egress-blocklist" ? "egress_blocklist" : name;
    const std::string bundle = R"({"ebpf_state":{")" + key + R"(":[
        {"ip":"198.51.100.1","expires_at":")" + past + R"("},
        {"ip":"198.51.100.2","expires_at":")" + base::FormatRFC3339Nano(now) + R"("},
        {"ip":"198.51.100.3","expires_at":")" + inHour + R"("},
        {"ip":" 192.0.2.8/30 "},
        {"ip":"192.0.2.66"},
        {"ip":"0.0.0.0/0"},
        {"ip":"2001:db8::1-2001:db8::2"}]}})";
    ASSERT_TRUE(applyEBPFBundle(t, bundle).ok());
    const auto& got = tables->lists[name].entries;
    // The listing returned 1,000 of 1,500: their removal keeps the tail.
    size_t old = std::count_if(got.begin(), got.end(), [](const auto& e) { return e.first.rfind("10.1.", 0) == 0; });
    // Old addresses are removed from one listing only, without asking again: 1,500 minus 1,000
    // leaves 500.
    EXPECT_EQ(old, 500u);
    std::map<std::string, int64_t> added;
    for (const auto& [ip, ttl] : got)
      if (ip.rfind("10.1.", 0) != 0) added[ip] = ttl;
    // The ttl is the time left in nanoseconds, here 3,600,000,000,000. Entries without an expiry
    // are added with 0.
    const int64_t hour = std::chrono::duration_cast<std::chrono::nanoseconds>(1h).count();
    EXPECT_EQ(added, (std::map<std::string, int64_t>{{"198.51.100.3", hour},
                                                     {"192.0.2.8", 0},
                                                     {"192.0.2.9", 0},
                                                     {"192.0.2.10", 0},
                                                     {"192.0.2.11", 0},
                                                     {"0.0.0.0/0", 0}}));
    // One refused address costs one log line and does not stop the entries after it. Expired
    // entries and the empty range are skipped without a line.
    EXPECT_EQ(lines(log), (std::vector<std::string>{"[ebpf-grpc] applying desired state from server push",
                                                    "[ebpf-grpc] apply " + name + " add 192.0.2.66: boom",
                                                    "[ebpf-grpc] desired state applied"}));
    // An empty list clears what the listing shows; other lists stay alone.
    tables->lists["other"].entries["192.0.2.200"] = 0;
    // The list now holds 500 old and 6 new addresses. These 506 fit into one listing, so this time
    // nothing is left over.
    ASSERT_TRUE(applyEBPFBundle(t, R"({"ebpf_state":{")" + key + R"(":[]}})").ok());
    EXPECT_EQ(tables->lists[name].entries.size(), 0u);
    EXPECT_EQ(tables->lists["other"].entries.size(), 1u);
  }
}

// Runs each state twice, with and without an enricher. The country set must come out the same, and
// only the enricher run touches the prefix table.
TEST(DesiredState, CountriesFollowTheGeoBlockSwitch) {
  auto lookup = geo::MaxMindLookup::Open(kMMDB);
  ASSERT_TRUE(lookup.ok()) << lookup.error().message();
  struct Case {
    const char* state;
    std::set<std::string> want;
    int clears;       // bulk loads started
    bool gbLoaded;    // the last load had networks
  };
  // An entry with blocked false counts as not wanted, as US shows. Emptying the set still starts
  // one load, which clears the old networks and writes none. When neither geo_blocked nor a
  // switched-off enable_geoblock is present, there is no load at all.
  const Case cases[] = {
      // geo_blocked replaces the set: FR unblocked, GB blocked, DE kept.
      {R"({"geo_blocked":[{"code":"DE","blocked":true},{"code":"GB","blocked":true},{"code":"US","blocked":false}]})",
       {"DE", "GB"}, 1, true},
      {R"({"config":{"global":{"enable_geoblock":true}},"geo_blocked":[{"code":"GB","blocked":true}]})", {"GB"}, 1,
       true},
      // Geo-blocking off: everything unblocked whatever the entries say.
      {R"({"config":{"global":{"enable_geoblock":false}},"geo_blocked":[{"code":"GB","blocked":true}]})", {}, 1,
       false},
      {R"({"config":{"global":{"enable_geoblock":false}}})", {}, 1, false},
      {R"({"geo_blocked":[]})", {}, 1, false},
      // Absent and wanted: nothing at all.
      {R"({})", {"DE", "FR"}, 0, false},
      {R"({"config":{"global":{"enable_geoblock":true}}})", {"DE", "FR"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto tables = std::make_shared<FakeTables>();
    tables->countries = {"DE", "FR"};
    // A new recorder and enricher for each case, so the counters start at zero and belong to this
    // state alone.
    auto recorder = std::make_shared<PrefixRecorder>();
    auto enricher = std::make_shared<GeoIPEnricher>(recorder, *lookup);
    HostTargets t{.dataplane = tables, .geo = enricher};
    ASSERT_TRUE(applyEBPFBundle(t, std::string(R"({"ebpf_state":)") + c.state + "}").ok());
    EXPECT_EQ(tables->countries, c.want);
    EXPECT_EQ(recorder->clears, c.clears);
    EXPECT_EQ(recorder->loaded > 0, c.gbLoaded);
    // Without an enricher the same rules hold and nothing else happens.
    tables->countries = {"DE", "FR"};
    t.geo = nullptr;
    ASSERT_TRUE(applyEBPFBundle(t, std::string(R"({"ebpf_state":)") + c.state + "}").ok());
    EXPECT_EQ(tables->countries, c.want);
  }
}

// With every dataplane change refused, the call must still succeed: failures go to the log and the
// next step runs regardless.
TEST(DesiredState, EveryStepRunsAndLogsItsFailures) {
  LogCapture log;
  auto tables = std::make_shared<FakeTables>();
  tables->failAll = true;
  tables->countries = {"DE"};
  ebpf::PortPolicyAPI ssh;
  ssh.port = 22, ssh.proto = "tcp", ssh.direction = "ingress", ssh.action = "drop";
  // Without an existing policy the removal step would have nothing to do and would not show up in
  // the calls.
  tables->ports = {ssh};
  // With this default configuration the tracer has no config map, so the last step fails as well,
  // though it does not go through the fake tables.
  auto tracer = std::make_shared<ebpf::trace::TraceManager>(ebpf::trace::TraceManagerConfig{});
  HostTargets t{.dataplane = tables, .tracer = tracer};
  ASSERT_TRUE(applyEBPFBundle(t, R"({"ebpf_state":{
      "config":{"global":{"enable_geoblock":true}},
      "blocklist":[{"ip":"192.0.2.1"}], "allowlist":[{"ip":"192.0.2.2"}],
      "geo_blocked":[{"code":"FR","blocked":true}],
      "port_policies":[{"port":8080}],
      "port_policy_config":{"enabled":true,"default_ingress":"drop"},
      "egress_blocklist":[{"ip":"192.0.2.3"}],
      "trace_config":{"enabled":true}}})")
                  .ok());
  // The order is that of the apply steps and not of the JSON: the port-policy config is applied
  // before the policies, although the bundle names them the other way round.
  EXPECT_EQ(lines(log), (std::vector<std::string>{
                            "[ebpf-grpc] applying desired state from server push",
                            "[ebpf-grpc] apply config: config boom",
                            "[ebpf-grpc] apply blocklist add 192.0.2.1: boom",
                            "[ebpf-grpc] apply allowlist add 192.0.2.2: boom",
                            "[ebpf-grpc] apply port-policy config: port-config boom",
                            // Added as received: no defaults filled in.
                            "[ebpf-grpc] apply port-policy 8080//: port boom",
                            "[ebpf-grpc] apply egress-blocklist add 192.0.2.3: boom",
                            "[ebpf-grpc] apply trace config: trace config map not available",
                            "[ebpf-grpc] desired state applied",
                        }));
  // The fake also refused unblock DE, block FR and the removal of port 22, yet the log above has
  // no line for them. This list is therefore what shows that those steps ran.
  EXPECT_EQ(tables->calls,
            (std::vector<std::string>{"config", "add-blocklist 192.0.2.1", "add-allowlist 192.0.2.2", "unblock DE",
                                      "block FR", "port-config", "remove-port 22/tcp/ingress", "add-port 8080//",
                                      "add-egress-blocklist 192.0.2.3"}));
}

// Builds a small policy that the engine accepts. The id is left unset, as the engine assigns its
// own.
ebpf::trace::EnforcementPolicy policy(std::string name) {
  ebpf::trace::EnforcementPolicy p;
  p.name = std::move(name);
  p.enabled = true;
  p.action = "alert";
  return p;
}

TEST(DesiredState, TracePoliciesAreReplacedAndWorkWithoutADataplane) {
  auto tracer = std::make_shared<ebpf::trace::TraceManager>(ebpf::trace::TraceManagerConfig{});
  // A reference into the tracer, so the tracer must outlive it. Applying a bundle changes this
  // same engine, and the checks below read the result from it.
  auto& engine = tracer->policyEngine();
  ASSERT_TRUE(engine.AddPolicy(policy("old-1")).ok());
  ASSERT_TRUE(engine.AddPolicy(policy("old-2")).ok());
  HostTargets t{.tracer = tracer};
  LogCapture log;
  // An empty list keeps the policies; without a dataplane the state is
  // ignored, its trace configuration included.
  ASSERT_TRUE(applyEBPFBundle(t, R"({"trace_policies":[],"ebpf_state":{"trace_config":{"enabled":true}}})").ok());
  // Unlike the address lists, where an empty array clears the table, an empty trace_policies array
  // leaves the loaded policies in place.
  EXPECT_EQ(engine.PolicyCount(), 2);
  EXPECT_TRUE(lines(log).empty());

  // The second policy has no name and is refused, but the third is still added. The two old
  // policies go, which leaves two of the three received.
  ASSERT_TRUE(applyEBPFBundle(t, R"({"trace_policies":[
      {"id":77,"name":"no \"shell\"","enabled":true,"action":"kill","kernel_enforce":true},
      {"id":78,"name":""},
      {"id":79,"name":"watch","action":"alert"}]})")
                  .ok());
  auto now = engine.ListPolicies();
  // Stops the test here on a wrong count, because the lines below index the first two policies.
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].name, "no \"shell\"");
  EXPECT_EQ(now[1].name, "watch");
  // The two old policies were added first, so an id above 2 shows that the engine went on counting
  // after they were removed.
  EXPECT_GT(now[0].id, 2u);  // new local ids, not the server's
  EXPECT_NE(now[0].id, 77u);
  // The first line counts the policies received, 3, and not those accepted. After it comes one
  // line per policy in bundle order, with the name quoted and its inner quotes escaped.
  EXPECT_EQ(lines(log),
            (std::vector<std::string>{
                "[ebpf-grpc] applying 3 trace policies from bundle push",
                "[ebpf-grpc] policy \"no \\\"shell\\\"\" (server_id=77) loaded \u2192 local_id=" +
                    std::to_string(now[0].id) + " action=kill kernel=true",
                "[ebpf-grpc] add policy \"\" failed: policy name is required",
                "[ebpf-grpc] policy \"watch\" (server_id=79) loaded \u2192 local_id=" + std::to_string(now[1].id) +
                    " action=alert kernel=false",
            }));
  // No tracer: nothing happens.
  EXPECT_TRUE(applyEBPFBundle({}, R"({"trace_policies":[{"name":"x"}]})").ok());
}

// The real manager on the test veth.
class DesiredStateKernel : public ebpf::testing::KernelTest {};

// Maps each address to its expiry, where an empty optional means that it has none. This makes
// lookups independent of the order in which the listing returns its entries.
std::map<std::string, std::optional<Clock::time_point>> listed(const ebpf::Listing<ebpf::BlocklistEntry>& l) {
  std::map<std::string, std::optional<Clock::time_point>> out;
  for (const auto& e : l.items) out[e.ip] = e.expires_at;
  return out;
}

TEST_F(DesiredStateKernel, AppliesToTheRealManager) {
  auto& m = Started(Config());
  ASSERT_TRUE(m.IsRunning());
  // Shares the fixture's manager without owning it.
  std::shared_ptr<ebpf::Manager> mgr(&m, [](ebpf::Manager*) {});
  // No clock is set, unlike in the list test above, so expiries are judged against the real time.
  HostTargets t{.dataplane = ManagerTables(mgr)};

  for (int i = 0; i < 1500; i++) {
    ASSERT_TRUE(m.AddToBlocklist("10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256), 0).ok());
  }
  ASSERT_TRUE(m.AddToAllowlist("198.51.100.9", 0).ok());
  // Both countries are blocked beforehand so that switching geo-blocking off has something to
  // undo.
  ASSERT_TRUE(m.BlockCountry("DE").ok());
  ASSERT_TRUE(m.BlockCountry("FR").ok());
  ebpf::PortPolicyAPI ssh;
  ssh.port = 22, ssh.proto = "tcp", ssh.direction = "ingress", ssh.action = "drop";
  ASSERT_TRUE(m.AddPortPolicy(ssh).ok());

  // Taken before the bundle is built, so both expiry times and the later comparison rest on the
  // same instant.
  const auto before = Clock::now();
  const std::string bundle = R"({"ebpf_state":{
      "blocklist":[{"ip":"10.9.0.0/30"},{"ip":"192.0.2.10 - 192.0.2.12"},{"ip":"0.0.0.0/0"},
                   {"ip":"203.0.113.5","expires_at":")" +
                             base::FormatRFC3339Nano(before + 1h) + R"("},
                   {"ip":"203.0.113.6","expires_at":")" +
                             base::FormatRFC3339Nano(before - 1h) + R"("}],
      "config":{"global":{"enabled":true,"enable_geoblock":false}},
      "port_policies":[{"port":443,"proto":"tcp","direction":"ingress","action":"allow"}]}})";
  ASSERT_TRUE(applyEBPFBundle(t, bundle).ok());

  // The explicit limit keeps the count honest: with the default of 1,000, surplus entries could be
  // cut off unseen.
  auto block = listed(m.ListBlocklist(5000));
  EXPECT_EQ(block.size(), 500u + 4 + 3 + 1 + 1);
  for (const char* ip : {"10.9.0.0", "10.9.0.3", "192.0.2.10", "192.0.2.12", "0.0.0.0/0", "203.0.113.5"}) {
    EXPECT_TRUE(block.count(ip)) << ip;
  }
  EXPECT_FALSE(block.count("203.0.113.6"));
  // Guards the dereference on the next line. Indexing the map with a missing address would insert
  // an empty optional, which fails here too.
  ASSERT_TRUE(block["203.0.113.5"].has_value());
  // The expiry is handed over as time left and listed again as a point in time, so the comparison
  // allows a minute either way.
  EXPECT_NEAR(std::chrono::duration<double>(*block["203.0.113.5"] - before).count(), 3600, 60);
  EXPECT_FALSE(block["10.9.0.0"].has_value());
  // Absent lists stay; geo-blocking off unblocks every country.
  EXPECT_EQ(listed(m.ListAllowlist(0)).size(), 1u);
  EXPECT_TRUE(m.ListBlockedCountries().items.empty());
  auto ports = m.ListPortPolicies(0).items;
  // Port 22 was replaced and not merely joined by port 443, so exactly one policy may remain.
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].port, 443);
  EXPECT_EQ(ports[0].action, "allow");
  auto g = m.GetGlobalConfig();
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->enabled);
  EXPECT_FALSE(g->enable_geoblock);

  // An empty list removes what the listing returns and adds nothing.
  ASSERT_TRUE(applyEBPFBundle(t, R"({"ebpf_state":{"blocklist":[],"allowlist":[]}})").ok());
  EXPECT_TRUE(m.ListBlocklist(5000).items.empty());  // 509 entries: all of them were listed
  EXPECT_TRUE(m.ListAllowlist(0).items.empty());
}

}  // namespace
}  // namespace quarn::agent::telemetry
