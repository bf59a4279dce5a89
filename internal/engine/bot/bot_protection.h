// Bot detection: the `bot_protection` section of the rule map and the
// verdict on one request from its TLS fingerprint (JA3), its User-Agent and
// the presence of the Accept headers.
//
// A section is decoded and prepared once per parsed rule map
// (DecodeBotProtectionSection); after that the record is read-only and
// BotDetect may run on it from any number of threads. Each User-Agent list is
// one compiled alternation and each JA3 list one hash set, so a request costs
// one match per list whatever the list length. BotDetect is pure: no state,
// no log, no error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/regex.h"
#include "internal/base/result.h"
#include "internal/domain/types.h"

namespace quarn::engine {

struct BotProtectionConfig {
  bool Enabled = false;
  std::string Mode;       // "log" when empty
  int64_t BaseScore = 0;  // 100 when below 1
  bool EmptyUABlock = false;
  std::vector<std::string> UABlocklist;  // defaults first, then the section's new entries
  std::vector<std::string> UAAllowlist;
  std::vector<std::string> JA3Blocklist;  // defaults first, then the section's new entries, normalised
  std::vector<std::string> JA3Allowlist;
  bool HeaderChecks = false;

  // Prepared by PrepareBotProtection.
  std::optional<base::Regex> uaBlockRegex;
  std::optional<base::Regex> uaAllowRegex;
  std::unordered_set<std::string> ja3BlockSet;
  std::unordered_set<std::string> ja3AllowSet;
};

// Decodes a `bot_protection` section value exactly as written (keys without
// regard to case, unknown keys ignored, null keeps the zero value). A value
// that is not an object or null, or a field of the wrong JSON type, is an
// error: the caller treats the section as absent.
base::Result<BotProtectionConfig> DecodeBotProtectionJSON(const base::Json& section);

// What the rule-map parser calls for a present `bot_protection` key: decode,
// then ApplyBotProtectionDefaults with the process-wide default lists (loaded
// on first use). An error means "malformed": treat the section as absent.
base::Result<BotProtectionConfig> DecodeBotProtectionSection(const base::Json& section);

// Defaults (Mode, BaseScore), merge of the default lists into the block
// lists, then PrepareBotProtection. Runs whether or not Enabled is set.
void ApplyBotProtectionDefaults(BotProtectionConfig& cfg);
void ApplyBotProtectionDefaults(BotProtectionConfig& cfg, const std::vector<std::string>& defaultUA,
                                const std::vector<std::string>& defaultJA3);

// Fills the four prepared fields from the lists. A User-Agent list that does
// not compile gets no pattern (it never matches) and one log line naming it.
void PrepareBotProtection(BotProtectionConfig* cfg);

// One alternation "(?i)(?:e1|e2|...)" of the trimmed, non-empty entries; an
// entry without any of . * + ? [ ] ( ) | ^ $ \ is quoted to match literally.
// None when no entry is left or the joined pattern does not compile (err,
// when given, then holds the compile error).
std::optional<base::Regex> buildCombinedRegex(const std::vector<std::string>& entries, base::Error* err = nullptr);

// Each entry lower-cased, then trimmed; empty results dropped; order and
// duplicates kept.
std::vector<std::string> normalizeJA3List(const std::vector<std::string>& entries);

// The first value, trimmed, of the header: looked up by its canonical name
// first, then by a case-insensitive search. Empty when absent.
std::string getHeader(const domain::HeaderMap* headers, std::string_view name);

struct BotVerdict {
  int64_t Score = 0;
  std::string Reason;  // empty: nothing found; with score 0: an explicit allow
  std::string Detail;
};

// The first check that decides: JA3 allow/block, User-Agent allow, empty
// User-Agent, User-Agent block, missing Accept headers.
BotVerdict BotDetect(const domain::IncomingRequest& req, const BotProtectionConfig* cfg);

}  // namespace quarn::engine
