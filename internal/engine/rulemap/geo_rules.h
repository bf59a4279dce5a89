// The `geo` section of the rule map: IP and country rules for one client.
//
// PrepareGeoConfig turns the four lists into networks and sets once, at parse
// time; the predicates answer from the prepared form whenever it is present
// and from the raw lists otherwise (a record built by hand), with the same
// results for trimmed, upper-cased country codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/geo/ip.h"

namespace quarn::engine {

struct GeoConfig {
  std::vector<std::string> BlockCountries;
  std::vector<std::string> AllowCountries;
  std::vector<std::string> BlockIPs;
  std::vector<std::string> AllowIPs;
  std::optional<std::vector<geo::IPNet>> compiledAllowNets;
  std::optional<std::vector<geo::IPNet>> compiledBlockNets;
  std::optional<std::unordered_set<std::string>> compiledAllowCountriesSet;
  std::optional<std::unordered_set<std::string>> compiledBlockCountriesSet;

  // True when the address (4- or 16-byte form) is listed in AllowIPs /
  // BlockIPs: contained in a prepared network, or, unprepared, matched by
  // geo::IPInList against the raw entries.
  bool IPAllowed(const geo::IP& addr) const;
  bool IPBlocked(const geo::IP& addr) const;
  // Callers pass the code trimmed and upper-cased; the prepared sets are
  // searched with the code as given.
  bool CountryAllowListed(std::string_view code) const;
  bool CountryBlocked(std::string_view code) const;
};

base::Error DecodeJSON(const base::Json& v, GeoConfig& out);

// Fills (recomputes) the four prepared fields; does nothing for nullptr.
void PrepareGeoConfig(GeoConfig* g);

// Entries trimmed; address entries become single-address networks, CIDR
// entries their network; empty and unparsable entries are skipped.
std::vector<geo::IPNet> parseIPNets(const std::vector<std::string>& entries);

// Entries trimmed and upper-cased; empty results dropped.
std::unordered_set<std::string> normalizeCountrySet(const std::vector<std::string>& entries);

}  // namespace quarn::engine
