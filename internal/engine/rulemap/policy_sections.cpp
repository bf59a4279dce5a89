/*
 * Turns the policy sections of a rule-map document into records ready for use. A section is
 * decoded first, then its defaults are filled in, and for the challenge the good-bot names are
 * finally compiled into patterns that the User-Agent check reads. Defaults must follow decoding,
 * because they treat an empty or too small field as not set, whether it was left out or written
 * that way. The default bot list is shared by the defaulting and the compiling step.
 */
#include "internal/engine/rulemap/policy_sections.h"

#include "internal/base/text.h"
#include "internal/engine/rulemap/decode_util.h"

namespace quarn::engine {
namespace {

// One key field when the list is empty: key_field trimmed, else remote_addr.
void defaultKeyFields(const std::string& keyField, std::vector<std::string>& keyFields) {
  // A list that was given wins outright: key_field is then ignored and the entries are kept
  // untrimmed.
  if (!keyFields.empty()) return;
  if (!keyField.empty()) {
    // The emptiness test comes before trimming, so a key_field of blanks yields one empty key and
    // not remote_addr.
    keyFields.emplace_back(base::TrimSpace(keyField));
  } else {
    keyFields.emplace_back("remote_addr");
  }
}

// Only a truly empty string is replaced; a text of blanks counts as written and is kept.
void defaultText(std::string& field, std::string_view fallback) {
  if (field.empty()) field.assign(fallback);
}

// Decides whether an allowlist entry is read as a regex or as plain text. Braces are not in the
// set, so "x{2}y" counts as plain text.
bool holdsPatternChar(std::string_view s) {
  return s.find_first_of(".*+?[]()|^$\\") != std::string_view::npos;
}

}  // namespace

// The list is built on first use and lives until the process ends, so callers may keep the
// reference.
const std::vector<std::string>& defaultGoodBotAllowlist() {
  static const std::vector<std::string> list = {
      "Googlebot",   "Googlebot-Image", "Googlebot-Video",     "Google-InspectionTool", "bingbot",   "BingPreview",
      "DuckDuckBot", "YandexBot",       "Baiduspider",         "Slurp",                 "facebookexternalhit",
      "Twitterbot",  "LinkedInBot",     "Applebot",            "AhrefsBot",             "SemrushBot", "MJ12bot"};
  return list;
}

base::Error DecodeJSON(const base::Json& v, SIEMConfig& out) {
  return decodeRecord(v, out, "SIEMConfig", [](FieldReader& r, SIEMConfig& c) {
    r("enabled", c.Enabled)("webhook_url", c.WebhookURL);
  });
}

// Numbers arrive here exactly as written, zero and negatives included; applyBlockPolicyDefaults
// corrects them afterwards.
base::Error DecodeJSON(const base::Json& v, BlockPolicyConfig& out) {
  return decodeRecord(v, out, "BlockPolicyConfig", [](FieldReader& r, BlockPolicyConfig& c) {
    r("enabled", c.Enabled)("block_after_n_blocks", c.BlockAfterNBlocks)("block_duration_sec", c.BlockDurationSec)(
        "key_field", c.KeyField)("key_fields", c.KeyFields);
  });
}

base::Error DecodeJSON(const base::Json& v, L7FloodConfig& out) {
  return decodeRecord(v, out, "L7FloodConfig", [](FieldReader& r, L7FloodConfig& c) {
    r("enabled", c.Enabled)("max_requests", c.MaxRequests)("window_sec", c.WindowSec)("key_field", c.KeyField)(
        "key_fields", c.KeyFields);
  });
}

base::Error DecodeJSON(const base::Json& v, SSRFBlocklistConfig& out) {
  return decodeRecord(v, out, "SSRFBlocklistConfig", [](FieldReader& r, SSRFBlocklistConfig& c) {
    r("ssrf_blocklist_path", c.SSRFBlocklistPath)("ssrf_blocklist", c.SSRFBlocklist);
  });
}

// A new setting needs its key here, or it is ignored as unknown. goodBotRegex has no key: it is
// derived from the allowlist by PrepareChallengeCfg. Note that custom_block_html is the page that
// goes with the custom_waf_block templates.
base::Error DecodeJSON(const base::Json& v, ChallengeConfig& out) {
  return decodeRecord(v, out, "ChallengeConfig", [](FieldReader& r, ChallengeConfig& c) {
    r("enabled", c.Enabled)("type", c.Type)("site_key", c.SiteKey)("secret_key", c.SecretKey)(
        "cookie_ttl_sec", c.CookieTTLSec)("trigger", c.Trigger)("simulation", c.Simulation)(
        "ip_rep_enabled", c.IPRepEnabled)("ip_rep_block_level1", c.IPRepBlockLevel1)(
        "ip_rep_block_level2", c.IPRepBlockLevel2)("good_bot_allowlist", c.GoodBotAllowlist)(
        "custom_js_challenge_html", c.CustomJSChallengeHTML)("custom_click_puzzle_html", c.CustomClickPuzzleHTML)(
        "custom_ip_rep_block_html", c.CustomIPRepBlockHTML)("custom_block_html", c.CustomBlockHTML)(
        "custom_policy_block_html", c.CustomPolicyBlockHTML)("custom_geo_block_html", c.CustomGeoBlockHTML)(
        "waf_block_format", c.WAFBlockFormat)("policy_block_format", c.PolicyBlockFormat)(
        "geo_block_format", c.GeoBlockFormat)("ip_rep_block_format", c.IPRepBlockFormat)(
        "custom_waf_block_json", c.CustomWAFBlockJSON)("custom_policy_block_json", c.CustomPolicyBlockJSON)(
        "custom_geo_block_json", c.CustomGeoBlockJSON)("custom_ip_rep_block_json", c.CustomIPRepBlockJSON)(
        "custom_waf_block_xml", c.CustomWAFBlockXML)("custom_policy_block_xml", c.CustomPolicyBlockXML)(
        "custom_geo_block_xml", c.CustomGeoBlockXML)("custom_ip_rep_block_xml", c.CustomIPRepBlockXML);
  });
}

void applyBlockPolicyDefaults(BlockPolicyConfig& c) {
  defaultKeyFields(c.KeyField, c.KeyFields);
  // Anything below 1 means not set, so 0 and -1 both become 5, while 1 is kept.
  if (c.BlockAfterNBlocks < 1) c.BlockAfterNBlocks = 5;
  if (c.BlockDurationSec < 1) c.BlockDurationSec = 3600;
}

// Only the key is defaulted; the request limit and the window keep their decoded values, zero
// included.
void applyL7FloodDefaults(L7FloodConfig& c) { defaultKeyFields(c.KeyField, c.KeyFields); }

// Afterwards no page or template text is empty. The four block formats and the secret key get no
// default and may still be empty.
void applyChallengeDefaults(ChallengeConfig& c) {
  defaultText(c.Type, "js_challenge");
  if (c.CookieTTLSec < 1) c.CookieTTLSec = 3600;
  defaultText(c.Trigger, "always");
  if (c.GoodBotAllowlist.empty()) c.GoodBotAllowlist = defaultGoodBotAllowlist();
  defaultText(c.CustomJSChallengeHTML, DefaultJSChallengeHTML());
  defaultText(c.CustomClickPuzzleHTML, DefaultClickPuzzleHTML());
  defaultText(c.CustomIPRepBlockHTML, DefaultIPRepBlockHTML());
  defaultText(c.CustomBlockHTML, DefaultWAFBlockHTML());
  defaultText(c.CustomPolicyBlockHTML, DefaultPolicyBlockHTML());
  defaultText(c.CustomGeoBlockHTML, DefaultGeoBlockHTML());
  defaultText(c.CustomWAFBlockJSON, kDefaultWAFBlockJSON);
  // Policy and geo blocks share one template, in JSON as in XML.
  defaultText(c.CustomPolicyBlockJSON, kDefaultMessageBlockJSON);
  defaultText(c.CustomGeoBlockJSON, kDefaultMessageBlockJSON);
  defaultText(c.CustomIPRepBlockJSON, kDefaultIPRepBlockJSON);
  defaultText(c.CustomWAFBlockXML, kDefaultWAFBlockXML);
  defaultText(c.CustomPolicyBlockXML, kDefaultMessageBlockXML);
  defaultText(c.CustomGeoBlockXML, kDefaultMessageBlockXML);
  defaultText(c.CustomIPRepBlockXML, kDefaultIPRepBlockXML);
}

namespace {

// Keeps the order of the entries but may return fewer, so an index into the result does not
// identify an allowlist entry.
std::vector<base::Regex> compileGoodBots(const std::vector<std::string>& entries) {
  std::vector<base::Regex> compiled;
  compiled.reserve(entries.size());
  for (const auto& raw : entries) {
    std::string_view entry = base::TrimSpace(raw);
    // Without this skip the pattern would be a bare "(?i)", which matches every User-Agent.
    if (entry.empty()) continue;
    std::string pattern = "(?i)";
    // "bing.bot" is compiled as it stands, so its dot matches any character and "BINGxBOT" passes.
    // "x{2}y" is quoted and matches only that text.
    if (holdsPatternChar(entry)) {
      pattern.append(entry);
    } else {
      pattern += base::QuoteMeta(entry);
    }
    auto re = base::Regex::Compile(pattern);
    // An entry such as "Yandex(Bot" does not compile and is dropped, leaving the others in force.
    if (re.ok()) compiled.push_back(std::move(*re));
  }
  return compiled;
}

}  // namespace

void PrepareChallengeCfg(ChallengeConfig* c) {
  if (c == nullptr) return;
  // Most documents carry the default names (the built-in one writes them
  // out); their patterns are compiled once per process and shared, since a
  // compiled Regex is read-only and copies share the program.
  static const std::vector<base::Regex> defaults = compileGoodBots(defaultGoodBotAllowlist());
  // The comparison depends on order: the same names in another order are compiled afresh. An empty
  // allowlist is left empty here and only the patterns are filled.
  if (c->GoodBotAllowlist.empty() || c->GoodBotAllowlist == defaultGoodBotAllowlist()) {
    c->goodBotRegex = defaults;
    return;
  }
  c->goodBotRegex = compileGoodBots(c->GoodBotAllowlist);
}

// Before PrepareChallengeCfg has run there are no patterns, so the answer is false for every
// client.
bool ChallengeConfig::IsGoodBot(std::string_view userAgent) const {
  // Needed because a pattern such as ".*" would also match an empty text.
  if (userAgent.empty()) return false;
  for (const auto& re : goodBotRegex) {
    if (re.Match(userAgent)) return true;
  }
  return false;
}

std::chrono::seconds ChallengeConfig::CookieTTL() const {
  // Covers a record that never went through applyChallengeDefaults; the fallback equals the 3600
  // seconds set there.
  if (CookieTTLSec > 0) return std::chrono::seconds(CookieTTLSec);
  return std::chrono::hours(1);
}

}  // namespace quarn::engine
