/*
 * Decodes IP and country rules, prepares them for lookup and answers whether an address or country
 * code is listed. Decoding fills the four raw lists; PrepareGeoConfig then derives networks and
 * sets from them. The predicates look at whether the prepared optional is engaged, not at whether
 * it holds entries. A change to a raw list therefore has no effect on a prepared record until it
 * is prepared again.
 */
#include "internal/engine/rulemap/geo_rules.h"

#include "internal/base/text.h"
#include "internal/engine/rulemap/decode_util.h"

namespace quarn::engine {
namespace {

bool anyContains(const std::vector<geo::IPNet>& nets, const geo::IP& addr) {
  for (const auto& n : nets)
    if (n.Contains(addr)) return true;
  return false;
}

// Normalizes the entries but not the code, so a lower-case code finds nothing here, just as in the
// prepared set.
bool listHoldsCode(const std::vector<std::string>& entries, std::string_view code) {
  for (const auto& e : entries)
    if (base::ToUpper(base::TrimSpace(e)) == code) return true;
  return false;
}

}  // namespace

base::Error DecodeJSON(const base::Json& v, GeoConfig& out) {
  if (!v.is_object()) return notAnObject(v, "GeoConfig");
  GeoConfig fresh;
  FieldReader r(v);
  r("block_countries", fresh.BlockCountries)("allow_countries", fresh.AllowCountries)("block_ips", fresh.BlockIPs)(
      "allow_ips", fresh.AllowIPs);
  if (!r.error().ok()) return r.error();
  // Replaces the whole record, so the prepared fields of an earlier value are cleared as well and
  // must be computed anew.
  out = std::move(fresh);
  return {};
}

std::vector<geo::IPNet> parseIPNets(const std::vector<std::string>& entries) {
  std::vector<geo::IPNet> nets;
  nets.reserve(entries.size());
  for (const auto& raw : entries) {
    std::string_view e = base::TrimSpace(raw);
    if (e.empty()) continue;
    if (e.find('/') == std::string_view::npos) {
      auto addr = geo::ParseIP(e);
      if (!addr) continue;
      if (addr->Is4()) {
        nets.push_back(geo::IPNet{addr->To4(), geo::CIDRMask(32, 32)});
      } else {
        nets.push_back(geo::IPNet{*addr, geo::CIDRMask(128, 128)});
      }
    } else if (auto cidr = geo::ParseCIDR(e)) {
      nets.push_back(cidr->net);
    }
  }
  return nets;
}

std::unordered_set<std::string> normalizeCountrySet(const std::vector<std::string>& entries) {
  std::unordered_set<std::string> set;
  for (const auto& e : entries) {
    std::string code = base::ToUpper(base::TrimSpace(e));
    // An entry of blanks trims to nothing; dropping it keeps the empty code out of the set.
    if (!code.empty()) set.insert(std::move(code));
  }
  return set;
}

void PrepareGeoConfig(GeoConfig* g) {
  if (g == nullptr) return;
  // Assigned even for an empty list, which leaves the optional engaged with no networks, so the
  // predicates do not fall back to the raw entries.
  g->compiledAllowNets = parseIPNets(g->AllowIPs);
  g->compiledBlockNets = parseIPNets(g->BlockIPs);
  g->compiledAllowCountriesSet = normalizeCountrySet(g->AllowCountries);
  g->compiledBlockCountriesSet = normalizeCountrySet(g->BlockCountries);
}

bool GeoConfig::IPAllowed(const geo::IP& addr) const {
  if (compiledAllowNets) return anyContains(*compiledAllowNets, addr);
  // The raw list is matched by text, so the address is formatted on each call.
  return geo::IPInList(addr.String(), AllowIPs);
}

bool GeoConfig::IPBlocked(const geo::IP& addr) const {
  if (compiledBlockNets) return anyContains(*compiledBlockNets, addr);
  return geo::IPInList(addr.String(), BlockIPs);
}

bool GeoConfig::CountryAllowListed(std::string_view code) const {
  // Without entries no code is listed, the empty one included, whether or not the record was
  // prepared.
  if (AllowCountries.empty()) return false;
  if (compiledAllowCountriesSet) return compiledAllowCountriesSet->contains(std::string(code));
  return listHoldsCode(AllowCountries, code);
}

bool GeoConfig::CountryBlocked(std::string_view code) const {
  if (compiledBlockCountriesSet) return compiledBlockCountriesSet->contains(std::string(code));
  return listHoldsCode(BlockCountries, code);
}

}  // namespace quarn::engine
