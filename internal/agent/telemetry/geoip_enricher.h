// Fills the dataplane's country tables from the GeoIP database.
//
// Every interval (10 s) the enricher looks at the source addresses of the
// tracked connections and loads the country of each public address it has
// not seen before into the kernel's address table. On request it replaces
// the kernel's prefix tables with every network of a list of countries.
//
// `seen` remembers addresses already looked at (with an empty code when
// nothing was loaded: being looked up, unparsable, private or without a
// country) so that each is looked up once. It holds at most kSeenLimit
// addresses; beyond that the oldest are forgotten and, should they come
// back, are looked up and loaded again (loading an entry twice is harmless).
//
// Threads: EnrichIP and BulkLoadForCountries may be called from any thread.
// mu_ guards only `seen`; lookups and kernel writes run without it, and an
// address is claimed (empty code) before its lookup so two callers never
// load it twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/domain/types.h"
#include "internal/ebpf/dataplane/manager.h"
#include "internal/geo/ip.h"

namespace quarn::agent::telemetry {

// What the enricher uses of the dataplane manager.
class GeoTarget {
 public:
  virtual ~GeoTarget() = default;
  virtual bool IsRunning() const = 0;
  virtual ebpf::Listing<ebpf::Connection> ListConnections(int limit) const = 0;
  virtual base::Error LoadGeoIPEntry(std::span<const uint8_t> addr, std::string_view country) = 0;
  virtual base::Error LoadGeoCIDR(std::span<const uint8_t> addr, std::span<const uint8_t> mask) = 0;
  virtual void ClearGeoCIDRs() = 0;
};

// The manager behind GeoTarget; shares its ownership. Null for null.
std::shared_ptr<GeoTarget> ManagerGeoTarget(std::shared_ptr<ebpf::Manager> mgr);

inline constexpr size_t kSeenLimit = 65'536;
inline constexpr int kEnrichConnectionLimit = 2'000;

// True for addresses that have no country: none, unspecified, loopback,
// link-local, multicast, 10/8, 172.16/12, 192.168/16 and 100.64/10 (IPv4
// ranges also in their ::ffff: form). Unique local IPv6 (fc00::/7) is not.
bool isPrivateOrBogon(const std::optional<geo::IP>& addr);

class GeoIPEnricher {
 public:
  GeoIPEnricher(std::shared_ptr<GeoTarget> target, std::shared_ptr<domain::GeoLookup> lookup,
                std::chrono::milliseconds interval = std::chrono::seconds(10), size_t seenLimit = kSeenLimit);

  // Returns at once without a target or a lookup; otherwise one pass now,
  // then one per interval until ctx ends.
  void Run(const base::Context& ctx);
  void EnrichIP(const std::string& addr);
  void BulkLoadForCountries(const std::vector<std::string>& codes);
  // One pass; returns the number of new addresses loaded.
  int enrichOnce();

  bool cacheHit(const std::string& addr) const;
  std::string cacheCountry(const std::string& addr) const;
  size_t cacheSize() const;

 private:
  struct entry {
    std::string code;
    std::list<std::string>::iterator order;
  };
  void forgetLocked(const std::string& addr);

  std::shared_ptr<GeoTarget> target_;
  std::shared_ptr<domain::GeoLookup> lookup_;
  std::chrono::milliseconds interval_;
  size_t seenLimit_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> seen_;
  std::list<std::string> order_;  // oldest first
};

}  // namespace quarn::agent::telemetry
