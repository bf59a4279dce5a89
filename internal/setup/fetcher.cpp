/*
 * Runs the selected downloads one after another and gathers their results. FetchAll binds
 * configuration and context into a run object, takes the directory's lock for the whole call, and
 * hands the run to one fetch function per component, which use its logging, path and request
 * helpers. The licence key is redacted in log lines and request errors as they arise, and once
 * more over all results at the end.
 */
#include "internal/setup/fetcher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/setup/fetch_internal.h"
#include "internal/setup/stream.h"

namespace quarn::setup {

namespace {

// One run at a time per directory: a mutex per cleaned absolute path in
// this process, and a flock on the directory against other processes.
class dirLock {
 public:
  explicit dirLock(const std::string& dir) {
    std::error_code ec;
    // The absolute, cleaned path is the key, so "sd" and "./sd" share one mutex.
    std::string key = base::CleanPath(std::filesystem::absolute(dir, ec).string());
    {
      static std::mutex mapMu;
      static std::map<std::string, std::shared_ptr<std::mutex>> byDir;
      // Guards only the map lookup and is released before mu_ is locked, so waiting for one
      // directory does not hold up runs on others.
      std::lock_guard lock(mapMu);
      auto& m = byDir[key];
      if (!m) m = std::make_shared<std::mutex>();
      mu_ = m;
    }
    mu_->lock();
    mkdirAll(dir);
    // The directory must exist before it can be opened for the flock, hence mkdirAll first. If the
    // open fails, fd_ stays -1 and only the mutex in this process holds.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      // A signal can interrupt the wait for another process, so it is resumed.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~dirLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
    mu_->unlock();
  }
  dirLock(const dirLock&) = delete;
  dirLock& operator=(const dirLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mu_;
  int fd_ = -1;
};

constexpr std::string_view kRedacted = "[REDACTED]";

}  // namespace

std::string expand(std::string templ, std::string_view name, std::string_view value) {
  const std::string key = "{" + std::string(name) + "}";
  // The search resumes behind the inserted value, so a value that contains the placeholder is not
  // expanded again. With tag "v4.9.0", "tags/{tag}.tar.gz" becomes "tags/v4.9.0.tar.gz".
  for (size_t at = templ.find(key); at != std::string::npos; at = templ.find(key, at + value.size())) {
    templ.replace(at, key.size(), value);
  }
  return templ;
}

bool shouldFetch(const FetchConfig& cfg, std::string_view name) {
  if (cfg.Only.empty()) return true;
  for (const auto& o : cfg.Only) {
    // Case and outer blanks are ignored: " GeoIP " becomes "geoip", which selects each name that
    // starts with it.
    const std::string t = base::ToLower(base::TrimSpace(o));
    if (base::EqualFold(t, name) || (t == "geoip" && base::HasPrefix(name, "geoip"))) return true;
  }
  return false;
}

namespace {
// These must match the names FetchAll tests: one missing here would be reported as unknown
// although it works.
constexpr std::string_view kComponentNames[] = {"geoip-country", "geoip-city", "geoip-asn", "crs",
                                                "firehol",       "ja3",        "ua"};
}  // namespace

std::vector<std::string> UnknownComponents(const std::vector<std::string>& only) {
  std::vector<std::string> out;
  for (const auto& name : only) {
    // Asks shouldFetch with a one-name selection, so the typo check follows the same matching
    // rules as the fetch. A blank name matches nothing and is reported.
    FetchConfig probe;
    probe.Only = {name};
    bool known = false;
    for (auto c : kComponentNames) known = known || shouldFetch(probe, c);
    if (!known) out.push_back(name);
  }
  return out;
}

std::string KnownComponents() {
  std::string out = "geoip";
  for (auto c : kComponentNames) {
    out += ", ";
    out += c;
  }
  return out;
}

// Keeps a reference to the configuration, which must outlive the run; the context and directory
// are copies.
run::run(const base::Context& c, const FetchConfig& config)
    : cfg(config), ctx(c), dir(config.Dir.empty() ? "security-data" : config.Dir) {}

std::string run::path(std::string_view rel) const { return base::CleanPath(dir + "/" + std::string(rel)); }

std::string run::redact(std::string text) const {
  const std::string& key = cfg.MaxMindKey;
  // An empty key is found at every position, so the loop below would insert markers without end.
  if (key.empty()) return text;
  // Continues behind the marker, so a key that happens to be part of "[REDACTED]" can't match
  // inside it and loop.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kRedacted.size())) {
    text.replace(at, key.size(), kRedacted);
  }
  return text;
}

void run::log(const std::string& line) const {
  // Redacts before the choice of output, so a custom Log gets no key either.
  std::string shown = redact(line);
  if (cfg.Log) {
    cfg.Log(shown);
  } else {
    shown += '\n';
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
  }
}

base::ClockReading run::now() const { return (cfg.Clock ? cfg.Clock : base::SystemClock())->Now(); }

base::Result<std::unique_ptr<httpget::BodyReader>> run::httpGet(const std::string& url) const {
  httpget::Options o;
  o.userAgent = std::string(kUserAgent);
  o.timeout = cfg.Limits.download;
  o.ctx = ctx;
  auto r = httpget::BodyReader::Open(url, o);
  // The error's text may quote the URL, which can carry the licence key.
  if (!r.ok()) return base::Error(redact(r.error().message()));
  return r;
}

bool run::probeURL(const std::string& url) const {
  httpget::Options o;
  o.method = "HEAD";
  o.userAgent = std::string(kUserAgent);
  o.timeout = cfg.Limits.probe;
  o.ctx = ctx;
  auto r = httpget::Fetch(url, o, {});
  // A failed request and any status but 200 both give false; the caller can't tell them apart.
  return r.ok() && r->status == 200;
}

bool run::keep(const std::string& file, const std::string& fileName, FetchResult& r) const {
  if (cfg.Force) return false;
  struct stat st {};
  // An empty file is not kept, so it is downloaded again even without Force.
  if (::stat(file.c_str(), &st) != 0 || st.st_size <= 0) return false;
  r.Skipped = true;
  r.Size = static_cast<int64_t>(st.st_size);
  log("  ✓ " + fileName + " — already exists (use --force to re-download)");
  return true;
}

std::vector<FetchResult> FetchAll(const base::Context& ctx, FetchConfig cfg) {
  run r(ctx, cfg);
  // Held until the function returns, so a second run on this directory sees the finished files and
  // can skip them.
  dirLock lock(r.dir);
  std::vector<FetchResult> out;
  if (shouldFetch(cfg, "geoip-country") || shouldFetch(cfg, "geoip-city") || shouldFetch(cfg, "geoip-asn")) {
    if (!cfg.MaxMindKey.empty()) {
      r.log("\n[GeoIP] Provider: MaxMind GeoLite2 (license key configured)");
      fetchGeoIPMaxMind(r, out);
    } else {
      r.log("\n[GeoIP] Provider: DB-IP (free, no registration required)");
      fetchGeoIPDBIP(r, out);
    }
  }
  if (shouldFetch(cfg, "crs")) {
    r.log("\n[CRS] OWASP Core Rule Set " + (cfg.CRSVersion.empty() ? std::string("v4.9.0") : cfg.CRSVersion));
    // A failure travels inside the result, so the components after it still run.
    out.push_back(fetchCRS(r));
  }
  if (shouldFetch(cfg, "firehol")) {
    r.log("\n[Firehol] IP Reputation Blocklists");
    fetchFirehol(r, out);
  }
  if (shouldFetch(cfg, "ja3")) {
    r.log("\n[JA3] Malicious TLS Fingerprints");
    out.push_back(fetchJA3(r));
  }
  if (shouldFetch(cfg, "ua")) {
    r.log("\n[Bot UA] Bad Bot User Agents");
    out.push_back(fetchBotUA(r));
  }
  // No result carries the licence key, whatever a cause quoted.
  for (auto& res : out) {
    // The error is rebuilt from its redacted text alone.
    if (!res.Err.ok()) res.Err = base::Error(r.redact(res.Err.message()));
    res.Path = r.redact(res.Path);
  }
  return out;
}

}  // namespace quarn::setup
