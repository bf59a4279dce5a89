/*
 * Turns one JSON bundle into calls on the dataplane and the tracer. Each of the two keys it knows
 * is decoded in full before any step of it runs, so a malformed value changes nothing under that
 * key. Address lists and port policies are then cleared and refilled, while countries are compared
 * and only the differences sent. Address expressions are expanded just before they are added. No
 * state is kept between bundles; the targets come in through HostTargets.
 */
#include "internal/agent/telemetry/desired_state.h"

#include <set>
#include <unordered_set>

#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/geo/ip.h"

namespace quarn::agent::telemetry {
namespace {

using base::Error;
using base::Json;
using Clock = std::chrono::system_clock;

constexpr std::string_view kTag = "[ebpf-grpc] ";

void logLine(const std::string& s) { base::Log(std::string(kTag) + s); }

// Passes each call straight to the manager. m_ is not checked here, because ManagerTables never
// wraps a null manager.
class managerTables final : public DataplaneTables {
 public:
  explicit managerTables(std::shared_ptr<ebpf::Manager> m) : m_(std::move(m)) {}
  Error UpdateFullConfig(const ebpf::FullConfigAPI& c) override { return m_->UpdateFullConfig(c); }
  ebpf::Listing<ebpf::BlocklistEntry> ListBlocklist(int limit) const override { return m_->ListBlocklist(limit); }
  Error RemoveFromBlocklist(std::string_view ip) override { return m_->RemoveFromBlocklist(ip); }
  Error AddToBlocklist(std::string_view ip, int64_t ttl) override { return m_->AddToBlocklist(ip, ttl); }
  ebpf::Listing<ebpf::AllowlistEntry> ListAllowlist(int limit) const override { return m_->ListAllowlist(limit); }
  Error RemoveFromAllowlist(std::string_view ip) override { return m_->RemoveFromAllowlist(ip); }
  Error AddToAllowlist(std::string_view ip, int64_t ttl) override { return m_->AddToAllowlist(ip, ttl); }
  ebpf::Listing<std::string> ListBlockedCountries() const override { return m_->ListBlockedCountries(); }
  Error BlockCountry(std::string_view code) override { return m_->BlockCountry(code); }
  Error UnblockCountry(std::string_view code) override { return m_->UnblockCountry(code); }
  Error UpdatePortPolicyConfig(const ebpf::PortPolicyConfigAPI& c) override { return m_->UpdatePortPolicyConfig(c); }
  ebpf::Listing<ebpf::PortPolicyAPI> ListPortPolicies(int limit) const override {
    return m_->ListPortPolicies(limit);
  }
  Error RemovePortPolicy(uint16_t port, std::string_view proto, std::string_view dir) override {
    return m_->RemovePortPolicy(port, proto, dir);
  }
  Error AddPortPolicy(const ebpf::PortPolicyAPI& p) override { return m_->AddPortPolicy(p); }
  ebpf::Listing<ebpf::EgressBlocklistEntry> ListEgressBlocklist(int limit) const override {
    return m_->ListEgressBlocklist(limit);
  }
  Error RemoveFromEgressBlocklist(std::string_view ip) override { return m_->RemoveFromEgressBlocklist(ip); }
  Error AddToEgressBlocklist(std::string_view ip, int64_t ttl) override { return m_->AddToEgressBlocklist(ip, ttl); }

 private:
  std::shared_ptr<ebpf::Manager> m_;
};

// ---- decoding ----

Error notObject(const Json& v) { return Error("cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into object"); }

// On error an entry may be left half filled: ip is read first and stays set when expires_at fails,
// and decodeList then drops the element. The callback cannot stop ForEachField, so it returns at
// once after the first error.
Error decodeEntry(const Json& v, DesiredListEntry& out) {
  if (!v.is_object()) return notObject(v);
  Error first = base::ReadField(v, "ip", out.ip);
  if (!first.ok()) return first;
  base::ForEachField(v, "expires_at", [&](const Json& x) {
    if (!first.ok()) return;
    if (!x.is_string()) {
      first = Error("expires_at: cannot unmarshal " + std::string(base::JSONTypeName(x)) + " into time");
      return;
    }
    auto t = base::ParseRFC3339(x.get_ref<const std::string&>());
    if (!t.ok()) {
      first = t.error().wrap("expires_at");
      return;
    }
    out.expires_at = *t;
  });
  return first;
}

// A list of records, each decoded by dec; null items stay zero values.
template <class T, class Dec>
Error decodeList(const Json& v, std::vector<T>& out, Dec&& dec) {
  if (!v.is_array()) return Error("cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into array");
  // Filled aside and moved in at the end, so out keeps its former content when an item fails.
  // [null] gives one element, not none.
  std::vector<T> fresh;
  fresh.reserve(v.size());
  for (const auto& item : v) {
    T x{};
    if (!item.is_null()) {
      Error e = dec(item, x);
      if (!e.ok()) return e;
    }
    fresh.push_back(std::move(x));
  }
  out = std::move(fresh);
  return {};
}

// Sets out only for a list that decoded, so [] yields an engaged but empty optional, which later
// clears the table, while a key that is not there leaves it disengaged.
template <class T, class Dec>
Error readList(const Json& j, std::string_view key, std::optional<std::vector<T>>& out, Dec&& dec) {
  Error first;
  base::ForEachField(j, key, [&](const Json& v) {
    if (!first.ok()) return;
    std::vector<T> list;
    first = decodeList(v, list, dec);
    if (first.ok()) {
      out = std::move(list);
    } else {
      first = first.wrap(key);
    }
  });
  return first;
}

template <class T>
Error readRecord(const Json& j, std::string_view key, std::optional<T>& out) {
  Error first;
  base::ForEachField(j, key, [&](const Json& v) {
    if (!first.ok()) return;
    // Created once: a repeated key is decoded into the same record, whereas readList builds a new
    // list each time.
    if (!out) out.emplace();
    Error e;
    if constexpr (std::is_same_v<T, ebpf::trace::TraceConfigAPI>) {
      e = ebpf::trace::FromJSON(v, *out);
    } else {
      e = ebpf::FromJSON(v, *out);
    }
    if (!e.ok()) first = e.wrap(key);
  });
  return first;
}

auto entryDec = [](const Json& v, DesiredListEntry& e) { return decodeEntry(v, e); };
auto countryDec = [](const Json& v, ebpf::CountryEntry& e) { return ebpf::FromJSON(v, e); };
auto portDec = [](const Json& v, ebpf::PortPolicyAPI& p) { return ebpf::FromJSON(v, p); };
auto policyDec = [](const Json& v, ebpf::trace::EnforcementPolicy& p) { return ebpf::trace::FromJSON(v, p); };

// ---- applying ----

int64_t ttlOf(const DesiredListEntry& e, Clock::time_point now) {
  // 0 stands for an entry without an expiry. It cannot arise from a dated one, since replaceList
  // skips those at or before now; an expiry 90 s ahead gives 90,000,000,000 ns.
  if (!e.expires_at) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*e.expires_at - now).count();
}

// Removes every listed entry (failures ignored), then adds the wanted ones
// that have not expired, expanded.
template <class ListFn, class RemoveFn, class AddFn>
void replaceList(const std::vector<DesiredListEntry>& wanted, Clock::time_point now, const char* what, ListFn list,
                 RemoveFn remove, AddFn add) {
  // Entries that stay wanted are removed too and come back with a ttl counted from now.
  auto current = list();
  for (const auto& e : current.items) remove(e.ip);
  for (const auto& e : wanted) {
    if (e.expires_at && *e.expires_at <= now) continue;
    const int64_t ttl = ttlOf(e, now);
    for (const auto& addr : expandIPStr(e.ip)) {
      Error err = add(addr, ttl);
      if (!err.ok()) logLine(std::string("apply ") + what + " add " + addr + ": " + err.message());
    }
  }
}

void applyCountries(const HostTargets& t, const ebpfDesiredState& s) {
  DataplaneTables& d = *t.dataplane;
  // A bundle without a config says nothing against geoblocking, so its country list is followed.
  const bool geoWanted = !s.config || s.config->global.enable_geoblock;
  auto bulkLoad = [&](std::vector<std::string> codes) {
    if (!t.geo) return;
    // The job owns its copy of the codes and shares the enricher, as it may run after the bundle
    // and its targets are gone.
    auto job = [geo = t.geo, codes = std::move(codes)] { geo->BulkLoadForCountries(codes); };
    if (t.spawn) {
      t.spawn(std::move(job));
    } else {
      job();
    }
  };
  // With AA and BB blocked and a list of BB, CC, BB all marked blocked, AA is unblocked, CC is
  // blocked, BB is left alone and the bulk load gets BB, CC. If geoblocking is off, wanted stays
  // empty and every listed country is unblocked.
  if (s.geo_blocked) {
    auto listed = d.ListBlockedCountries();
    std::set<std::string> current;
    // After a failed listing current stays empty: nothing is unblocked and each wanted country is
    // sent as a new block.
    if (listed.error.ok()) current.insert(listed.items.begin(), listed.items.end());
    std::vector<std::string> wanted;
    std::set<std::string> wantedSet;
    if (geoWanted) {
      for (const auto& c : *s.geo_blocked) {
        if (c.blocked && wantedSet.insert(c.code).second) wanted.push_back(c.code);
      }
    }
    for (const auto& c : current) {
      if (!wantedSet.count(c)) d.UnblockCountry(c);
    }
    for (const auto& c : wanted) {
      if (!current.count(c)) d.BlockCountry(c);
    }
    bulkLoad(std::move(wanted));
  } else if (!geoWanted) {
    // No list came, but the config turns geoblocking off, so the blocks in place are lifted. With
    // neither a list nor such a config nothing is touched.
    for (const auto& c : d.ListBlockedCountries().items) d.UnblockCountry(c);
    bulkLoad({});
  }
}

// Dotted text of a host-order IPv4 address.
std::string dotted(uint32_t a) {
  char buf[16];
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned v = (a >> shift) & 0xff;
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    if (shift) *p++ = '.';
  }
  return std::string(buf, p);
}

uint32_t v4Number(const geo::IP& ip) {
  geo::IP a = ip.To4();
  return (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) | (uint32_t{a.bytes[2]} << 8) | a.bytes[3];
}

std::vector<std::string> expandRange(std::string_view text, size_t dash) {
  auto first = geo::ParseIP(base::TrimSpace(text.substr(0, dash)));
  auto last = geo::ParseIP(base::TrimSpace(text.substr(dash + 1)));
  if (!first || !last || !first->Is4() || !last->Is4()) return {};
  const uint32_t lo = v4Number(*first), hi = v4Number(*last);
  if (lo > hi) return {};
  const uint64_t n = std::min<uint64_t>(uint64_t{hi} - lo + 1, kMaxExpand);
  std::vector<std::string> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; i++) out.push_back(dotted(static_cast<uint32_t>(lo + i)));
  return out;
}

std::vector<std::string> expandNetwork(std::string_view text) {
  auto parsed = geo::ParseCIDR(text);
  if (!parsed) return {};
  const geo::IPNet& net = parsed->net;
  const int ones = net.PrefixLength();
  const int bits = net.ip.len * 8;
  if (ones < 0) return {};
  const int hostBits = bits - ones;
  const uint64_t n = hostBits >= 17 ? kMaxExpand : (uint64_t{1} << hostBits);
  std::vector<std::string> out;
  out.reserve(n);
  if (net.ip.len == 4) {
    const uint32_t base = v4Number(net.ip);
    for (uint64_t i = 0; i < n; i++) out.push_back(dotted(static_cast<uint32_t>(base + i)));
    return out;
  }
  // IPv6 (mapped networks print dotted, as their addresses do): the host
  // part that varies fits in the last three bytes.
  geo::IP ip = net.ip;
  for (uint64_t i = 0; i < n; i++) {
    out.push_back(ip.String());
    // Adds one with carry from the last byte: a byte that wraps from 0xff to 0 passes the carry
    // on, so an address ending in ::ff is followed by ::100.
    for (int k = 15; k >= 0; k--) {
      if (++ip.bytes[k] != 0) break;
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<DataplaneTables> ManagerTables(std::shared_ptr<ebpf::Manager> mgr) {
  // Null stays null so that applyEBPFState sees a missing dataplane; a wrapper around null would
  // pass that test and fail at its first call.
  if (!mgr) return nullptr;
  return std::make_shared<managerTables>(std::move(mgr));
}

Error FromJSON(const Json& j, ebpfDesiredState& out) {
  if (!j.is_object()) return notObject(j);
  // The braces evaluate all eight reads, left to right, before the loop looks at the first result.
  // The first error in that order is returned, and out may by then hold the parts that decoded, so
  // a caller must drop it after a failure.
  for (Error e : {readRecord(j, "config", out.config), readList(j, "blocklist", out.blocklist, entryDec),
                  readList(j, "allowlist", out.allowlist, entryDec),
                  readList(j, "geo_blocked", out.geo_blocked, countryDec),
                  readList(j, "port_policies", out.port_policies, portDec),
                  readRecord(j, "port_policy_config", out.port_policy_config),
                  readList(j, "egress_blocklist", out.egress_blocklist, entryDec),
                  readRecord(j, "trace_config", out.trace_config)}) {
    if (!e.ok()) return e;
  }
  return {};
}

std::vector<std::string> expandIPStr(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // Checked before the slash: expanded, these two would shrink to the first 65,536 addresses of
  // the whole space.
  if (s == "0.0.0.0/0" || s == "::/0") return {std::string(s)};
  if (auto dash = s.find('-'); dash != std::string_view::npos) return expandRange(s, dash);
  if (s.find('/') != std::string_view::npos) return expandNetwork(s);
  return {std::string(s)};
}

Error applyEBPFBundle(const HostTargets& t, std::string_view bundleJSON) {
  auto doc = base::ParseJSON(bundleJSON);
  if (!doc.ok()) return doc.error().wrap("decode bundle");
  if (!doc->is_object()) return notObject(*doc).wrap("decode bundle");
  // Top-level keys are looked up exactly; of two equal keys the last counts.
  if (auto it = doc->find("trace_policies"); it != doc->end()) {
    std::vector<ebpf::trace::EnforcementPolicy> policies;
    // Null is let through by hand because decodeList accepts only arrays; policies is then empty
    // and the call returns without a change.
    if (it->is_null() || decodeList(*it, policies, policyDec).ok()) {
      applyTracePoliciesFromBundle(t, std::move(policies));
    }
  }
  if (auto it = doc->find("ebpf_state"); it != doc->end()) {
    ebpfDesiredState s;
    // Null leaves s empty, and applying an empty state writes its log lines but changes no table.
    if (it->is_null() || FromJSON(*it, s).ok()) applyEBPFState(t, s);
  }
  return {};
}

void applyTracePoliciesFromBundle(const HostTargets& t, std::vector<ebpf::trace::EnforcementPolicy> policies) {
  if (!t.tracer || policies.empty()) return;
  logLine("applying " + std::to_string(policies.size()) + " trace policies from bundle push");
  ebpf::trace::PolicyEngine& engine = t.tracer->policyEngine();
  // The old policies go before the new ones are tried, so one that fails to load below is simply
  // absent, and the rest still load.
  for (const auto& p : engine.ListPolicies()) engine.DeletePolicy(p.id);
  for (auto& p : policies) {
    // Kept for the log alone, where it ties the server's id to the local one.
    const uint32_t serverID = p.id;
    p.id = 0;
    auto added = engine.AddPolicy(p);
    if (!added.ok()) {
      logLine("add policy " + base::Quote(p.name) + " failed: " + added.error().message());
      continue;
    }
    logLine("policy " + base::Quote(p.name) + " (server_id=" + std::to_string(serverID) + ") loaded \u2192 local_id=" +
            std::to_string(added->id) + " action=" + p.action + " kernel=" + (p.kernel_enforce ? "true" : "false"));
  }
}

void applyEBPFState(const HostTargets& t, const ebpfDesiredState& s) {
  // This also skips trace_config, although that part goes to the tracer and not to the dataplane.
  if (!t.dataplane) return;
  DataplaneTables& d = *t.dataplane;
  logLine("applying desired state from server push");
  if (s.config) {
    if (Error e = d.UpdateFullConfig(*s.config); !e.ok()) logLine("apply config: " + e.message());
  }
  // Read once, so that all address lists of the bundle judge expiry against the same instant.
  const Clock::time_point now = t.now ? t.now() : Clock::now();
  if (s.blocklist) {
    replaceList(
        *s.blocklist, now, "blocklist", [&] { return d.ListBlocklist(0); },
        [&](const std::string& ip) { d.RemoveFromBlocklist(ip); },
        [&](const std::string& ip, int64_t ttl) { return d.AddToBlocklist(ip, ttl); });
  }
  if (s.allowlist) {
    replaceList(
        *s.allowlist, now, "allowlist", [&] { return d.ListAllowlist(0); },
        [&](const std::string& ip) { d.RemoveFromAllowlist(ip); },
        [&](const std::string& ip, int64_t ttl) { return d.AddToAllowlist(ip, ttl); });
  }
  // Called even without a country list, because a config that turns geoblocking off must lift
  // existing blocks.
  applyCountries(t, s);
  if (s.port_policy_config) {
    // Only these three fields are handed on; whatever else the received record holds stays at its
    // default in c.
    ebpf::PortPolicyConfigAPI c;
    c.enabled = s.port_policy_config->enabled;
    c.default_ingress = s.port_policy_config->default_ingress;
    c.default_egress = s.port_policy_config->default_egress;
    if (Error e = d.UpdatePortPolicyConfig(c); !e.ok()) logLine("apply port-policy config: " + e.message());
  }
  if (s.port_policies) {
    // A policy is removed by port, protocol and direction together, so the same port under tcp and
    // udp takes two calls.
    for (const auto& p : d.ListPortPolicies(0).items) d.RemovePortPolicy(p.port, p.proto, p.direction);
    for (const auto& p : *s.port_policies) {
      if (Error e = d.AddPortPolicy(p); !e.ok()) {
        logLine("apply port-policy " + std::to_string(p.port) + "/" + p.proto + "/" + p.direction + ": " +
                e.message());
      }
    }
  }
  if (s.egress_blocklist) {
    replaceList(
        *s.egress_blocklist, now, "egress-blocklist", [&] { return d.ListEgressBlocklist(0); },
        [&](const std::string& ip) { d.RemoveFromEgressBlocklist(ip); },
        [&](const std::string& ip, int64_t ttl) { return d.AddToEgressBlocklist(ip, ttl); });
  }
  if (s.trace_config && t.tracer) {
    if (Error e = t.tracer->UpdateConfig(*s.trace_config); !e.ok()) logLine("apply trace config: " + e.message());
  }
  // Written once every step was tried, also when some of them logged a failure.
  logLine("desired state applied");
}

}  // namespace quarn::agent::telemetry
