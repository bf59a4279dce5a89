/*
 * Turns a bot-protection config section into ready-to-match lists and scores requests against
 * them. Decoding fills the plain fields, defaulting merges built-in lists with configured ones,
 * and preparation derives the regexes and fingerprint sets that detection reads. Detection
 * consults only those derived members, so preparation must run again after a list changes. Checks
 * go from TLS fingerprint to user agent to headers, and the first one that decides ends the
 * evaluation.
 */
#include "internal/engine/bot/bot_protection.h"

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/engine/bot/default_lists.h"

namespace quarn::engine {

namespace {

// One of these characters makes a list entry a regex; without them it is matched literally.
// "curl/7.0" therefore counts as a pattern, and its dot matches any character.
constexpr std::string_view kPatternChars = ".*+?[]()|^$\\";

void AppendNew(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::string entry) {
  if (entry.empty() || seen.count(entry) != 0) return;
  seen.insert(entry);
  out.push_back(std::move(entry));
}

// An empty result has two causes: no usable entries, which is silent, or a compile failure, which
// is logged. Either way the matching check is skipped.
std::optional<base::Regex> PrepareList(const std::vector<std::string>& list, std::string_view name) {
  base::Error err;
  auto re = buildCombinedRegex(list, &err);
  if (!err.ok()) {
    // The list stays inactive as specified, but not without a trace.
    base::Log("[bot] " + std::string(name) + " does not compile and has no effect: " + err.message());
  }
  return re;
}

// Builds the key form for the direct map lookup: "accept-LANGUAGE" becomes "Accept-Language". Only
// ASCII letters change.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace

base::Result<BotProtectionConfig> DecodeBotProtectionJSON(const base::Json& section) {
  BotProtectionConfig cfg;
  // A null section is valid and yields the struct's initial values.
  if (section.is_null()) return cfg;
  if (!section.is_object())
    return base::Error("bot_protection: cannot unmarshal " + std::string(base::JSONTypeName(section)) + " into object");
  // Every field is read before any error is examined, so with several bad fields the first in this
  // order is reported.
  base::Error errs[] = {
      base::ReadField(section, "enabled", cfg.Enabled),
      base::ReadField(section, "mode", cfg.Mode),
      base::ReadField(section, "base_score", cfg.BaseScore),
      base::ReadField(section, "empty_ua_block", cfg.EmptyUABlock),
      base::ReadField(section, "ua_blocklist", cfg.UABlocklist),
      base::ReadField(section, "ua_allowlist", cfg.UAAllowlist),
      base::ReadField(section, "ja3_blocklist", cfg.JA3Blocklist),
      base::ReadField(section, "ja3_allowlist", cfg.JA3Allowlist),
      base::ReadField(section, "header_checks", cfg.HeaderChecks),
  };
  for (const auto& e : errs)
    if (!e.ok()) return e.wrap("bot_protection");
  return cfg;
}

base::Result<BotProtectionConfig> DecodeBotProtectionSection(const base::Json& section) {
  auto cfg = DecodeBotProtectionJSON(section);
  if (!cfg.ok()) return cfg.error();
  ApplyBotProtectionDefaults(cfg.value());
  return cfg;
}

void ApplyBotProtectionDefaults(BotProtectionConfig& cfg) {
  ApplyBotProtectionDefaults(cfg, DefaultBadBotUABlocklist(), DefaultJA3Blocklist());
}

void ApplyBotProtectionDefaults(BotProtectionConfig& cfg, const std::vector<std::string>& defaultUA,
                                const std::vector<std::string>& defaultJA3) {
  if (cfg.Mode.empty()) cfg.Mode = "log";
  // Zero and negative scores also become 100, so a block verdict cannot carry a score below 1
  // after defaulting.
  if (cfg.BaseScore < 1) cfg.BaseScore = 100;

  // Defaults come first and configured entries are added to them, never replacing them. Duplicates
  // are compared by exact text here, so "Curl" and "curl" both stay.
  std::vector<std::string> ua(defaultUA);
  std::unordered_set<std::string> seenUA(ua.begin(), ua.end());
  for (const auto& e : cfg.UABlocklist) AppendNew(ua, seenUA, e);
  cfg.UABlocklist = std::move(ua);

  std::vector<std::string> ja3(defaultJA3);
  std::unordered_set<std::string> seenJA3(ja3.begin(), ja3.end());
  // Lowercasing and trimming before the comparison lets " AB12 " collapse into an existing "ab12".
  for (const auto& e : cfg.JA3Blocklist) AppendNew(ja3, seenJA3, std::string(base::TrimSpace(base::ToLower(e))));
  cfg.JA3Blocklist = std::move(ja3);

  PrepareBotProtection(&cfg);
}

void PrepareBotProtection(BotProtectionConfig* cfg) {
  if (cfg == nullptr) return;
  cfg->uaBlockRegex = PrepareList(cfg->UABlocklist, "ua_blocklist");
  cfg->uaAllowRegex = PrepareList(cfg->UAAllowlist, "ua_allowlist");
  auto block = normalizeJA3List(cfg->JA3Blocklist);
  cfg->ja3BlockSet = std::unordered_set<std::string>(block.begin(), block.end());
  auto allow = normalizeJA3List(cfg->JA3Allowlist);
  cfg->ja3AllowSet = std::unordered_set<std::string>(allow.begin(), allow.end());
}

// Joins the entries into one case-insensitive alternation: {"curl", " ", "bot.*x"} gives
// (?i)(?:curl|bot.*x). Because they compile together, one malformed entry disables the whole list.
// err is written only on a compile failure.
std::optional<base::Regex> buildCombinedRegex(const std::vector<std::string>& entries, base::Error* err) {
  std::string joined;
  bool any = false;
  for (const auto& raw : entries) {
    std::string_view e = base::TrimSpace(raw);
    if (e.empty()) continue;
    if (any) joined += '|';
    any = true;
    if (e.find_first_of(kPatternChars) == std::string_view::npos) {
      joined += base::QuoteMeta(e);
    } else {
      joined.append(e);
    }
  }
  // Without this, an empty alternation would compile and match every user agent.
  if (!any) return std::nullopt;
  auto re = base::Regex::Compile("(?i)(?:" + joined + ")");
  if (!re.ok()) {
    if (err) *err = re.error();
    return std::nullopt;
  }
  return std::move(re).value();
}

std::vector<std::string> normalizeJA3List(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    std::string n(base::TrimSpace(base::ToLower(e)));
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::string getHeader(const domain::HeaderMap* headers, std::string_view name) {
  if (headers == nullptr) return {};
  auto it = headers->find(CanonicalHeaderName(name));
  if (it != headers->end() && !it->second.empty()) return std::string(base::TrimSpace(it->second.front()));
  // Handles keys stored in another case, or a canonical key that has no values. This costs a full
  // scan of the map.
  std::string lower = base::ToLower(name);
  for (const auto& [key, values] : *headers) {
    if (values.empty()) continue;
    if (base::ToLower(key) == lower) return std::string(base::TrimSpace(values.front()));
  }
  return {};
}

BotVerdict BotDetect(const domain::IncomingRequest& req, const BotProtectionConfig* cfg) {
  if (cfg == nullptr || !cfg->Enabled || cfg->Mode == "off") return {};

  if (!req.JA3.empty() && (!cfg->ja3AllowSet.empty() || !cfg->ja3BlockSet.empty())) {
    std::string fp(base::TrimSpace(base::ToLower(req.JA3)));
    if (!fp.empty()) {
      // Allow is tested before block, so a fingerprint in both sets passes, and the user agent and
      // header checks are skipped too.
      if (cfg->ja3AllowSet.count(fp) != 0) return {0, "BOT_JA3_ALLOW", ""};
      if (cfg->ja3BlockSet.count(fp) != 0) return {cfg->BaseScore, "BOT_JA3_BLOCK", "ja3:" + fp};
    }
  }

  std::string_view ua = base::TrimSpace(req.UserAgent);
  // Runs before the empty check, so an allow pattern that matches empty text, such as ".*", also
  // admits a missing user agent.
  if (cfg->uaAllowRegex && cfg->uaAllowRegex->Match(ua)) return {0, "BOT_UA_ALLOW", ""};
  if (cfg->EmptyUABlock && (ua.empty() || ua == "-")) return {cfg->BaseScore, "BOT_UA_EMPTY", "empty_ua"};
  if (cfg->uaBlockRegex && cfg->uaBlockRegex->Match(ua))
    return {cfg->BaseScore, "BOT_UA_BLOCK", "ua:" + std::string(ua)};

  if (cfg->HeaderChecks && !ua.empty()) {
    // Both headers must be absent or blank; a request with just one of them passes.
    if (getHeader(&req.Headers, "Accept").empty() && getHeader(&req.Headers, "Accept-Language").empty())
      return {cfg->BaseScore, "BOT_HEADERS", "missing_accept_accept_language"};
  }
  return {};
}

}  // namespace quarn::engine
