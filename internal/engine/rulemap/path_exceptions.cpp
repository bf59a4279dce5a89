/*
 * Decodes per-path exception records, orders them by precedence and finds the one that applies to
 * a request URI. Decoding prepares every entry and then sorts the list, because lookup takes the
 * first match and relies on that order. Lookup reduces the URI to a decoded, cleaned path once and
 * tries the enabled entries in turn. The pointer it returns refers into the caller's list, so it
 * is valid only while that list stays unchanged.
 */
#include "internal/engine/rulemap/path_exceptions.h"

#include <algorithm>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/engine/rulemap/decode_util.h"

namespace quarn::engine {

base::Error DecodeJSON(const base::Json& v, PathRuleOverride& out) {
  return decodeRecord(v, out, "PathRuleOverride", [](FieldReader& r, PathRuleOverride& c) {
    // The thresholds are read as optionals, so an explicit 0 can be told apart from a missing
    // value.
    r.opt("block_threshold", c.BlockThreshold).opt("log_threshold", c.LogThreshold)("categories", c.Categories);
  });
}

base::Error DecodeJSON(const base::Json& v, PathIPRules& out) {
  return decodeRecord(v, out, "PathIPRules", [](FieldReader& r, PathIPRules& c) { r("mode", c.Mode)("ips", c.IPs); });
}

base::Error DecodeJSON(const base::Json& v, PathLoginProtection& out) {
  // Members missing from the input keep the defaults of a fresh record.
  return decodeRecord(v, out, "PathLoginProtection", [](FieldReader& r, PathLoginProtection& c) {
    r("enabled", c.Enabled)("max_attempts", c.MaxAttempts)("window_sec", c.WindowSec)("lockout_sec", c.LockoutSec)(
        "by_ip", c.ByIP)("by_user_agent", c.ByUserAgent)("identifier_field", c.IdentifierField)("methods", c.Methods);
  });
}

base::Error DecodeJSON(const base::Json& v, PathFieldRule& out) {
  return decodeRecord(v, out, "PathFieldRule", [](FieldReader& r, PathFieldRule& c) {
    r("field", c.Field)("source", c.Source)("action", c.Action)("aes_key", c.AESKey)("methods", c.Methods);
  });
}

base::Error DecodeJSON(const base::Json& v, ResponseFieldRule& out) {
  return decodeRecord(v, out, "ResponseFieldRule", [](FieldReader& r, ResponseFieldRule& c) {
    r("field", c.Field)("action", c.Action)("aes_key", c.AESKey);
  });
}

base::Error DecodeJSON(const base::Json& v, PathExceptionConfig& out) {
  return decodeRecord(v, out, "PathExceptionConfig", [](FieldReader& r, PathExceptionConfig& c) {
    r("disabled", c.Disabled)("path", c.Path)("match", c.Match)("disable_semantic", c.DisableSemantic)(
        "disable_rule_based", c.DisableRuleBased)("comment", c.Comment);
    // These nested records stay null when absent or null. An error inside one fails the whole
    // exception, and decodeRecord then leaves the target as it was.
    r.ptr("semantic_override", c.SemanticOverride).ptr("rule_override", c.RuleOverride).ptr("ip_rules", c.IPRules);
    r("body_size_limit", c.BodySizeLimit);
    r.ptr("login_protection", c.LoginProtection);
    r("field_rules", c.FieldRules)("response_decrypt_aes", c.ResponseDecryptAES)(
        "response_field_rules", c.ResponseFieldRules);
  });
}

void preparePathException(PathExceptionConfig& e) {
  if (e.Match.empty()) e.Match = "prefix";
  // Clears the earlier result first, so preparing an entry again after its Match or Path changed
  // cannot leave an old expression behind.
  e.compiledRegex.reset();
  e.regexPrepared = false;
  if (e.Match == "regex") {
    auto re = base::Regex::Compile(e.Path);
    if (re.ok()) e.compiledRegex = std::move(*re);
    // Set even when compilation failed. An entry marked prepared but without an expression never
    // matches, and the pattern is not compiled again on each request.
    e.regexPrepared = true;
  }
}

void sortPathExceptions(std::vector<PathExceptionConfig>& list) {
  // Exact entries come first, then longer paths, so "/api/v1" is tried before "/api". The stable
  // sort keeps input order between equal lengths; for regex entries the length is that of the
  // pattern text.
  std::stable_sort(list.begin(), list.end(), [](const PathExceptionConfig& a, const PathExceptionConfig& b) {
    const bool ea = a.Match == "exact", eb = b.Match == "exact";
    if (ea != eb) return ea;
    return a.Path.size() > b.Path.size();
  });
}

base::Result<std::vector<PathExceptionConfig>> decodePathExceptions(const base::Json& v) {
  std::vector<PathExceptionConfig> list;
  // A null section counts as an empty list, not as an error.
  if (v.is_null()) return list;
  base::Error e = base::DecodeJSON(v, list);
  if (!e.ok()) return e;
  for (auto& entry : list) preparePathException(entry);
  sortPathExceptions(list);
  return list;
}

std::string extractAndCleanPath(std::string_view uri) {
  std::string_view s = uri;
  // Absolute form: a scheme (no "/", "?" or "#" in it) directly followed by
  // "://". The authority ends at the first "/", "?" or "#"; a query or
  // fragment right after the authority belongs to the root path, so a "/"
  // inside it is never taken for the path.
  size_t q = s.find_first_of("/?#");
  if (q != std::string_view::npos && q >= 2 && s[q - 1] == ':' && s[q] == '/' && q + 1 < s.size() &&
      s[q + 1] == '/') {
    std::string_view rest = s.substr(q + 2);
    size_t end = rest.find_first_of("/?#");
    if (end == std::string_view::npos || rest[end] != '/') return "/";
    s = rest.substr(end);
  }
  // Query and fragment are cut before decoding, so an escaped "?" stays part of the path:
  // "/a%3Fb?c" becomes "/a?b".
  if (size_t i = s.find('?'); i != std::string_view::npos) s = s.substr(0, i);
  if (size_t i = s.find('#'); i != std::string_view::npos) s = s.substr(0, i);
  if (s.empty()) return "/";
  std::string decoded;
  if (s.find('%') != std::string_view::npos) {
    auto un = base::PathUnescape(s);
    // A path with a malformed escape is used undecoded, so matching still has something to work
    // on.
    decoded = un.ok() ? std::move(*un) : std::string(s);
  } else {
    decoded.assign(s);
  }
  // Cleaning follows decoding so that it also sees separators and dots that arrived escaped.
  std::string cleaned = base::CleanPath(decoded);
  if (cleaned.empty() || cleaned[0] != '/') cleaned.insert(cleaned.begin(), '/');
  return cleaned;
}

bool matchesPathException(std::string_view cleanPath, const PathExceptionConfig& e) {
  // The configured path is compared as written: "/a/" does not equal the path "/a".
  if (e.Match == "exact") return cleanPath == e.Path;
  if (e.Match == "regex") {
    if (e.compiledRegex) return e.compiledRegex->Match(cleanPath);
    if (e.regexPrepared) return false;  // did not compile at parse time
    // Reached for entries that never went through preparePathException; the pattern is then
    // compiled on every call, and one that does not compile matches nothing.
    auto re = base::Regex::Compile(e.Path);
    return re.ok() && re->Match(cleanPath);
  }
  // Any other Match value, the empty one included, is handled as a prefix. Trailing slashes are
  // dropped so that "/api/" and "/api" behave alike.
  std::string_view prefix = e.Path;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // A path of "/" or an empty one trims to nothing and so covers every request.
  if (prefix.empty()) return true;
  if (cleanPath.size() < prefix.size() || cleanPath.compare(0, prefix.size(), prefix) != 0) return false;
  // The prefix must end at a segment boundary: "/api" matches "/api" and "/api/v1" but not
  // "/apix".
  return cleanPath.size() == prefix.size() || cleanPath[prefix.size()] == '/';
}

namespace {
const PathExceptionConfig* firstMatch(std::string_view uri, const std::vector<PathExceptionConfig>& list,
                                      bool needFieldRules) {
  if (list.empty()) return nullptr;
  const std::string path = extractAndCleanPath(uri);
  for (const auto& e : list) {
    if (e.Disabled) continue;
    // Skipping here lets a later, less specific entry with field rules be found, where the plain
    // lookup would have stopped at the earlier one.
    if (needFieldRules && e.FieldRules.empty()) continue;
    if (matchesPathException(path, e)) return &e;
  }
  return nullptr;
}
}  // namespace

const PathExceptionConfig* MatchPathException(std::string_view uri, const std::vector<PathExceptionConfig>& list) {
  return firstMatch(uri, list, false);
}

const PathExceptionConfig* MatchPathExceptionWithFieldRules(std::string_view uri,
                                                            const std::vector<PathExceptionConfig>& list) {
  return firstMatch(uri, list, true);
}

bool MethodAllowed(const std::vector<std::string>& methods, std::string_view method) {
  // An empty list places no restriction on the method.
  if (methods.empty()) return true;
  // Both sides are trimmed and upper-cased, so an entry " post " accepts "POST".
  const std::string want = base::ToUpper(base::TrimSpace(method));
  for (const auto& m : methods)
    if (base::ToUpper(base::TrimSpace(m)) == want) return true;
  return false;
}

}  // namespace quarn::engine
