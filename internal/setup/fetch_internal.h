// Inner operations of the fetcher, shared by its files and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpget/reader.h"
#include "internal/setup/fetcher.h"

namespace quarn::setup {

inline constexpr std::string_view kUserAgent = "Quarn/1.0 (security-data-fetcher)";

// One JA3 list line while the list is built.
struct entry {
  std::string hash;
  std::string note;
};

// A line of the Salesforce CSV (fingerprint, quoted description), or none
// when the line is skipped.
std::optional<entry> parseSalesforceLine(std::string_view line);
// A line of the SSLBL CSV (fingerprint, first seen, last seen, note).
std::optional<entry> parseSSLBLLine(std::string_view line);
// The pattern line of one bad-UA source line ("^" escaped ".*"), or none.
std::optional<std::string> badUAPattern(std::string_view line);
// Where a rule-set archive entry goes: its name less the top folder,
// cleaned, relative (no leading "/"); none when the entry is skipped.
std::optional<std::string> crsEntryPath(std::string_view name);

std::string fmtSize(int64_t n);
std::string fmtCount(int64_t n);
int64_t countLines(const std::string& path);

// The state of one run: configuration, context, output.
class run {
 public:
  run(const base::Context& ctx, const FetchConfig& cfg);

  const FetchConfig& cfg;
  base::Context ctx;
  std::string dir;  // cfg.Dir, or "security-data"

  // A progress line, the licence key's value redacted.
  void log(const std::string& line) const;
  // text with every occurrence of the licence key's value redacted.
  std::string redact(std::string text) const;
  // dir joined with rel and cleaned ("sd/" and "geoip/x" give "sd/geoip/x").
  std::string path(std::string_view rel) const;
  base::ClockReading now() const;

  // A GET with the download limits; the reader is positioned at the body.
  base::Result<std::unique_ptr<httpget::BodyReader>> httpGet(const std::string& url) const;
  // A HEAD with the probe limit: true for status 200 only.
  bool probeURL(const std::string& url) const;
  // The skip rule for a single-file target: true (and result filled) when
  // kept.
  bool keep(const std::string& file, const std::string& fileName, FetchResult& r) const;
};

void fetchGeoIPDBIP(const run& r, std::vector<FetchResult>& out);
void fetchGeoIPMaxMind(const run& r, std::vector<FetchResult>& out);
FetchResult fetchCRS(const run& r);
void fetchFirehol(const run& r, std::vector<FetchResult>& out);
FetchResult fetchJA3(const run& r);
FetchResult fetchBotUA(const run& r);

// Fills {name} placeholders of a URL template.
std::string expand(std::string templ, std::string_view name, std::string_view value);

}  // namespace quarn::setup
