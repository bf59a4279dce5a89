// Host bundles: the enforcement policies of the runtime tracer and the
// desired state of the dataplane, as the control plane sends them on the
// host-telemetry stream. Each list that a bundle names is brought to the
// wanted state by removing what the dataplane lists and adding what is
// wanted; ranges and networks are expanded into single addresses (at most
// 65,536 per expression), since the kernel lists hold single addresses.
//
// A failed step never stops the following ones. Failed additions and
// configuration updates are logged one line each ("[ebpf-grpc] ..."); failed
// removals and country changes are silent. Decoding failures are silent.
//
// Threads: the functions take no lock of their own; the manager and the
// policy engine lock each operation. Callers apply one bundle at a time (the
// stream's receiving task). Bulk loads of country networks run on tasks that
// the caller's spawn function starts; the bundle does not wait for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/telemetry/geoip_enricher.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/ebpf/dataplane/manager.h"
#include "internal/ebpf/trace/trace_manager.h"

namespace quarn::agent::telemetry {

// What the desired state uses of the dataplane manager.
class DataplaneTables {
 public:
  virtual ~DataplaneTables() = default;
  virtual base::Error UpdateFullConfig(const ebpf::FullConfigAPI& c) = 0;
  virtual ebpf::Listing<ebpf::BlocklistEntry> ListBlocklist(int limit) const = 0;
  virtual base::Error RemoveFromBlocklist(std::string_view ip) = 0;
  virtual base::Error AddToBlocklist(std::string_view ip, int64_t ttl_ns) = 0;
  virtual ebpf::Listing<ebpf::AllowlistEntry> ListAllowlist(int limit) const = 0;
  virtual base::Error RemoveFromAllowlist(std::string_view ip) = 0;
  virtual base::Error AddToAllowlist(std::string_view ip, int64_t ttl_ns) = 0;
  virtual ebpf::Listing<std::string> ListBlockedCountries() const = 0;
  virtual base::Error BlockCountry(std::string_view code) = 0;
  virtual base::Error UnblockCountry(std::string_view code) = 0;
  virtual base::Error UpdatePortPolicyConfig(const ebpf::PortPolicyConfigAPI& c) = 0;
  virtual ebpf::Listing<ebpf::PortPolicyAPI> ListPortPolicies(int limit) const = 0;
  virtual base::Error RemovePortPolicy(uint16_t port, std::string_view proto, std::string_view direction) = 0;
  virtual base::Error AddPortPolicy(const ebpf::PortPolicyAPI& p) = 0;
  virtual ebpf::Listing<ebpf::EgressBlocklistEntry> ListEgressBlocklist(int limit) const = 0;
  virtual base::Error RemoveFromEgressBlocklist(std::string_view ip) = 0;
  virtual base::Error AddToEgressBlocklist(std::string_view ip, int64_t ttl_ns) = 0;
};

// The manager behind DataplaneTables; shares its ownership. Null for null.
std::shared_ptr<DataplaneTables> ManagerTables(std::shared_ptr<ebpf::Manager> mgr);

// One entry of a desired address list: of the list records only these two
// keys are read.
struct DesiredListEntry {
  std::string ip;
  std::optional<std::chrono::system_clock::time_point> expires_at;
};

// The dataplane's desired state. An absent (or null) key leaves its part
// unchanged; a present list, also an empty one, replaces it.
struct ebpfDesiredState {
  std::optional<ebpf::FullConfigAPI> config;
  std::optional<std::vector<DesiredListEntry>> blocklist, allowlist;
  std::optional<std::vector<ebpf::CountryEntry>> geo_blocked;
  std::optional<std::vector<ebpf::PortPolicyAPI>> port_policies;
  std::optional<ebpf::PortPolicyConfigAPI> port_policy_config;
  std::optional<std::vector<DesiredListEntry>> egress_blocklist;
  std::optional<ebpf::trace::TraceConfigAPI> trace_config;
};

// Keys match without regard to case; a value of the wrong type, an
// expires_at that is no RFC 3339 text, fails the whole state.
base::Error FromJSON(const base::Json& j, ebpfDesiredState& out);

// What a bundle is applied to; each part may be absent.
struct HostTargets {
  std::shared_ptr<DataplaneTables> dataplane{};
  std::shared_ptr<ebpf::trace::TraceManager> tracer{};
  std::shared_ptr<GeoIPEnricher> geo{};
  // Runs a bulk load on a task of its own; empty: at once on the caller's
  // thread (tests).
  std::function<void(std::function<void()>)> spawn{};
  // The clock of the expiry checks; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now{};
};

// Applies the keys trace_policies and ebpf_state of a bundle, each decoded
// on its own (a failure of one is silent and does not stop the other). The
// error is that of the bundle itself: not JSON, or not a JSON object, in
// which case nothing was applied.
base::Error applyEBPFBundle(const HostTargets& t, std::string_view bundleJSON);

// Replaces every policy of the tracer's engine by the list, each added with
// id 0 so that it gets a local id. An empty list, or no tracer, keeps the
// current policies.
void applyTracePoliciesFromBundle(const HostTargets& t, std::vector<ebpf::trace::EnforcementPolicy> policies);

// The desired state in its fixed order of steps; nothing at all without a
// dataplane.
void applyEBPFState(const HostTargets& t, const ebpfDesiredState& s);

// The single addresses of an address expression: "0.0.0.0/0" and "::/0"
// as they are; an IPv4 range "first - last" (IPv4-mapped forms included;
// anything else gives none) from first to last; a network from its network
// address up; at most kMaxExpand addresses; any other text trimmed, alone.
std::vector<std::string> expandIPStr(std::string_view text);

inline constexpr size_t kMaxExpand = 65'536;

}  // namespace quarn::agent::telemetry
