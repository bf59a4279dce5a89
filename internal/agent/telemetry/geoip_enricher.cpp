/*
 * Turns the source addresses of tracked connections into address-to-country entries in the
 * dataplane. A pass goes from Run to enrichOnce, which lists the connections and hands each source
 * to EnrichIP; that claims the address, looks up its country and writes the result through
 * GeoTarget. BulkLoadForCountries is a separate path that loads whole networks and leaves the
 * address cache alone. The map seen_ and the list order_ change together under mu_, so the front
 * of the list names the next address to drop.
 */
#include "internal/agent/telemetry/geoip_enricher.h"

#include "internal/base/log.h"
#include "internal/geo/lookup.h"

namespace quarn::agent::telemetry {

namespace {

class managerTarget final : public GeoTarget {
 public:
  explicit managerTarget(std::shared_ptr<ebpf::Manager> m) : m_(std::move(m)) {}
  bool IsRunning() const override { return m_->IsRunning(); }
  ebpf::Listing<ebpf::Connection> ListConnections(int limit) const override { return m_->ListConnections(limit); }
  base::Error LoadGeoIPEntry(std::span<const uint8_t> addr, std::string_view country) override {
    return m_->LoadGeoIPEntry(addr, country);
  }
  base::Error LoadGeoCIDR(std::span<const uint8_t> addr, std::span<const uint8_t> mask) override {
    return m_->LoadGeoCIDR(addr, mask);
  }
  void ClearGeoCIDRs() override { m_->ClearGeoCIDRs(); }

 private:
  std::shared_ptr<ebpf::Manager> m_;
};

bool In4(const geo::IP& a4, uint8_t b0, uint8_t b1, int prefix) {
  uint32_t v = (uint32_t{a4.bytes[0]} << 24) | (uint32_t{a4.bytes[1]} << 16) | (uint32_t{a4.bytes[2]} << 8) |
               a4.bytes[3];
  uint32_t net = (uint32_t{b0} << 24) | (uint32_t{b1} << 16);
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (v & mask) == (net & mask);
}

std::string CodesText(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ' ';
    out += codes[i];
  }
  return out + "]";
}

}  // namespace

std::shared_ptr<GeoTarget> ManagerGeoTarget(std::shared_ptr<ebpf::Manager> mgr) {
  if (!mgr) return nullptr;
  return std::make_shared<managerTarget>(std::move(mgr));
}

bool isPrivateOrBogon(const std::optional<geo::IP>& addr) {
  if (!addr || addr->empty()) return true;
  if (addr->Is4()) {
    geo::IP a = addr->To4();
    const uint8_t* b = a.bytes.data();
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
    return In4(a, 127, 0, 8) || In4(a, 169, 254, 16) || In4(a, 224, 0, 4) || In4(a, 10, 0, 8) ||
           In4(a, 172, 16, 12) || In4(a, 192, 168, 16) || In4(a, 100, 64, 10);
  }
  const auto& b = addr->bytes;
  bool zeroHead = true;
  for (int i = 0; i < 15; ++i) zeroHead = zeroHead && b[i] == 0;
  if (zeroHead && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // The mask 0xc0 keeps the two bits that complete the /10: febf:: gives 0x80 and matches, fec0::
  // gives 0xc0 and does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // fe80::/10
  if (b[0] == 0xff) return true;                             // ff00::/8
  return false;
}

GeoIPEnricher::GeoIPEnricher(std::shared_ptr<GeoTarget> target, std::shared_ptr<domain::GeoLookup> lookup,
                             std::chrono::milliseconds interval, size_t seenLimit)
    : target_(std::move(target)), lookup_(std::move(lookup)), interval_(interval), seenLimit_(seenLimit) {
  seen_.reserve(1024);
}

void GeoIPEnricher::Run(const base::Context& ctx) {
  if (!target_ || !lookup_) return;
  enrichOnce();
  while (ctx.WaitFor(interval_)) enrichOnce();
}

int GeoIPEnricher::enrichOnce() {
  if (!target_ || !target_->IsRunning()) return 0;
  auto conns = target_->ListConnections(kEnrichConnectionLimit);
  if (!conns.error.ok()) return 0;
  int fresh = 0;
  for (const ebpf::Connection& c : conns.items) {
    // Taken before EnrichIP, which claims the address. An address listed twice is held the second
    // time, so it is counted once; one left with an empty code is not counted.
    const bool held = cacheHit(c.src_ip);
    EnrichIP(c.src_ip);
    if (!held && !cacheCountry(c.src_ip).empty()) ++fresh;
  }
  if (fresh > 0) {
    base::Log("geoip enricher: pushed " + std::to_string(fresh) + " new IP\u2192country entries to eBPF map");
  }
  return fresh;
}

void GeoIPEnricher::forgetLocked(const std::string& addr) {
  auto it = seen_.find(addr);
  if (it == seen_.end()) return;
  // EnrichIP passes order_.front() as addr, so this erase can destroy the very string addr refers
  // to. From here on only the iterator may be used, not addr.
  order_.erase(it->second.order);
  seen_.erase(it);
}

void GeoIPEnricher::EnrichIP(const std::string& addr) {
  if (addr.empty() || !lookup_ || !target_) return;
  {
    std::lock_guard lock(mu_);
    // A hit does not move the address back in order_: age counts from the claim, not from the last
    // use.
    if (seen_.count(addr) != 0) return;
    while (seen_.size() >= seenLimit_ && !order_.empty()) forgetLocked(order_.front());
    order_.push_back(addr);
    seen_.emplace(addr, entry{std::string(), std::prev(order_.end())});
  }
  auto ip = geo::ParseIP(addr);
  if (!ip || isPrivateOrBogon(ip)) return;
  auto code = lookup_->Country(addr);
  // A failed lookup or a code that is not two bytes long keeps the claim with an empty code, so it
  // is not asked for again while the claim lasts.
  if (!code.ok() || code.value().size() != 2) return;
  geo::IP key = ip->Is4() ? ip->To4() : *ip;
  base::Error err = target_->LoadGeoIPEntry(std::span<const uint8_t>(key.bytes.data(), key.len), code.value());
  std::lock_guard lock(mu_);
  // Searched afresh, since the map may have changed while the lock was released.
  auto it = seen_.find(addr);
  if (!err.ok()) {
    forgetLocked(addr);  // tried again by a later pass
    return;
  }
  // The claim may have been forgotten meanwhile by the bound; the kernel
  // entry stands either way.
  if (it != seen_.end()) it->second.code = code.value();
}

void GeoIPEnricher::BulkLoadForCountries(const std::vector<std::string>& codes) {
  if (!target_) return;
  auto* mm = dynamic_cast<geo::MaxMindLookup*>(lookup_.get());
  if (mm == nullptr) return;
  // Clearing comes after the check of the lookup's type, so another kind of lookup leaves the
  // loaded prefixes in place, and before the check for an empty list, so an empty list removes
  // them all.
  target_->ClearGeoCIDRs();
  if (codes.empty()) return;
  int loaded = 0;
  base::Error err = mm->ForEachCountryCIDR(codes, [&](const geo::IPNet& net) {
    // A network that fails to load is left out of the count and the walk goes on.
    if (target_->LoadGeoCIDR(std::span<const uint8_t>(net.ip.bytes.data(), net.ip.len),
                             std::span<const uint8_t>(net.mask.bytes.data(), net.mask.len))
            .ok()) {
      ++loaded;
    }
  });
  if (!err.ok()) {
    base::Log("geoip enricher: CIDR bulk-load error: " + err.message());
    return;
  }
  base::Log("geoip enricher: pre-loaded " + std::to_string(loaded) + " CIDRs for geo-blocked countries " +
            CodesText(codes));
}

bool GeoIPEnricher::cacheHit(const std::string& addr) const {
  std::lock_guard lock(mu_);
  return seen_.count(addr) != 0;
}

std::string GeoIPEnricher::cacheCountry(const std::string& addr) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(addr);
  return it == seen_.end() ? std::string() : it->second.code;
}

size_t GeoIPEnricher::cacheSize() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace quarn::agent::telemetry
