// GeoIP databases from DB-IP (free lite databases, by month) or MaxMind
// GeoLite2 (licence key; a tar.gz per edition).
#include <ctime>
#include <functional>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/setup/fetch_internal.h"
#include "internal/setup/stream.h"

namespace quarn::setup {

namespace {

// One row ties together the names a database goes by: shouldFetch tests selection, kind fills the
// DB-IP URL and names the local file, and edition goes into the MaxMind query and the archive
// lookup.
struct database {
  const char* selection;  // "geoip-country"
  const char* kind;       // "country": DB-IP's word and the file's stem
  const char* edition;    // "GeoLite2-Country"
};
// The row order is also the order of the downloads and of the results appended to out.
constexpr database kDatabases[] = {
    {"geoip-country", "country", "GeoLite2-Country"},
    {"geoip-city", "city", "GeoLite2-City"},
    {"geoip-asn", "asn", "GeoLite2-ASN"},
};

// "YYYY-MM" of the month `back` months before t's, in local time.
std::string month(std::chrono::system_clock::time_point t, int back) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_mon counts from 0, hence the + 1. For January 2025 and back = 1, m starts at 0, the loop
  // lifts it to 12 and lowers y, giving "2024-12".
  int y = tm.tm_year + 1900, m = tm.tm_mon + 1 - back;
  while (m < 1) {
    m += 12;
    y--;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d", y, m);
  return buf;
}

// Downloads a gzip body and writes it inflated; errors: "HTTP %d",
// "gzip: %w", or the stream's or file's.
base::Result<int64_t> downloadGunzip(const run& r, const std::string& url, const std::string& target) {
  auto body = r.httpGet(url);
  if (!body.ok()) return body.error();
  // A response that arrives can still carry an error page, so the status is checked before the
  // body is taken for gzip.
  if ((*body)->status() != 200) return base::Error("HTTP " + std::to_string((*body)->status()));
  HTTPBody src(**body);
  Gunzip gz(src);
  // Priming before writeFromReader means a body with a bad gzip header fails before a temporary
  // file is created.
  if (base::Error e = gz.Prime(); !e.ok()) return base::Wrap("gzip", e);
  return writeFromReader(target, gz);
}

// The URL of the first month that answers a probe, or none.
std::optional<std::string> tryDBIPURL(const run& r, const char* kind) {
  // Read once, so that both probes count back from the same instant even when the month turns
  // between them.
  const auto now = r.now().wall;
  for (int back = 0; back < 2; back++) {
    // The inner expand fills in the kind and the outer one the month; back = 0 is the current
    // month, back = 1 the one before it.
    std::string url = expand(expand(r.cfg.URLs.dbip, "kind", kind), "month", month(now, back));
    if (r.probeURL(url)) return url;
  }
  return std::nullopt;
}

base::Result<int64_t> downloadMaxMindMMDB(const run& r, const database& db, const std::string& target) {
  std::string url = r.cfg.URLs.maxmind;
  // The configured URL may already have a query; the parameters then continue it with '&' instead
  // of starting one with '?'.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "edition_id=" + base::QueryEscape(db.edition) + "&license_key=" + base::QueryEscape(r.cfg.MaxMindKey) +
         "&suffix=tar.gz";
  auto body = r.httpGet(url);
  if (!body.ok()) return body.error();
  const long status = (*body)->status();
  if (status == 401 || status == 403) {
    return base::Error("HTTP " + std::to_string(status) + " — invalid MaxMind license key");
  }
  if (status != 200) return base::Error("HTTP " + std::to_string(status));
  HTTPBody src(**body);
  Gunzip gz(src);
  // Without this step a body that is not gzip would surface later as a tar error.
  if (base::Error e = gz.Prime(); !e.ok()) return base::Wrap("gzip", e);
  TarReader tar(gz);
  const std::string want = std::string(db.edition) + ".mmdb";
  for (;;) {
    auto more = tar.Next();
    if (!more.ok()) return base::Wrap("tar", more.error());
    if (!*more) return base::Error(want + " not found in MaxMind archive");
    // Only the end of the entry's name is compared, so the file is found inside whatever directory
    // the archive puts it in.
    if (!base::HasSuffix(tar.name(), want)) continue;
    auto n = writeFromReader(target, tar.data());
    // writeFromReader can fail on reading the entry or on writing the file. dataError() is set
    // only in the first case, so a full disk is not reported as "tar". A gzip stream that breaks
    // midway does land here, because onRead hands its error to libarchive.
    if (!n.ok() && !tar.dataError().ok()) return base::Wrap("tar", tar.dataError());
    return n;
  }
}

}  // namespace

namespace {

// Downloads one database into res.Path: fills res.Size, or res.Err and the
// cause shown on the progress line.
using downloader = std::function<void(const database& db, FetchResult& res, base::Error& shown)>;

// The frame shared by both providers: download does the transfer for one row, while the selection,
// the keep check, the progress lines and the result list are handled here.
void fetchDatabases(const run& r, std::vector<FetchResult>& out, const downloader& download) {
  // The directory must exist first, since writeFromReader creates its temporary file next to the
  // target.
  mkdirAll(r.path("geoip"));
  for (const database& db : kDatabases) {
    // A database that is not selected leaves no entry in out at all.
    if (!shouldFetch(r.cfg, db.selection)) continue;
    const std::string file = std::string(db.kind) + ".mmdb";
    FetchResult res;
    res.Component = "geoip/" + file;
    // The component name doubles as the relative path, for example "geoip/city.mmdb".
    res.Path = r.path(res.Component);
    if (!r.keep(res.Path, file, res)) {
      r.log("  ↓ " + file + " ...");
      base::Error shown;
      download(db, res, shown);
      if (!res.Err.ok()) {
        r.log("  ✗ " + file + ": " + shown.message());
      } else {
        r.log("  ✓ " + file + " → " + res.Path + " (" + fmtSize(res.Size) + ")");
      }
    }
    // Kept, downloaded and failed databases all end up here; one failure does not stop the
    // remaining rows.
    out.push_back(std::move(res));
  }
}

}  // namespace

// Looks for a month that answers before downloading. If none does, the same error serves as result
// and progress text; a failed download shows the bare cause and stores it with a "DB-IP" prefix.
void fetchGeoIPDBIP(const run& r, std::vector<FetchResult>& out) {
  fetchDatabases(r, out, [&](const database& db, FetchResult& res, base::Error& shown) {
    auto url = tryDBIPURL(r, db.kind);
    if (!url) {
      res.Err = base::Error(std::string("DB-IP ") + db.kind + ": no accessible URL found for current/previous month");
      shown = res.Err;
      return;
    }
    auto n = downloadGunzip(r, *url, res.Path);
    if (n.ok()) {
      // The inflated size as written to disk, not the size of the transfer.
      res.Size = *n;
      return;
    }
    shown = n.error();
    res.Err = base::Wrap(std::string("DB-IP ") + db.kind, n.error());
  });
}

void fetchGeoIPMaxMind(const run& r, std::vector<FetchResult>& out) {
  fetchDatabases(r, out, [&](const database& db, FetchResult& res, base::Error& shown) {
    auto n = downloadMaxMindMMDB(r, db, res.Path);
    if (n.ok()) {
      res.Size = *n;
      return;
    }
    shown = n.error();
    res.Err = base::Error(r.redact(base::Wrap(std::string("MaxMind ") + db.edition, n.error()).message()));
  });
}

}  // namespace quarn::setup
