// Policy sections of the rule-map document that the pipeline and the request
// gate apply: SIEM, block policy, SSRF blocklist, HTTP-flood limit, challenge.
//
// Each record is decoded by `DecodeJSON` with the reader rules of
// internal/base/json.h (case-insensitive keys, unknown keys ignored, a value
// of the wrong type fails the whole record); the `apply*Defaults` functions
// then fill the fields that parsing defaults. Secrets held here (the
// challenge secret) are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/regex.h"
#include "internal/base/result.h"

namespace quarn::engine {

struct SIEMConfig {
  bool Enabled = false;
  std::string WebhookURL;
};

struct BlockPolicyConfig {
  bool Enabled = false;
  int64_t BlockAfterNBlocks = 0;
  int64_t BlockDurationSec = 0;
  std::string KeyField;
  std::vector<std::string> KeyFields;
};

struct L7FloodConfig {
  bool Enabled = false;
  int64_t MaxRequests = 0;  // no default: below 1 lets every request through
  int64_t WindowSec = 0;    // no default
  std::string KeyField;
  std::vector<std::string> KeyFields;
};

struct SSRFBlocklistConfig {
  std::string SSRFBlocklistPath;
  std::vector<std::string> SSRFBlocklist;
};

struct ChallengeConfig {
  bool Enabled = false;
  std::string Type;
  std::string SiteKey;
  // Source of the key that signs every challenge artefact, and the CAPTCHA
  // service's secret. May be empty: the challenge signer then uses a random
  // key of its own process (and warns once). Never logged.
  std::string SecretKey;
  int64_t CookieTTLSec = 0;
  std::string Trigger;
  bool Simulation = false;
  bool IPRepEnabled = false;
  bool IPRepBlockLevel1 = false;
  bool IPRepBlockLevel2 = false;
  std::vector<std::string> GoodBotAllowlist;
  std::string CustomJSChallengeHTML;
  std::string CustomClickPuzzleHTML;
  std::string CustomIPRepBlockHTML;
  std::string CustomBlockHTML;
  std::string CustomPolicyBlockHTML;
  std::string CustomGeoBlockHTML;
  std::string WAFBlockFormat;
  std::string PolicyBlockFormat;
  std::string GeoBlockFormat;
  std::string IPRepBlockFormat;
  std::string CustomWAFBlockJSON;
  std::string CustomPolicyBlockJSON;
  std::string CustomGeoBlockJSON;
  std::string CustomIPRepBlockJSON;
  std::string CustomWAFBlockXML;
  std::string CustomPolicyBlockXML;
  std::string CustomGeoBlockXML;
  std::string CustomIPRepBlockXML;
  // One case-insensitive, unanchored pattern per usable allowlist entry.
  std::vector<base::Regex> goodBotRegex;

  // True when one of the good-bot patterns matches anywhere in the
  // User-Agent (tried in list order); false for an empty User-Agent.
  // Safe from any thread once PrepareChallengeCfg has run.
  bool IsGoodBot(std::string_view userAgent) const;
  // cookie_ttl_sec seconds when positive, else one hour.
  std::chrono::seconds CookieTTL() const;
};

// The 17 crawler names an empty good-bot allowlist takes.
const std::vector<std::string>& defaultGoodBotAllowlist();

// Where every built-in page takes the product logo from and links to.
inline constexpr std::string_view kProductLogoURL = "https://quarn.example/assets/logo.svg";
inline constexpr std::string_view kProductSiteURL = "https://quarn.example/";

// Built-in pages and templates of the request gate, built once, on first use.
// The first three are the default custom challenge pages (a frame of their
// own, challenge_custom_pages.cpp); the block pages share another.
const std::string& DefaultJSChallengeHTML();
const std::string& DefaultClickPuzzleHTML();
const std::string& DefaultIPRepBlockHTML();
const std::string& DefaultWAFBlockHTML();
const std::string& DefaultPolicyBlockHTML();
const std::string& DefaultGeoBlockHTML();
extern const std::string_view kDefaultWAFBlockJSON;
extern const std::string_view kDefaultMessageBlockJSON;  // policy and geo
extern const std::string_view kDefaultIPRepBlockJSON;
extern const std::string_view kDefaultWAFBlockXML;
extern const std::string_view kDefaultMessageBlockXML;  // policy and geo
extern const std::string_view kDefaultIPRepBlockXML;

base::Error DecodeJSON(const base::Json& v, SIEMConfig& out);
base::Error DecodeJSON(const base::Json& v, BlockPolicyConfig& out);
base::Error DecodeJSON(const base::Json& v, L7FloodConfig& out);
base::Error DecodeJSON(const base::Json& v, SSRFBlocklistConfig& out);
base::Error DecodeJSON(const base::Json& v, ChallengeConfig& out);

// Defaults applied once a section has decoded.
void applyBlockPolicyDefaults(BlockPolicyConfig& c);
void applyL7FloodDefaults(L7FloodConfig& c);
void applyChallengeDefaults(ChallengeConfig& c);

// Compiles GoodBotAllowlist (or the default list when it is empty) into
// goodBotRegex: entries trimmed, empty ones skipped, entries without any of
// . * + ? [ ] ( ) | ^ $ \ quoted, "(?i)" in front, bad patterns skipped.
// Does nothing for nullptr.
void PrepareChallengeCfg(ChallengeConfig* c);

}  // namespace quarn::engine
