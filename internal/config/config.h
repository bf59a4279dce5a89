// The agent's configuration file: YAML "config" (searched in ./config, then
// the working directory; a missing file is no error), built-in defaults, and
// environment overrides `QUARN_<SECTION>_<KEY>`. The agent reads the CRS and
// GeoIP settings; the other sections are loaded and repaired the same way.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/result.h"

namespace quarn::config {

struct ServerConfig {
  std::string Env;
  std::string HTTPAddr;
  std::string AgentGRPCAddr;
  std::string GRPCDomain;
  bool CORSEnabled = false;
  std::string CORSAllowOrigins;
  std::string CORSAllowMethods;
  std::string CORSAllowHeaders;
  std::string CORSExposeHeaders;
  bool CORSAllowCredentials = false;
  int64_t CORSMaxAgeSec = 0;
  bool SecurityHeadersEnabled = false;
  bool RateLimitEnabled = false;
  int64_t RateLimitMax = 0;
  int64_t RateLimitExpirationSec = 0;
  int64_t RateLimitAuthMax = 0;
  int64_t RateLimitAuthExpirationSec = 0;
  int64_t RateLimitOTPMax = 0;
  int64_t RateLimitOTPExpirationSec = 0;
  int64_t RateLimitRenewMax = 0;
  int64_t RateLimitRenewExpirationSec = 0;
  int64_t RateLimitReadMax = 0;
  int64_t RateLimitReadExpirationSec = 0;
  int64_t RateLimitWriteMax = 0;
  int64_t RateLimitWriteExpirationSec = 0;
  int64_t RateLimitRegisterMax = 0;
  int64_t RateLimitRegisterExpirationSec = 0;
  int64_t RateLimitLoginMax = 0;
  int64_t RateLimitLoginExpirationSec = 0;
  int64_t RateLimitAgentMax = 0;
  int64_t RateLimitAgentExpirationSec = 0;
  int64_t LoginMaxAttempts = 0;
  int64_t LoginLockMinutes = 0;
  std::string BaseURL;
  std::string FrontendPath;
};

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Name;
  std::string User;
  std::string Password;
  std::string SSLMode;
  // "postgres://user:password@host:port/name?sslmode=mode", values as they are.
  std::string DSN() const;
};

struct JWTConfig {
  std::string Secret;
  int64_t ExpireHours = 0;
};

struct CRSConfig {
  std::string DefaultDir;
  std::string CRSSetup;
  std::string CRSRules;
};

struct MTLSConfig {
  std::string CertsDir;
  int64_t CertValidityDays = 0;
  bool ServerCertAutoRenew = false;
  int64_t ServerCertRenewBefore = 0;
};

struct SMTPConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string From;
  std::string Encryption;
  int64_t OTPExpiryMin = 0;
};

struct LogsConfig {
  int64_t CacheTTLSec = 0;
};

struct GeoConfig {
  std::string CountryDBPath;
  std::string CityDBPath;
  std::string ASNDBPath;
  std::string MaxMindLicenseKey;
};

struct BotDefaultsConfig {
  std::string UABadBotFile;
  std::string JA3BlacklistFile;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  JWTConfig JWT;
  CRSConfig CRS;
  MTLSConfig MTLS;
  SMTPConfig SMTP;
  LogsConfig Logs;
  GeoConfig Geo;
  BotDefaultsConfig BotDefaults;
};

// Reads file, defaults and environment into a fresh record. A missing file is
// no error; an unreadable or malformed file, or a value that does not convert
// to its key's type, is.
base::Result<Config> Load();

}  // namespace quarn::config
