// The security-data fetcher: downloads the outside data files the agent
// needs (GeoIP databases, the Core Rule Set, the FireHOL netsets, a JA3
// fingerprint list and a bad-bot User-Agent list) into one security-data
// directory.
//
// Every target is written through a temporary name and renamed into place,
// the rule set through a staging directory swapped in whole, so a target is
// always either its previous content or the complete new one. Runs on one
// directory are serialised (a mutex per directory in this process and a
// flock on the directory across processes); a second run waits.
//
// Downloads are streamed through the decompressors to the disk; nothing
// holds a whole file in memory. A MaxMind licence key is sent only in its
// download request and appears in no progress line, error or result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::setup {

// Addresses of the sources. Placeholders: {kind} (country, city, asn),
// {month} (YYYY-MM), {tag} (the rule-set release tag). The MaxMind address
// gets the query edition_id, license_key and suffix=tar.gz appended.
struct Sources {
  std::string dbip = "https://download.db-ip.com/free/dbip-{kind}-lite-{month}.mmdb.gz";
  std::string maxmind = "https://download.maxmind.com/app/geoip_download";
  std::string crs = "https://github.com/coreruleset/coreruleset/archive/refs/tags/{tag}.tar.gz";
  std::string fireholLevel1 =
      "https://raw.githubusercontent.com/firehol/blocklist-ipsets/master/firehol_level1.netset";
  std::string fireholLevel2 =
      "https://raw.githubusercontent.com/firehol/blocklist-ipsets/master/firehol_level2.netset";
  std::string ja3Salesforce = "https://raw.githubusercontent.com/salesforce/ja3/master/lists/osx-nix-ja3.csv";
  std::string ja3SSLBL = "https://sslbl.abuse.ch/blacklist/ja3_fingerprints.csv";
  std::string badUserAgents =
      "https://raw.githubusercontent.com/mitchellkrogza/nginx-ultimate-bad-bot-blocker/master/"
      "_generator_lists/bad-user-agents.list";
};

struct Timeouts {
  std::chrono::milliseconds download = std::chrono::seconds(600);  // whole exchange, body included
  std::chrono::milliseconds probe = std::chrono::seconds(10);
};

struct FetchConfig {
  std::string Dir;         // empty: "security-data" under the working directory
  std::string MaxMindKey;  // set: GeoIP from MaxMind GeoLite2, else DB-IP
  std::string CRSVersion;  // empty: "v4.9.0"
  bool Force = false;
  std::vector<std::string> Only;  // selection names; empty: all
  // Gets every progress line (without newline); empty: printed to standard
  // output with a newline.
  std::function<void(const std::string& line)> Log;

  Sources URLs;
  Timeouts Limits;
  // Month of the DB-IP probes (local time) and the "Downloaded:" stamps.
  std::shared_ptr<base::Clock> Clock;  // empty: the system clock
  // Swaps two directories atomically (renameat2 RENAME_EXCHANGE semantics,
  // 0 or -1 with errno); empty: renameat2. Tests refuse it to reach the
  // fallback.
  std::function<int(const std::string& a, const std::string& b)> Exchange;
};

struct FetchResult {
  std::string Component;
  std::string Path;
  bool Skipped = false;
  int64_t Size = 0;
  base::Error Err;
};

// Runs the selected components in order (GeoIP, crs, firehol, ja3, ua) on
// the caller's thread. Never fails as a whole: each failure is in its
// result. Cancelling ctx aborts the request in flight.
std::vector<FetchResult> FetchAll(const base::Context& ctx, FetchConfig cfg);

// Whether the selection name is selected by cfg.Only.
bool shouldFetch(const FetchConfig& cfg, std::string_view name);

// The names of a selection that select no component (a typo would
// otherwise fetch nothing and pass for a success), in their order.
std::vector<std::string> UnknownComponents(const std::vector<std::string>& only);
// The selection names the fetcher knows, as a help text lists them:
// "geoip, geoip-country, geoip-city, geoip-asn, crs, firehol, ja3, ua".
std::string KnownComponents();

}  // namespace quarn::setup
