// The manager's configuration and table operations: each holds the manager's
// lock for reading while it uses a map handle, so Start and Stop never
// release a map under it.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "internal/ebpf/dataplane/manager.h"
#include "internal/ebpf/dataplane/manager_internal.h"

namespace quarn::ebpf {
namespace {

// The configuration maps used here keep their record at this key; GetConfig, PutConfig and
// GetPortPolicyConfig share it.
constexpr uint32_t kZero = 0;

// Zero and negative limits both mean the caller's default: with def 100, -5 gives 100 and 7 gives
// 7. The result is therefore positive, which lets callers cast it to size_t.
int OrDefault(int limit, int def) { return limit <= 0 ? def : limit; }

// Reads key 0 of a configuration map into its API form.
template <class K, class API>
base::Result<API> GetConfig(const loader::Map* map, const char* missing, const char* lookup) {
  // A null handle means the loaded object has no such map; missing is then the whole error text.
  // lookup is instead a prefix put before the map's own error.
  if (!map) return base::Error(missing);
  K k{};
  if (auto e = map->Get(kZero, k); !e.ok()) return e.wrap(lookup);
  // K selects the ToAPI overload, so the record type must be named by the caller.
  return ToAPI(k);
}

// Counterpart of GetConfig: FromAPI picks the kernel record type from the type of a, and the whole
// record at key 0 is replaced. Callers hold mu_ so that the handle stays valid during the write.
template <class API>
base::Error PutConfig(const loader::Map* map, const char* missing, const API& a) {
  if (!map) return base::Error(missing);
  auto k = FromAPI(a);
  return map->Put(kZero, k);
}

// Walks a map calling f(key, value) until f returns false or the walk ends;
// gives the walk's error. Entries deleted during the walk are skipped.
// The kernel hands the entries over in batches (one system call for many
// entries, in the order of the per-key walk); where it refuses, the walk
// goes on key by key from the last entry handed over. want is how many
// entries f is expected to take (a hint for the batch size).
template <class K, class V, class F>
base::Error Walk(const loader::Map* map, size_t want, F&& f) {
  // Keys and values are filled as raw bytes from the kernel, which is defined only for trivially
  // copyable types.
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>);
  K key{}, next{};
  const void* prev = nullptr;
  // The batch call fills packed arrays with the map's own entry sizes. If those differed from K
  // and V, the array elements would not line up with the entries, so such a map goes straight to
  // the key by key walk.
  if (map->key_size() == sizeof(K) && map->value_size() == sizeof(V)) {
    constexpr uint32_t kMaxBatch = 4096;
    // The first batch follows the caller's limit so that a short listing does not copy a large
    // map: 7 gives 16, 100 stays 100 and 2,000,000,000 gives 4096.
    uint32_t room = static_cast<uint32_t>(std::clamp<size_t>(want, 16, kMaxBatch));
    std::vector<K> keys;
    std::vector<V> values;
    // Position of the batch walk, carried from one LookupBatch call to the next. It must outlive
    // the loop body, or each call would start over.
    std::vector<uint8_t> cursor;
    for (;;) {
      keys.resize(room);
      values.resize(room);
      // Passed in as the room available and read afterwards as the number of entries handed over,
      // so it has to be set again before each call.
      uint32_t n = room;
      auto r = map->LookupBatch(cursor, keys.data(), values.data(), n);
      // The same step is tried again with twice the room, since nothing was handed to f. Growth
      // stops at 1,048,576 entries, eight doublings from 4096; a batch still too small there falls
      // back to the key by key walk.
      if (r == loader::Map::Batch::kTooSmall && room < (1u << 20)) {
        room *= 2;
        continue;
      }
      if (r == loader::Map::Batch::kTooSmall || r == loader::Map::Batch::kRefused) break;
      for (uint32_t i = 0; i < n; i++) {
        if (!f(keys[i], values[i])) return {};
        // The key is copied out of the vector because a later resize may move the vector's
        // storage, while prev must stay valid for the fallback loop below.
        key = keys[i];
        prev = &key;
      }
      // The end is tested after the loop over the entries because the final batch can carry
      // entries too.
      if (r == loader::Map::Batch::kEnd) return {};
      // Reaching this point means f wants more than the first batch gave, so later batches use the
      // full size.
      room = kMaxBatch;
    }
  }
  // If no batch delivered an entry, prev is still null and this loop starts at the first key.
  // Otherwise it continues after the last key f has seen, so f does not get the earlier batches
  // again.
  for (;;) {
    bool found = false;
    if (auto e = map->NextKey(prev, &next, found); !e.ok()) return e;
    if (!found) return {};
    // The position moves on before the value is read, so an entry whose lookup fails is stepped
    // over and the walk does not ask for it again.
    key = next;
    prev = &key;
    V v{};
    auto e = map->Get(key, v);
    if (!e.ok()) continue;
    if (!f(key, v)) return {};
  }
}

}  // namespace

// ---- configuration records ----

base::Result<GlobalConfigAPI> Manager::GetGlobalConfig() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return GetConfig<GlobalConfig, GlobalConfigAPI>(maps_->configMap, "config map not loaded", "config lookup");
}
base::Error Manager::UpdateGlobalConfig(const GlobalConfigAPI& c) {
  std::shared_lock<std::shared_mutex> l(mu_);
  // The handle is tested inside the lambda, so a missing map is reported by PutConfig through
  // changeConfig.
  return changeConfig([&] { return PutConfig(maps_->configMap, "config map not loaded", c); });
}
base::Result<RateConfigAPI> Manager::GetRateConfig() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return GetConfig<RateConfig, RateConfigAPI>(maps_->rateConfigMap, "rate config map not loaded",
                                              "rate config lookup");
}
base::Error Manager::UpdateRateConfig(const RateConfigAPI& c) {
  std::shared_lock<std::shared_mutex> l(mu_);
  return changeConfig([&] { return PutConfig(maps_->rateConfigMap, "rate config map not loaded", c); });
}
base::Result<AnomalyConfigAPI> Manager::GetAnomalyConfig() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return GetConfig<AnomalyConfig, AnomalyConfigAPI>(maps_->anomalyConfigMap, "anomaly config map not loaded",
                                                    "anomaly config lookup");
}
base::Error Manager::UpdateAnomalyConfig(const AnomalyConfigAPI& c) {
  std::shared_lock<std::shared_mutex> l(mu_);
  return PutConfig(maps_->anomalyConfigMap, "anomaly config map not loaded", c);
}
base::Result<PortScanConfigAPI> Manager::GetPortScanConfig() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return GetConfig<PortScanConfig, PortScanConfigAPI>(maps_->portscanCfgMap, "portscan config map not loaded",
                                                      "portscan config lookup");
}
base::Error Manager::UpdatePortScanConfig(const PortScanConfigAPI& c) {
  std::shared_lock<std::shared_mutex> l(mu_);
  return changeConfig([&] { return PutConfig(maps_->portscanCfgMap, "portscan config map not loaded", c); });
}
base::Result<PortPolicyConfigAPI> Manager::GetPortPolicyConfig() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!maps_->portPolicyCfgMap) return base::Error("port policy config map not loaded");
  PortPolicyConfig k{};
  // A failed lookup is answered with a disabled policy that allows both ways, not with an error.
  // Only a missing map makes this getter fail, unlike those built on GetConfig.
  if (!maps_->portPolicyCfgMap->Get(kZero, k).ok()) return PortPolicyConfigAPI{false, "allow", "allow"};
  return ToAPI(k);
}
base::Error Manager::UpdatePortPolicyConfig(const PortPolicyConfigAPI& c) {
  std::shared_lock<std::shared_mutex> l(mu_);
  return changeConfig([&] { return PutConfig(maps_->portPolicyCfgMap, "port policy config map not loaded", c); });
}

// The global section is required and its error is returned as it is; the other three fall back to
// default values when their map or record is absent. Each getter takes mu_ itself, so this method
// must not hold it: locking a shared_mutex twice in one thread is undefined. The sections are thus
// read one after another, not as one snapshot.
base::Result<FullConfigAPI> Manager::GetFullConfig() const {
  auto g = GetGlobalConfig();
  if (!g.ok()) return g.error();
  FullConfigAPI f;
  f.global = *g;
  f.rate = GetRateConfig().value_or(RateConfigAPI{});
  f.anomaly = GetAnomalyConfig().value_or(AnomalyConfigAPI{});
  f.port_scan = GetPortScanConfig().value_or(PortScanConfigAPI{});
  return f;
}

// Sections are written in a fixed order and the first failure ends the update, with the section's
// name put before the error. Sections already written stay written: if the rate map is missing,
// the new global record is in force all the same. As in GetFullConfig, the lock is left to the
// methods called.
base::Error Manager::UpdateFullConfig(const FullConfigAPI& c) {
  if (auto e = UpdateGlobalConfig(c.global); !e.ok()) return e.wrap("global");
  if (auto e = UpdateRateConfig(c.rate); !e.ok()) return e.wrap("rate");
  if (auto e = UpdateAnomalyConfig(c.anomaly); !e.ok()) return e.wrap("anomaly");
  if (auto e = UpdatePortScanConfig(c.port_scan); !e.ok()) return e.wrap("port_scan");
  return {};
}

// ---- address lists ----

// Hints of the XDP program (quarn_list_hints). A write fails only when the
// object's array lacks the index, and then its program does not read it.
// The program reads the hints from its configuration copy, so a changed hint
// is followed by a new copy; under configMu_, so that a second writer of the
// same hint returns only once the copy holds it.
void Manager::setHint(int hint, bool on) {
  // A negative hint stands for a list without one, so callers can pass the result of EntriesHint
  // unchecked.
  if (hint < 0 || !maps_->listHintsMap) return;
  uint32_t idx = static_cast<uint32_t>(hint), v = on ? 1 : 0, current = 0;
  std::lock_guard<std::mutex> g(configMu_);
  // An unchanged hint needs no new configuration copy. This keeps repeated adds to a list cheap,
  // since each of them raises the entries hint again.
  if (maps_->listHintsMap->Get(idx, current).ok() && current == v) return;
  const bool copying = beginConfigChange();
  (void)maps_->listHintsMap->Put(idx, v);
  // The end call is paired with a begin that returned true, and it follows the write so that the
  // new copy includes the hint.
  if (copying) endConfigChange();
}

namespace {

// The hint that says whether a list may hold entries, or -1.
int EntriesHint(int wildcardHint) {
  // The wildcard hint serves as the identity of a list. The egress blocklist passes -1, which
  // lands in the default case and gives -1 again.
  switch (wildcardHint) {
    case QUARN_HINT_BLOCKLIST: return QUARN_HINT_BLOCKLIST_ENTRIES;
    case QUARN_HINT_ALLOWLIST: return QUARN_HINT_ALLOWLIST_ENTRIES;
    default: return -1;
  }
}

// Asks for the first key by passing a null previous key. A failed call counts as not empty, so
// removeFromList leaves the hint up when it cannot tell.
bool MapEmpty(const loader::Map* map) {
  std::vector<uint8_t> first(map->key_size());
  bool found = true;
  return map->NextKey(nullptr, first.data(), found).ok() && !found;
}

}  // namespace

// Adds or replaces one entry. Callers hold mu_ for reading; listMu_ is taken next and setHint
// takes configMu_ inside it, so other code must keep that order to avoid a deadlock.
base::Error Manager::addToList(const loader::Map* map, const char* missing, uint32_t rule_type, int hint,
                               std::string_view ip, int64_t ttl_ns) {
  if (!map) return base::Error(missing);
  auto key = ParseListKey(ip);
  if (!key) return base::Error("invalid IP: " + std::string(ip));
  // Covers the entry and its hints together. Without it, a removal that finds the map empty could
  // lower the entries hint just after an add had raised it.
  std::lock_guard<std::mutex> g(listMu_);
  uint64_t now = ktimeNow();
  IPListVal v{};
  v.AddedNs = now;
  v.RuleType = rule_type;
  // Zero in ExpiresNs means no expiry, which is what a ttl of zero or less gives. Expiry is on the
  // same clock as AddedNs: a ttl of 60,000,000,000 ends 60 seconds after now.
  if (ttl_ns > 0) v.ExpiresNs = now + static_cast<uint64_t>(ttl_ns);
  IPListVal old{};
  // Put replaces the whole value, so the count of an existing entry is carried over by hand. The
  // added time and the expiry are not kept: adding again without a ttl makes a timed entry
  // permanent.
  if (map->Get(*key, old).ok()) v.HitCount = old.HitCount;
  // Hints go up before the entry exists and down after it is gone, so the
  // program never skips an entry that is there.
  setHint(EntriesHint(hint), true);
  if (IsWildcard(*key)) setHint(hint, true);
  return map->Put(*key, v);
}

// Deletes one entry and then lowers the hints that no longer hold. Deleting an absent key returns
// the map's error and leaves the hints as they were.
base::Error Manager::removeFromList(const loader::Map* map, const char* missing, int hint, std::string_view ip) {
  if (!map) return base::Error(missing);
  auto key = ParseListKey(ip);
  if (!key) return base::Error("invalid IP: " + std::string(ip));
  std::lock_guard<std::mutex> g(listMu_);
  base::Error e = map->Delete(&*key);
  // One wildcard key exists per list, so its removal alone settles this hint.
  if (e.ok() && IsWildcard(*key)) setHint(hint, false);
  // The entries hint may fall only when the last entry is gone. The test for -1 comes first and
  // spares lists without such a hint the extra map call.
  if (e.ok() && EntriesHint(hint) >= 0 && MapEmpty(map)) setHint(EntriesHint(hint), false);
  return e;
}

// Shared by the three address lists; the caller holds mu_. Entries are returned in the map's
// order, and expired ones are included because ExpiresNs is not compared with the clock. If the
// walk fails midway, the items gathered so far are returned beside the error.
Listing<BlocklistEntry> Manager::iterateIPList(const loader::Map* map, const char* missing, int limit) const {
  Listing<BlocklistEntry> out;
  if (!map) {
    out.error = base::Error(missing);
    return out;
  }
  size_t max = static_cast<size_t>(OrDefault(limit, 1000));
  out.error = Walk<IPKey, IPListVal>(map, max, [&](const IPKey& k, const IPListVal& v) {
    if (out.items.size() >= max) return false;
    BlocklistEntry e;
    e.ip = ListKeyText(k);
    // The stored times are kernel clock readings in nanoseconds, so they are converted before they
    // leave the manager.
    e.added_at = wallTime(v.AddedNs);
    if (v.ExpiresNs != 0) e.expires_at = wallTime(v.ExpiresNs);
    e.hit_count = v.HitCount;
    out.items.push_back(std::move(e));
    // Returning false on the entry that fills the list ends the walk at once, without fetching
    // another.
    return out.items.size() < max;
  });
  return out;
}

base::Error Manager::AddToBlocklist(std::string_view ip, int64_t ttl_ns) {
  std::shared_lock<std::shared_mutex> l(mu_);
  return addToList(maps_->blocklistMap, "blocklist map not loaded", QUARN_RULE_BLOCK, QUARN_HINT_BLOCKLIST, ip,
                   ttl_ns);
}
base::Error Manager::RemoveFromBlocklist(std::string_view ip) {
  std::shared_lock<std::shared_mutex> l(mu_);
  return removeFromList(maps_->blocklistMap, "blocklist map not loaded", QUARN_HINT_BLOCKLIST, ip);
}
Listing<BlocklistEntry> Manager::ListBlocklist(int limit) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return iterateIPList(maps_->blocklistMap, "blocklist map not loaded", limit);
}
base::Error Manager::AddToAllowlist(std::string_view ip, int64_t ttl_ns) {
  std::shared_lock<std::shared_mutex> l(mu_);
  return addToList(maps_->allowlistMap, "allowlist map not loaded", QUARN_RULE_ALLOW, QUARN_HINT_ALLOWLIST, ip,
                   ttl_ns);
}
base::Error Manager::RemoveFromAllowlist(std::string_view ip) {
  std::shared_lock<std::shared_mutex> l(mu_);
  return removeFromList(maps_->allowlistMap, "allowlist map not loaded", QUARN_HINT_ALLOWLIST, ip);
}
Listing<AllowlistEntry> Manager::ListAllowlist(int limit) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto out = iterateIPList(maps_->allowlistMap, "allowlist map not loaded", limit);
  if (!out.error.ok()) out.items.clear();  // the allow list answers a failed walk with the error alone
  return out;
}
base::Error Manager::AddToEgressBlocklist(std::string_view ip, int64_t ttl_ns) {
  std::shared_lock<std::shared_mutex> l(mu_);
  // The -1 says that this list has no hints, so neither adding nor removing here changes the
  // program's configuration copy.
  return addToList(maps_->egressBlocklistMap, "egress blocklist map not loaded", QUARN_RULE_BLOCK, -1, ip, ttl_ns);
}
base::Error Manager::RemoveFromEgressBlocklist(std::string_view ip) {
  std::shared_lock<std::shared_mutex> l(mu_);
  return removeFromList(maps_->egressBlocklistMap, "egress blocklist map not loaded", -1, ip);
}
Listing<EgressBlocklistEntry> Manager::ListEgressBlocklist(int limit) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return iterateIPList(maps_->egressBlocklistMap, "egress blocklist map not loaded", limit);
}

// ---- countries ----

base::Error Manager::BlockCountry(std::string_view code) {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!maps_->geoBlockedMap) return base::Error("geo_blocked map not loaded");
  if (code.size() != 2) return base::Error("invalid country code: " + std::string(code) + " (must be 2 chars)");
  // The two characters are used as given, without folding case, so "US" and "us" become separate
  // entries.
  uint16_t key = CountryCodeNumber(code);
  GeoCountryVal v{};
  v.Blocked = 1;
  return maps_->geoBlockedMap->Put(key, v);
}

base::Error Manager::UnblockCountry(std::string_view code) {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!maps_->geoBlockedMap) return base::Error("geo_blocked map not loaded");
  if (code.size() != 2) return base::Error("invalid country code: " + std::string(code));
  uint16_t key = CountryCodeNumber(code);
  // Unblocking removes the entry; a country that is not in the map gives the map's delete error.
  return maps_->geoBlockedMap->Delete(&key);
}

Listing<std::string> Manager::ListBlockedCountries() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  Listing<std::string> out;
  if (!maps_->geoBlockedMap) {
    out.error = base::Error("geo_blocked map not loaded");
    return out;
  }
  // The 512 only sizes the first batch. The callback returns true for each entry, so the listing
  // has no limit.
  out.error = Walk<uint16_t, GeoCountryVal>(maps_->geoBlockedMap, 512, [&](uint16_t k, const GeoCountryVal& v) {
    if (v.Blocked == 1) out.items.push_back(CountryCodeText(k));
    return true;
  });
  return out;
}

// ---- port policies ----

base::Error Manager::AddPortPolicy(const PortPolicyAPI& p) {
  std::shared_lock<std::shared_mutex> l(mu_);
  const loader::Map* map = maps_->portPolicyMap;
  if (!map) return base::Error("port policy map not loaded");
  PortPolicyKey k{};
  k.Port = p.port;
  // Port, protocol and direction together form the key, so one port can hold several policies. The
  // text is turned into codes here and in RemovePortPolicy by the same functions, which is what
  // makes a removal find the entry.
  k.Proto = PortPolicyProtoCode(p.proto);
  k.Direction = PortPolicyDirectionCode(p.direction);
  PortPolicyVal v{};
  v.Action = PortPolicyActionCode(p.action);
  v.AddedNs = ktimeNow();
  // Milliseconds become nanoseconds: a ttl_ms of 5000 adds 5,000,000,000 to AddedNs. Without a ttl
  // the field stays 0, meaning no expiry.
  if (p.ttl_ms > 0) v.ExpiresNs = v.AddedNs + static_cast<uint64_t>(p.ttl_ms) * 1000000;
  PortPolicyVal old{};
  // Replacing a policy keeps its count from the map; the hit count in the input is not used.
  if (map->Get(k, old).ok()) v.HitCount = old.HitCount;
  return map->Put(k, v);
}

base::Error Manager::RemovePortPolicy(uint16_t port, std::string_view proto, std::string_view direction) {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!maps_->portPolicyMap) return base::Error("port policy map not loaded");
  PortPolicyKey k{};
  k.Port = port;
  k.Proto = PortPolicyProtoCode(proto);
  k.Direction = PortPolicyDirectionCode(direction);
  return maps_->portPolicyMap->Delete(&k);
}

Listing<PortPolicyAPI> Manager::ListPortPolicies(int limit) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  Listing<PortPolicyAPI> out;
  if (!maps_->portPolicyMap) {
    out.error = base::Error("port policy map not loaded");
    return out;
  }
  size_t max = static_cast<size_t>(OrDefault(limit, 500));
  out.error = Walk<PortPolicyKey, PortPolicyVal>(maps_->portPolicyMap, max, [&](const PortPolicyKey& k,
                                                                           const PortPolicyVal& v) {
    if (out.items.size() >= max) return false;
    PortPolicyAPI p;
    p.port = k.Port;
    p.proto = PortPolicyProtoText(k.Proto);
    p.direction = PortPolicyDirectionText(k.Direction);
    p.action = PortPolicyActionText(v.Action);
    p.hit_count = v.HitCount;
    // A zero time leaves the text empty, so a policy without expiry has an empty expires_at.
    // ttl_ms is not filled in either.
    if (v.AddedNs != 0) p.added_at = base::FormatRFC3339Local(wallTime(v.AddedNs));
    if (v.ExpiresNs != 0) p.expires_at = base::FormatRFC3339Local(wallTime(v.ExpiresNs));
    out.items.push_back(std::move(p));
    return out.items.size() < max;
  });
  return out;
}

// ---- listings ----

Listing<Connection> Manager::ListConnections(int limit) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  Listing<Connection> out;
  if (!maps_->conntrackMap) {
    out.error = base::Error("conntrack map not loaded");
    return out;
  }
  size_t max = static_cast<size_t>(OrDefault(limit, 100));
  out.error = Walk<ConnKey, ConnVal>(maps_->conntrackMap, max, [&](const ConnKey& k, const ConnVal& v) {
    if (out.items.size() >= max) return false;
    Connection c;
    c.src_ip = AddressText(k.Src);
    c.dst_ip = AddressText(k.Dst);
    // The ports are stored in network byte order, so the two bytes are swapped: on a little-endian
    // machine port 443 (0x01BB) reads as 0xBB01, and the swap gives 0x01BB again. The cast drops
    // the bits that the left shift pushes above 16.
    c.src_port = static_cast<uint16_t>((k.Sport >> 8) | (k.Sport << 8));
    c.dst_port = static_cast<uint16_t>((k.Dport >> 8) | (k.Dport << 8));
    c.proto = protoString(k.Proto);
    c.state = tcpStateString(v.TCPState);
    c.first_seen = wallTime(v.FirstSeenNs);
    c.last_seen = wallTime(v.LastSeenNs);
    c.packets = v.Packets;
    c.bytes = v.Bytes;
    out.items.push_back(std::move(c));
    return out.items.size() < max;
  });
  return out;
}

Listing<BandwidthEntry> Manager::ListBandwidth(int limit) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  Listing<BandwidthEntry> out;
  if (!maps_->bandwidthMap) {
    out.error = base::Error("bandwidth map not loaded");
    return out;
  }
  size_t max = static_cast<size_t>(OrDefault(limit, 100));
  out.error = Walk<IPKey, BwState>(maps_->bandwidthMap, max, [&](const IPKey& k, const BwState& v) {
    if (out.items.size() >= max) return false;
    BandwidthEntry b;
    b.ip = AddressText(k);
    b.ingress_bytes = v.IngressBytes;
    b.egress_bytes = v.EgressBytes;
    b.ingress_packets = v.IngressPackets;
    b.egress_packets = v.EgressPackets;
    out.items.push_back(std::move(b));
    return out.items.size() < max;
  });
  return out;
}

// Copies the newest events first and removes nothing, so repeated calls can return the same
// events. It touches no map and so takes recentEventsMu_ instead of mu_.
std::vector<Event> Manager::DrainRecentEvents(int limit) const {
  std::lock_guard<std::mutex> l(recentEventsMu_);
  size_t n = std::min(recentEvents_.size(), static_cast<size_t>(OrDefault(limit, 100)));
  std::vector<Event> out;
  out.reserve(n);
  // The newest event is at the back: with 5 stored and a limit of 3, indexes 4, 3 and 2 are
  // copied.
  for (size_t i = 0; i < n; i++) out.push_back(recentEvents_[recentEvents_.size() - 1 - i]);
  return out;
}

// ---- GeoIP ----

base::Error Manager::LoadGeoIPEntry(std::span<const uint8_t> addr, std::string_view country) {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!maps_->geoipMap) return base::Error("geoip map not loaded");
  if (country.size() != 2) return base::Error("invalid country code: " + std::string(country));
  IPKey k = IPKeyFromIP(addr);
  GeoVal v{};
  v.CountryCode = CountryCodeNumber(country);
  v.Action = 1;
  setHint(QUARN_HINT_GEOIP_ENTRIES, true);  // never cleared: geo entries are not removed
  return maps_->geoipMap->Put(k, v);
}

// Adds one network to the trie of its address family. An absent trie counts as success with
// nothing written.
base::Error Manager::LoadGeoCIDR(std::span<const uint8_t> addr, std::span<const uint8_t> mask) {
  std::shared_lock<std::shared_mutex> l(mu_);
  // Prefix length: the leading one bits of a mask that is ones then zeros.
  uint32_t ones = 0;
  bool zero_seen = false, contiguous = true;
  for (uint8_t b : mask) {
    for (int i = 7; i >= 0; i--) {
      bool bit = (b >> i) & 1;
      if (bit && zero_seen) contiguous = false;
      if (bit) {
        ones++;
      } else {
        zero_seen = true;
      }
    }
  }
  IPKey k = IPKeyFromIP(addr);
  // The tries are used as sets: being present is what counts, and each entry gets this same value.
  const uint8_t one = 1;
  if (k.Family == QUARN_FAMILY_V4) {
    if (!maps_->geoCIDR4Map) return {};
    // The first 96 bits of a mapped address are the fixed part before the IPv4 address. A mask
    // with 120 leading ones thus becomes a /24, and one with fewer than 96 becomes a /0.
    if (mask.size() == 16 && contiguous) ones = ones >= 96 ? ones - 96 : 0;  // a 16-byte mask of a mapped address
    geoCIDRv4Key key{};
    key.Prefixlen = contiguous ? std::min<uint32_t>(ones, 32) : 0;
    std::memcpy(key.Addr, k.Addr, 4);
    return maps_->geoCIDR4Map->Put(key, one);
  }
  if (!maps_->geoCIDR6Map) return {};
  geoCIDRv6Key key{};
  key.Prefixlen = contiguous ? std::min<uint32_t>(ones, 128) : 0;
  std::memcpy(key.Addr, k.Addr, 16);
  return maps_->geoCIDR6Map->Put(key, one);
}

void Manager::ClearGeoCIDRs() {
  std::shared_lock<std::shared_mutex> l(mu_);
  clearMap(maps_->geoCIDR4Map);
  clearMap(maps_->geoCIDR6Map);
}

// Empties a map in two passes: first the keys are collected, then they are deleted. Deleting
// during the walk would remove the key that NextKey continues from and could send the walk back to
// the start. A null map is skipped, failed deletes are ignored, and entries added after the first
// pass may remain.
void Manager::clearMap(const loader::Map* map) {
  if (!map) return;
  std::vector<std::vector<uint8_t>> keys;
  std::vector<uint8_t> key(map->key_size()), next(map->key_size());
  const void* prev = nullptr;
  for (;;) {
    bool found = false;
    if (!map->NextKey(prev, next.data(), found).ok() || !found) break;
    keys.push_back(next);
    // next is overwritten by the following call, so the previous key needs a buffer of its own.
    key = next;
    prev = key.data();
  }
  for (const auto& k : keys) (void)map->Delete(k.data());
}

}  // namespace quarn::ebpf
