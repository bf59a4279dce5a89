/*
 * Turns command-line flags and environment variables into checked agent settings. One table ties
 * each flag to its field, its variable and its help text, and registration, fallback and lookup by
 * name all work from it. The expected order is Register, parse, envFallback, requireSet,
 * validatePaths and exportEnv, since each step relies on fields that the earlier ones filled or
 * checked. The free functions derive values from the settings, such as full CRS paths, the TLS
 * server name and the data directory, and check glob syntax.
 */
#include "cmd/quarn-waf-agent/flags.h"

#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"

namespace quarn::cmd {
namespace {

using base::Error;
using base::Quote;

struct flagSpec {
  const char* name;  // without "--"
  // A pointer to member, so the one constant table serves any agentFlags object through
  // this->*field.
  std::string agentFlags::*field;
  const char* env;  // nullptr: no fallback
  const char* help;
};

// A new row is enough for registration and fallback. A required flag must also be named in
// kRequired, and exportEnv keeps a separate list of what it exports.
const flagSpec kFlags[] = {
    {"grpc-server", &agentFlags::grpcServer, "QUARN_GRPC_SERVER",
     "Quarn gRPC control-plane address (host:port) [REQUIRED]"},
    {"grpc-server-name", &agentFlags::grpcServerName, "QUARN_GRPC_SERVER_NAME",
     "server name for SNI / cert verification (defaults to host of --grpc-server)"},
    {"client-cert", &agentFlags::clientCert, "QUARN_GRPC_CLIENT_CERT",
     "path to PEM-encoded mTLS client certificate [REQUIRED]"},
    {"client-key", &agentFlags::clientKey, "QUARN_GRPC_CLIENT_KEY",
     "path to PEM-encoded mTLS client private key [REQUIRED]"},
    {"ca-cert", &agentFlags::caCert, "QUARN_GRPC_CA_CERT", "path to PEM-encoded Quarn agent CA bundle [REQUIRED]"},
    {"agent-name", &agentFlags::agentName, "QUARN_AGENT_NAME",
     "friendly agent identifier registered in the dashboard [REQUIRED]"},
    {"host-key", &agentFlags::hostKey, "QUARN_HOST_KEY",
     "host key of a registered host (optional; a token of the form <prefix>_*, as the dashboard shows it)"},
    {"crs-default-dir", &agentFlags::crsDefaultDir, "QUARN_CRS_DEFAULT_DIR",
     "directory holding CRS rule files (env QUARN_CRS_DEFAULT_DIR) [REQUIRED]"},
    {"crs-setup-file", &agentFlags::crsSetupFile, "QUARN_CRS_SETUP_FILE",
     "CRS setup file (env QUARN_CRS_SETUP_FILE) [REQUIRED]"},
    {"crs-rules-glob", &agentFlags::crsRulesGlob, "QUARN_CRS_RULES_GLOB",
     "glob for CRS rule files (env QUARN_CRS_RULES_GLOB) [REQUIRED]"},
    {"geo-country-db", &agentFlags::geoCountryDB, "QUARN_GEO_COUNTRY_DB_PATH",
     "GeoLite2-Country.mmdb path (env QUARN_GEO_COUNTRY_DB_PATH) [REQUIRED]"},
    {"geo-city-db", &agentFlags::geoCityDB, "QUARN_GEO_CITY_DB_PATH",
     "GeoLite2-City.mmdb path (env QUARN_GEO_CITY_DB_PATH) [REQUIRED]"},
    {"geo-asn-db", &agentFlags::geoASNDB, "QUARN_GEO_ASN_DB_PATH",
     "GeoLite2-ASN.mmdb path (env QUARN_GEO_ASN_DB_PATH) [REQUIRED]"},
    {"bot-ua-file", &agentFlags::botUAFile, "QUARN_UA_BAD_BOT_FILE",
     "bad user-agent list file (env QUARN_UA_BAD_BOT_FILE) [REQUIRED]"},
    {"bot-ja3-file", &agentFlags::botJA3File, "QUARN_JA3_BLACKLIST_FILE",
     "JA3 fingerprint blacklist file (env QUARN_JA3_BLACKLIST_FILE) [REQUIRED]"},
    {"pid-file", &agentFlags::pidFile, nullptr,
     "PID file path for zero-downtime binary upgrades via SIGUSR2 (e.g. /run/quarn/quarn-waf-agent.pid; optional)"},
    {"iprep-level1-file", &agentFlags::iprepLevel1File, "QUARN_IPREP_LEVEL1_FILE",
     "path to local firehol_level1.netset (optional; if unset the agent downloads from GitHub)"},
    {"iprep-level2-file", &agentFlags::iprepLevel2File, "QUARN_IPREP_LEVEL2_FILE",
     "path to local firehol_level2.netset (optional; if unset the agent downloads from GitHub)"},
};

// Each name must also be in kFlags, because spec() aborts on an unknown one. The order here is the
// order in the error message.
const char* const kRequired[] = {"grpc-server",  "client-cert",    "client-key",     "ca-cert",     "agent-name",
                                 "crs-default-dir", "crs-setup-file", "crs-rules-glob", "geo-country-db",
                                 "geo-city-db",  "geo-asn-db",     "bot-ua-file",    "bot-ja3-file"};

const flagSpec& spec(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return f;
  }
  // Reached only through a name in this file that has no row in the table, which is a programming
  // error and not bad user input.
  std::abort();
}

// The text of a failed stat as messages show it: "stat <path>: no such file or directory".
std::string statError(const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // The cast matters because tolower is undefined for negative char values other than EOF.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "stat " + path + ": " + reason;
}

}  // namespace

// The options are bound to the fields of this object, so it must stay in place and alive until
// parsing is done.
void agentFlags::Register(CLI::App& app) {
  for (const auto& f : kFlags) app.add_option(std::string("--") + f.name, this->*f.field, f.help);
}

void agentFlags::envFallback() {
  for (const auto& f : kFlags) {
    // Only an empty field is filled, so a flag wins over its variable. A value of blanks counts as
    // set here and is then reported as missing by requireSet.
    if (!f.env || !(this->*f.field).empty()) continue;
    const char* v = std::getenv(f.env);
    this->*f.field = v ? v : "";
  }
}

// Gathers all missing flags into one message, for example "missing required flag(s):
// --grpc-server, --ca-cert". Blanks alone count as missing, but the stored value is not trimmed.
Error agentFlags::requireSet() const {
  std::string missing;
  for (const char* name : kRequired) {
    if (!base::TrimSpace(this->*spec(name).field).empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += std::string("--") + name;
  }
  if (missing.empty()) return {};
  return Error("missing required flag(s): " + missing);
}

// Stops at the first problem and returns it. The PID file and the two IP reputation files are
// optional and are not looked at here.
Error agentFlags::validatePaths() const {
  for (const char* name : {"client-cert", "client-key", "ca-cert", "geo-country-db", "geo-city-db", "geo-asn-db",
                           "bot-ua-file", "bot-ja3-file"}) {
    const std::string& path = this->*spec(name).field;
    std::string flag = std::string("--") + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return Error(flag + ": cannot stat " + Quote(path) + ": " + statError(path, errno));
    }
    // A directory passes a size check; it is no file the agent can read.
    if (S_ISDIR(st.st_mode)) return Error(flag + ": " + Quote(path) + " is a directory");
    if (st.st_size == 0) return Error(flag + ": " + Quote(path) + " is empty");
  }
  struct stat st {};
  // st is read only if stat succeeded, as otherwise it holds nothing about this path.
  if (::stat(crsDefaultDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("--crs-default-dir: " + Quote(crsDefaultDir) + " is not a readable directory");
  }
  std::string setup = resolveCRS(crsDefaultDir, crsSetupFile);
  if (::stat(setup.c_str(), &st) != 0) {
    return Error("--crs-setup-file: cannot stat " + Quote(setup) + ": " + statError(setup, errno));
  }
  std::string pattern = resolveCRS(crsDefaultDir, crsRulesGlob);
  // glob() takes an unclosed bracket as ordinary text and merely finds no match, so the syntax is
  // checked separately to give the message a reason.
  Error syntax = checkGlobSyntax(pattern);
  size_t matched = 0;
  if (syntax.ok()) {
    glob_t g{};
    // Sorting is skipped because only the number of matches counts. No match and a read error both
    // leave matched at 0, and the message then shows err=<nil>, as the pattern itself is well
    // formed.
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) matched = g.gl_pathc;
    ::globfree(&g);
  }
  if (matched == 0) {
    return Error("--crs-rules-glob: pattern " + Quote(pattern) + " matched no files (err=" +
                 (syntax.ok() ? "<nil>" : syntax.message()) + ")");
  }
  return {};
}

// Overwrites existing variables, so values from flags reach code that reads the environment. Call
// it before other threads start, since setenv may not run alongside getenv.
void agentFlags::exportEnv() const {
  ::setenv("QUARN_AGENT_NAME", agentName.c_str(), 1);
  // An empty host key leaves the variable as it is instead of setting it to an empty string.
  if (!hostKey.empty()) ::setenv("QUARN_HOST_KEY", hostKey.c_str(), 1);
  const std::pair<const char*, const std::string*> vars[] = {
      {"QUARN_GRPC_SERVER", &grpcServer},         {"QUARN_CRS_DEFAULT_DIR", &crsDefaultDir},
      {"QUARN_CRS_SETUP_FILE", &crsSetupFile},    {"QUARN_CRS_RULES_GLOB", &crsRulesGlob},
      {"QUARN_GEO_COUNTRY_DB_PATH", &geoCountryDB}, {"QUARN_GEO_CITY_DB_PATH", &geoCityDB},
      {"QUARN_GEO_ASN_DB_PATH", &geoASNDB},       {"QUARN_UA_BAD_BOT_FILE", &botUAFile},
      {"QUARN_JA3_BLACKLIST_FILE", &botJA3File},
  };
  for (const auto& [name, value] : vars) ::setenv(name, value->c_str(), 1);
}

std::string resolveCRS(std::string_view dir, std::string_view name) {
  if (name.empty()) return "";
  if (name.front() == '/' || name.front() == '~') return std::string(name);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir) + "/" + std::string(name);
}

std::string serverNameFor(std::string_view grpcServer, std::string_view explicitName) {
  if (!explicitName.empty()) return std::string(explicitName);
  // Cuts at the last colon, so "grpc.example:8443" gives "grpc.example" and "[::1]:8443" keeps its
  // inner colons and gives "[::1]".
  auto colon = grpcServer.rfind(':');
  return std::string(colon == std::string_view::npos ? grpcServer : grpcServer.substr(0, colon));
}

// Returns the parent of the CRS directory: "/srv/data/crs/" gives "/srv/data", "/crs" gives "/"
// and a bare "crs" gives ".". Trailing slashes go first, or the last one would be taken for the
// separator.
std::string securityDataDir(std::string_view crsDefaultDir) {
  std::string_view d = crsDefaultDir;
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  auto slash = d.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return base::CleanPath(slash == 0 ? std::string_view("/") : d.substr(0, slash));
}

// Reads the pattern once from left to right and checks only its form, not whether files match.
// "[a-c]*.conf" passes, while "[c-a]", "[]" and "[a" are errors.
Error checkGlobSyntax(std::string_view p) {
  const Error bad("syntax error in pattern");
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      // A backslash makes the next character literal, so one at the end of the pattern has nothing
      // to escape.
      if (++i >= p.size()) return bad;
      continue;
    }
    if (c != '[') continue;
    ++i;
    // The negation sign does not count as a member, so "[^]" is still an empty class and fails.
    if (i < p.size() && p[i] == '^') ++i;
    bool any = false;
    while (true) {
      if (i >= p.size()) return bad;
      // Leaves i on the closing bracket; the increment of the outer loop then steps past it.
      if (p[i] == ']' && any) break;
      char lo = p[i];
      if (lo == '\\') {
        if (++i >= p.size()) return bad;
        lo = p[i];
      } else if (lo == ']' || lo == '-') {
        return bad;  // an empty class, or a range without its start
      }
      ++i;
      // For "a-c" lo is 'a' and hi becomes 'c'. In "[a-]" the bracket stands where the end of the
      // range belongs, which is an error.
      if (i < p.size() && p[i] == '-') {
        if (++i >= p.size()) return bad;
        char hi = p[i];
        if (hi == '\\') {
          if (++i >= p.size()) return bad;
          hi = p[i];
        } else if (hi == ']' || hi == '-') {
          return bad;
        }
        if (hi < lo) return bad;
        ++i;
      }
      any = true;
    }
  }
  return {};
}

}  // namespace quarn::cmd
