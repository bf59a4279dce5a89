#include "internal/config/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <variant>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quarn::config {
namespace {

namespace fs = std::filesystem;

using Setter = std::function<base::Error(Config&, const std::string& text, const std::string& key)>;

base::Result<int64_t> parseInt(const std::string& raw) {
  std::string s(base::TrimASCIISpace(raw));
  if (s.empty()) return int64_t{0};
  // Base prefixes are honoured: "0x10" is 16 and "010" is 8.
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(begin, &end, 0);
  if (errno == 0 && end != begin && *end == '\0') return static_cast<int64_t>(v);
  // A number with a fraction converts by truncation.
  errno = 0;
  double d = std::strtod(begin, &end);
  if (errno == 0 && end != begin && *end == '\0' && d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(d);
  return base::Error("cannot parse \"" + raw + "\" as int");
}

base::Result<bool> parseBool(const std::string& raw) {
  static const std::map<std::string, bool> kWords = {
      {"1", true},     {"t", true},      {"T", true},     {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false},    {"f", false},     {"F", false},    {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = kWords.find(std::string(base::TrimASCIISpace(raw)));
  if (it != kWords.end()) return it->second;
  if (base::TrimASCIISpace(raw).empty()) return false;
  return base::Error("cannot parse \"" + raw + "\" as bool");
}

template <class Section>
Setter textField(Section Config::*section, std::string Section::*field) {
  return [=](Config& c, const std::string& v, const std::string&) {
    (c.*section).*field = v;
    return base::Error();
  };
}
template <class Section>
Setter intField(Section Config::*section, int64_t Section::*field) {
  return [=](Config& c, const std::string& v, const std::string& key) {
    auto n = parseInt(v);
    if (!n.ok()) return n.error().wrap("decode " + key);
    (c.*section).*field = n.value();
    return base::Error();
  };
}
template <class Section>
Setter boolField(Section Config::*section, bool Section::*field) {
  return [=](Config& c, const std::string& v, const std::string& key) {
    auto b = parseBool(v);
    if (!b.ok()) return b.error().wrap("decode " + key);
    (c.*section).*field = b.value();
    return base::Error();
  };
}

struct Key {
  std::string path;                    // dotted, lower case
  std::optional<std::string> fallback;  // registered default
  Setter set;                          // empty: the key reaches no field
};

std::vector<Key> keys() {
  using C = Config;
  auto S = &C::Server;
  auto D = &C::Database;
  auto J = &C::JWT;
  auto R = &C::CRS;
  auto M = &C::MTLS;
  auto E = &C::SMTP;
  auto L = &C::Logs;
  auto G = &C::Geo;
  auto B = &C::BotDefaults;
  using SC = ServerConfig;
  std::vector<Key> k = {
      {"server.env", "development", textField(S, &SC::Env)},
      {"server.http_addr", ":9087", textField(S, &SC::HTTPAddr)},
      {"server.agent_grpc_addr", ":9090", textField(S, &SC::AgentGRPCAddr)},
      {"server.grpc_domain", "", textField(S, &SC::GRPCDomain)},
      {"server.cors_enabled", "false", boolField(S, &SC::CORSEnabled)},
      {"server.cors_allow_origins", "", textField(S, &SC::CORSAllowOrigins)},
      {"server.cors_allow_methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS", textField(S, &SC::CORSAllowMethods)},
      {"server.cors_allow_headers", "Origin,Content-Type,Accept,Authorization", textField(S, &SC::CORSAllowHeaders)},
      {"server.cors_expose_headers", "", textField(S, &SC::CORSExposeHeaders)},
      {"server.cors_allow_credentials", "false", boolField(S, &SC::CORSAllowCredentials)},
      {"server.cors_max_age_sec", "600", intField(S, &SC::CORSMaxAgeSec)},
      {"server.security_headers_enabled", "true", boolField(S, &SC::SecurityHeadersEnabled)},
      {"server.rate_limit_enabled", "true", boolField(S, &SC::RateLimitEnabled)},
      {"server.rate_limit_max", "120", intField(S, &SC::RateLimitMax)},
      {"server.rate_limit_expiration_sec", "60", intField(S, &SC::RateLimitExpirationSec)},
      {"server.rate_limit_auth_max", "30", intField(S, &SC::RateLimitAuthMax)},
      {"server.rate_limit_auth_expiration_sec", "60", intField(S, &SC::RateLimitAuthExpirationSec)},
      {"server.rate_limit_otp_max", "5", intField(S, &SC::RateLimitOTPMax)},
      {"server.rate_limit_otp_expiration_sec", "300", intField(S, &SC::RateLimitOTPExpirationSec)},
      {"server.rate_limit_renew_max", "10", intField(S, &SC::RateLimitRenewMax)},
      {"server.rate_limit_renew_expiration_sec", "60", intField(S, &SC::RateLimitRenewExpirationSec)},
      {"server.rate_limit_read_max", "240", intField(S, &SC::RateLimitReadMax)},
      {"server.rate_limit_read_expiration_sec", "60", intField(S, &SC::RateLimitReadExpirationSec)},
      {"server.rate_limit_write_max", "120", intField(S, &SC::RateLimitWriteMax)},
      {"server.rate_limit_write_expiration_sec", "60", intField(S, &SC::RateLimitWriteExpirationSec)},
      {"server.rate_limit_register_max", "10", intField(S, &SC::RateLimitRegisterMax)},
      {"server.rate_limit_register_expiration_sec", "300", intField(S, &SC::RateLimitRegisterExpirationSec)},
      {"server.rate_limit_login_max", "20", intField(S, &SC::RateLimitLoginMax)},
      {"server.rate_limit_login_expiration_sec", "60", intField(S, &SC::RateLimitLoginExpirationSec)},
      {"server.rate_limit_agent_max", "300", intField(S, &SC::RateLimitAgentMax)},
      {"server.rate_limit_agent_expiration_sec", "60", intField(S, &SC::RateLimitAgentExpirationSec)},
      {"server.login_max_attempts", "5", intField(S, &SC::LoginMaxAttempts)},
      {"server.login_lock_minutes", "15", intField(S, &SC::LoginLockMinutes)},
      {"server.base_url", std::nullopt, textField(S, &SC::BaseURL)},
      {"server.frontend_path", "frontend", textField(S, &SC::FrontendPath)},
      {"database.host", "localhost", textField(D, &DatabaseConfig::Host)},
      {"database.port", "5432", intField(D, &DatabaseConfig::Port)},
      {"database.name", std::nullopt, textField(D, &DatabaseConfig::Name)},
      {"database.user", std::nullopt, textField(D, &DatabaseConfig::User)},
      {"database.password", std::nullopt, textField(D, &DatabaseConfig::Password)},
      {"database.sslmode", "disable", textField(D, &DatabaseConfig::SSLMode)},
      {"jwt.secret", "", textField(J, &JWTConfig::Secret)},
      {"jwt.expire_hours", "72", intField(J, &JWTConfig::ExpireHours)},
      {"crs.default_dir", "security-data/crs", textField(R, &CRSConfig::DefaultDir)},
      {"crs.setup_file", "coreruleset/crs-setup.conf.example", textField(R, &CRSConfig::CRSSetup)},
      {"crs.rules_glob", "coreruleset/rules/*.conf", textField(R, &CRSConfig::CRSRules)},
      {"mtls.certs_dir", "certs", textField(M, &MTLSConfig::CertsDir)},
      {"mtls.cert_validity_days", "365", intField(M, &MTLSConfig::CertValidityDays)},
      {"mtls.server_cert_auto_renew", "true", boolField(M, &MTLSConfig::ServerCertAutoRenew)},
      {"mtls.server_cert_renew_before_days", "30", intField(M, &MTLSConfig::ServerCertRenewBefore)},
      {"smtp.host", "sandbox.smtp.invalid", textField(E, &SMTPConfig::Host)},
      {"smtp.port", "587", intField(E, &SMTPConfig::Port)},
      {"smtp.username", std::nullopt, textField(E, &SMTPConfig::Username)},
      {"smtp.password", std::nullopt, textField(E, &SMTPConfig::Password)},
      {"smtp.from", "Quarn WAF <no-reply@quarn.invalid>", textField(E, &SMTPConfig::From)},
      {"smtp.encryption", "auto", textField(E, &SMTPConfig::Encryption)},
      {"smtp.otp_expiry_min", "10", intField(E, &SMTPConfig::OTPExpiryMin)},
      {"logs.cache_ttl_sec", "0", intField(L, &LogsConfig::CacheTTLSec)},
      {"geo.country_db_path", "security-data/geoip/country.mmdb", textField(G, &GeoConfig::CountryDBPath)},
      {"geo.city_db_path", "security-data/geoip/city.mmdb", textField(G, &GeoConfig::CityDBPath)},
      {"geo.asn_db_path", "security-data/geoip/asn.mmdb", textField(G, &GeoConfig::ASNDBPath)},
      {"geo.maxmind_license_key", "", textField(G, &GeoConfig::MaxMindLicenseKey)},
      // Registered under the section name "bot_defaults", which names no
      // field: these defaults never reach the record.
      {"bot_defaults.ua_bad_bot_file", "security-data/user-agents/bot.txt", nullptr},
      {"bot_defaults.ja3_blacklist_file", "security-data/ja3/ja3.txt", nullptr},
      // A section spelt like the field ("botdefaults") does fill it.
      {"botdefaults.ua_bad_bot_file", std::nullopt, textField(B, &BotDefaultsConfig::UABadBotFile)},
      {"botdefaults.ja3_blacklist_file", std::nullopt, textField(B, &BotDefaultsConfig::JA3BlacklistFile)},
  };
  return k;
}

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string envName(const std::string& path) {
  std::string n = "QUARN_" + base::ToUpperASCII(path);
  for (char& c : n)
    if (c == '.') c = '_';
  return n;
}

std::optional<fs::path> findConfigFile() {
  static const char* kCandidates[] = {"config.json",       "config.toml",  "config.yaml", "config.yml",
                                      "config.properties", "config.props", "config.prop", "config.hcl",
                                      "config.tfvars",     "config.dotenv", "config.env", "config.ini",
                                      "config"};
  for (const fs::path& dir : {fs::path("config"), fs::path(".")}) {
    for (const char* name : kCandidates) {
      std::error_code ec;
      fs::path p = dir / name;
      if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p;
    }
  }
  return std::nullopt;
}

// Flattens the YAML document into lower-case dotted keys. A key holding a
// list or a map where a value is expected keeps a marker so decoding fails.
void flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, std::optional<std::string>>& out) {
  if (!node.IsMap()) return;
  for (const auto& kv : node) {
    std::string key = base::ToLower(kv.first.as<std::string>(""));
    std::string path = prefix.empty() ? key : prefix + "." + key;
    const YAML::Node& v = kv.second;
    if (v.IsMap()) {
      flatten(v, path, out);
    } else if (v.IsScalar()) {
      out[path] = v.Scalar();
    } else if (v.IsNull()) {
      out[path] = std::string();
    } else {
      out[path] = std::nullopt;
    }
  }
}

}  // namespace

std::string DatabaseConfig::DSN() const {
  return "postgres://" + User + ":" + Password + "@" + Host + ":" + std::to_string(Port) + "/" + Name +
         "?sslmode=" + SSLMode;
}

base::Result<Config> Load() {
  std::map<std::string, std::optional<std::string>> file;
  if (auto path = findConfigFile()) {
    std::ifstream in(*path);
    if (!in) return base::Error("read config file " + path->string());
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      YAML::Node doc = YAML::Load(ss.str());
      flatten(doc, "", file);
    } catch (const YAML::Exception& e) {
      return base::Error("parse config file " + path->string() + ": " + e.what());
    }
  }

  Config c;
  for (const Key& k : keys()) {
    if (!k.set) continue;
    std::optional<std::string> value;
    auto inFile = file.find(k.path);
    bool known = k.fallback.has_value() || inFile != file.end();
    if (known) value = env(envName(k.path));
    if (!value && inFile != file.end()) {
      if (!inFile->second) return base::Error("decode " + k.path + ": expected a single value");
      value = inFile->second;
    }
    if (!value) value = k.fallback;
    if (!value) continue;
    if (auto err = k.set(c, *value, k.path); !err.ok()) return err;
  }

  if (c.JWT.ExpireHours <= 0) c.JWT.ExpireHours = 72;
  if (base::TrimSpace(c.JWT.Secret).empty()) {
    base::Log("[SECURITY WARNING] insecure JWT secret detected. Set QUARN_JWT_SECRET to a strong random value before production.");
  }
  if (c.MTLS.CertsDir.empty()) c.MTLS.CertsDir = "certs";
  if (c.MTLS.CertValidityDays <= 0) c.MTLS.CertValidityDays = 365;
  if (c.MTLS.ServerCertRenewBefore <= 0 && c.MTLS.ServerCertAutoRenew) c.MTLS.ServerCertRenewBefore = 30;
  if (c.SMTP.OTPExpiryMin <= 0) c.SMTP.OTPExpiryMin = 10;

  struct Older {
    const char* current;
    const char* older;
    std::string* field;
  } older[] = {
      {"QUARN_MTLS_CERTS_DIR", "QUARN_TLS_GEN_CLIENT_DIR", &c.MTLS.CertsDir},
      {"QUARN_CRS_DEFAULT_DIR", "QUARN_CRS_DIR", &c.CRS.DefaultDir},
      {"QUARN_GEO_COUNTRY_DB_PATH", "QUARN_GEOIP_DB_PATH", &c.Geo.CountryDBPath},
      {"QUARN_GEO_CITY_DB_PATH", "QUARN_GEOIP_CITY_DB_PATH", &c.Geo.CityDBPath},
      {"QUARN_GEO_ASN_DB_PATH", "QUARN_GEOIP_ASN_DB_PATH", &c.Geo.ASNDBPath},
  };
  for (const Older& o : older) {
    if (env(o.current)) continue;
    if (auto v = env(o.older)) *o.field = *v;
  }
  return c;
}

}  // namespace quarn::config
