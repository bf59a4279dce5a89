// Country lookups: the MaxMind DB reader behind domain::GeoLookup, and the
// lookup that knows no country.
//
// MaxMindLookup is safe for concurrent use. Country takes a shared lock for
// its whole read of the database, so Reload and Close (exclusive, only for
// the swap) never close a reader that a lookup still uses; files are opened
// and closed outside the lock. Errors of the reader (open, lookup) are passed
// on unwrapped. A damaged file gives an error, never a crash.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/domain/types.h"
#include "internal/geo/ip.h"

namespace quarn::geo {

// An open MaxMind DB file (defined in lookup.cpp).
class MMDBReader;

// Knows no country: every address gives the empty code and no error.
class NoopLookup final : public domain::GeoLookup {
 public:
  base::Result<std::string> Country(const std::string& ip) override;
};

class MaxMindLookup final : public domain::GeoLookup {
 public:
  // Opens path (trimmed) as a country database. The reader refuses a file
  // that is not a MaxMind DB and one of a database type it does not know.
  static base::Result<std::shared_ptr<MaxMindLookup>> Open(std::string_view path);
  ~MaxMindLookup() override;

  // The upper-cased ISO code of the record's `country`; empty when the
  // address does not parse, no reader is open or the database has no code
  // for it. A database type without country data fails the lookup.
  base::Result<std::string> Country(const std::string& ip) override;

  // Opens the new file first (a failure keeps the old reader), then swaps it
  // in. An empty path leaves no reader. Returns the close error of the old one.
  base::Error Reload(std::string_view path);
  // Drops the reader; a second Close finds nothing to close.
  base::Error Close();

  // Walks every network of the database (IPv4 aliases inside an IPv6
  // database skipped, so each IPv4 network comes once, in 4-byte form) and
  // calls fn for those whose country code, upper-cased, is one of codes
  // (compared upper-cased). Opens its own reader; holds no lock while walking.
  // An undecodable record skips its network; a damaged tree ends the walk
  // with an error after the networks already reported.
  base::Error ForEachCountryCIDR(const std::vector<std::string>& codes, const std::function<void(const IPNet&)>& fn);

  // The trimmed path of the open reader; empty when none is open.
  std::string Path() const;

 private:
  MaxMindLookup(std::unique_ptr<MMDBReader> db, std::string path);

  mutable std::shared_mutex mu_;
  std::unique_ptr<MMDBReader> db_;
  std::string path_;
};

// A NoopLookup for an empty (trimmed) path, else MaxMindLookup::Open.
base::Result<std::shared_ptr<domain::GeoLookup>> NewMaxMindLookup(std::string_view path);

}  // namespace quarn::geo
