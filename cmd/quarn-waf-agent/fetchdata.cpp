/*
 * Adds the fetch-data subcommand to the command line and carries out one download run. Parsing
 * fills a fetchDataFlags object that the run then reads, so registration comes first, then
 * parsing, then the run. The run settles the MaxMind key and the component list, hands both to
 * setup::FetchAll in one config, and turns the returned results into a summary. Progress goes to
 * the output stream, details of failed components go to the error stream, and the caller gets an
 * Error that is empty on success.
 */
#include "cmd/quarn-waf-agent/fetchdata.h"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/quote.h"
#include "internal/base/split.h"
#include "internal/base/text.h"

namespace quarn::cmd {
namespace {

constexpr const char* kShort = "Download security data required by the WAF agent";
constexpr const char* kLong =
    "Download all security data required by the WAF agent onto this machine.\n"
    "\n"
    "Run this command once after deploying the agent binary, and periodically\n"
    "to refresh the data. No control-plane connection is needed.\n"
    "\n"
    "Components downloaded:\n"
    "  geoip    Country/City/ASN databases for geoblocking and geo-enrichment\n"
    "  crs      OWASP Core Rule Set v4 — HTTP attack detection rules\n"
    "  firehol  FireHOL IP reputation blocklists (level1 + level2)\n"
    "  ja3      Salesforce JA3 malicious TLS fingerprint list\n"
    "  ua       Bad bot user-agent blocklist\n"
    "\n"
    "GeoIP provider:\n"
    "  • Default: DB-IP free databases (no account or license key required)\n"
    "  • With --maxmind-key: MaxMind GeoLite2 (free account at https://www.maxmind.com/en/geolite2/signup)\n"
    "\n"
    "After running, point the agent to the downloaded files:\n"
    "  --geo-country-db  <dir>/geoip/country.mmdb\n"
    "  --geo-city-db     <dir>/geoip/city.mmdb\n"
    "  --geo-asn-db      <dir>/geoip/asn.mmdb\n"
    "  --crs-default-dir <dir>/crs\n"
    "  --bot-ua-file     <dir>/user-agents/bot.txt\n"
    "  --bot-ja3-file    <dir>/ja3/ja3.txt\n"
    "  --iprep-level1-file <dir>/firehol/firehol_level1.netset\n"
    "  --iprep-level2-file <dir>/firehol/firehol_level2.netset";

// The subcommand list shows the first line of a description only, so the
// long text appears in the subcommand's own help alone.
class firstLineFormatter : public CLI::Formatter {
 public:
  // Cuts the description at its first newline. A description without one is kept whole, because
  // find then returns npos and substr takes the full length.
  std::string make_subcommand(const CLI::App* sub) const override {
    std::string d = sub->get_description();
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), d.substr(0, d.find('\n')), get_column_width());
    return out.str();
  }
};

// 52 copies of a character that takes three bytes in UTF-8, so the line is 52 columns wide but 156
// bytes long.
std::string rule() {
  std::string r;
  for (int i = 0; i < 52; i++) r += "\u2500";
  return r;
}

// The separator goes in only once the result has text, so {"crs", "ja3"} with ", " gives "crs,
// ja3" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Names match exactly, case included. "all" and an empty profile end in the empty list, which the
// fetcher takes as no restriction, so a new component needs no entry for them but must be added to
// the named lists that want it.
std::vector<std::string> profileComponents(const std::string& profile) {
  if (profile == "agent") return {"geoip-country", "geoip-city", "geoip-asn", "crs", "firehol", "ja3", "ua"};
  if (profile == "control-plane") return {"geoip-country", "geoip-city", "geoip-asn", "ja3", "ua"};
  if (profile == "host-agent") return {"geoip-country"};
  return {};
}

}  // namespace

CLI::App* registerFetchData(CLI::App& root, fetchDataFlags& f) {
  // This replaces the formatter for the whole root help, so the other subcommands are also listed
  // by the first line of their descriptions.
  root.formatter(std::make_shared<firstLineFormatter>());
  CLI::App* sub = root.add_subcommand("fetch-data", std::string(kShort) + "\n\n" + kLong);
  // The options write straight into f, so f must outlive the parse. capture_default_str reads the
  // value f holds now, so the defaults must be in place before registration.
  sub->add_option("--dir", f.dir, "Directory to store downloaded security data")->capture_default_str();
  sub->add_option("--maxmind-key", f.maxmindKey,
                  "MaxMind GeoLite2 license key (free at https://www.maxmind.com/en/geolite2/signup; "
                  "overrides QUARN_MAXMIND_LICENSE_KEY env)");
  sub->add_option("--crs-version", f.crsVersion, "OWASP CRS version tag to download")->capture_default_str();
  sub->add_flag("--force", f.force, "Re-download even if files already exist");
  sub->add_option("--only", f.only,
                  "Comma-separated subset: geoip,geoip-country,geoip-city,geoip-asn,crs,firehol,ja3,ua");
  // The default is spelled out in the help text here, so it has to change together with the
  // initial value of fetchDataFlags::profile.
  sub->add_option("--profile", f.profile,
                  "Preset component set: \"all\", \"control-plane\", \"agent\" (default: agent)");
  return sub;
}

// The paths repeat the layout given in the long help, so the two must change together. The rules
// glob is printed in single quotes so that a shell passes it on unexpanded.
void printAgentStartHint(std::ostream& out, const std::string& dir) {
  out << "Agent startup flags for this machine:\n"
      << "  --geo-country-db     " << dir << "/geoip/country.mmdb\n"
      << "  --geo-city-db        " << dir << "/geoip/city.mmdb\n"
      << "  --geo-asn-db         " << dir << "/geoip/asn.mmdb\n"
      << "  --crs-default-dir    " << dir << "/crs\n"
      << "  --bot-ua-file        " << dir << "/user-agents/bot.txt\n"
      << "  --bot-ja3-file       " << dir << "/ja3/ja3.txt\n"
      << "  --iprep-level1-file  " << dir << "/firehol/firehol_level1.netset\n"
      << "  --iprep-level2-file  " << dir << "/firehol/firehol_level2.netset\n"
      // Relative to the CRS directory, as the agent resolves them.
      << "  --crs-setup-file     coreruleset/crs-setup.conf\n"
      << "  --crs-rules-glob     'coreruleset/rules/*.conf'\n";
}

// Fails in two ways: a refused --only list, with nothing printed, or failed components, where the
// returned Error holds only their number and the reasons go to the error stream.
base::Error runAgentFetchData(const fetchDataFlags& f, const fetchDataIO& io) {
  std::ostream& out = io.out ? *io.out : std::cout;
  std::ostream& err = io.err ? *io.err : std::cerr;
  auto clock = io.clock ? io.clock : base::SystemClock();

  // A name that selects nothing is refused before anything is fetched or
  // printed, like a flag error: a typo must not pass for a success.
  if (!f.only.empty()) {
    const auto unknown = setup::UnknownComponents(base::SplitTrimmed(f.only, ','));
    if (!unknown.empty()) {
      std::string names;
      for (const auto& n : unknown) names += (names.empty() ? "" : ", ") + base::Quote(n);
      return base::Error("--only: unknown component(s) " + names + " (known: " + setup::KnownComponents() + ")");
    }
  }
  out << "Quarn Agent — Security Data Fetcher\n" << rule() << "\n";
  std::string key = f.maxmindKey;
  if (key.empty()) {
    // An injected lookup replaces the process environment completely, even when it returns an
    // empty string. The environment is asked only when the flag gave no key.
    if (io.getenv) {
      key = io.getenv("QUARN_MAXMIND_LICENSE_KEY");
    } else if (const char* v = std::getenv("QUARN_MAXMIND_LICENSE_KEY")) {
      key = v;
    }
  }
  out << (key.empty() ? "  GeoIP provider : DB-IP (free, no key)\n" : "  GeoIP provider : MaxMind GeoLite2\n");
  out << "  Output dir     : " << f.dir << "\n\n";

  std::vector<std::string> only;
  // A non-empty --only overrides the profile, and the profile line is then left out.
  if (!f.only.empty()) {
    only = base::SplitTrimmed(f.only, ',');
  } else {
    only = profileComponents(f.profile);
    if (!f.profile.empty() && f.profile != "all") {
      out << "  Profile        : " << f.profile << " → " << joined(only, ", ") << "\n\n";
    }
  }
  // Shows the header before the downloads start, which may take a while.
  out.flush();

  setup::FetchConfig cfg;
  cfg.Dir = f.dir;
  cfg.MaxMindKey = key;
  cfg.CRSVersion = f.crsVersion;
  cfg.Force = f.force;
  cfg.Only = std::move(only);
  cfg.URLs = io.sources;
  cfg.Clock = clock;
  // Flushed line by line so that progress is visible while the next download is still running.
  cfg.Log = [&out](const std::string& line) { out << line << "\n" << std::flush; };
  // Measured on the monotonic reading, so a change of the system time during the run does not
  // distort the duration.
  auto start = clock->Now().mono;
  auto results = setup::FetchAll(base::Context(), std::move(cfg));
  // Rounded to the nearest millisecond: 12345.678 ms becomes 12346 ms.
  auto elapsed = std::chrono::round<std::chrono::milliseconds>(clock->Now().mono - start);

  out << "\n" << rule() << "\n";
  // Holds pointers into results, which must not be changed while they are in use.
  std::vector<const setup::FetchResult*> failed;
  for (const auto& r : results) {
    if (!r.Err.ok()) failed.push_back(&r);
  }
  if (!failed.empty()) {
    out << "\u26a0\ufe0f   Completed with " << failed.size() << " error(s) (" << base::FormatDuration(elapsed) << ")\n";
    // Without this flush the error lines could appear ahead of the summary when both streams go to
    // one terminal.
    out.flush();
    for (const auto* r : failed) err << "  ERROR [" << r->Component << "]: " << r->Err.message() << "\n";
    err.flush();
    return base::Error(std::to_string(failed.size()) + " component(s) failed");
  }
  out << "✅  All security data ready (" << base::FormatDuration(elapsed) << ")\n\n";
  printAgentStartHint(out, f.dir);
  out.flush();
  return {};
}

}  // namespace quarn::cmd
