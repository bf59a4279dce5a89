/*
 * Checks how path exceptions are decoded, ordered and matched against request URIs. Tests of
 * decoding and order go through the whole rule-map parser, so they also cover what a bad section
 * does to the list. Matching tests build entries by hand and prepare them one at a time, which
 * leaves sorting out of the picture. Lookups return pointers into the list they were given, so a
 * list must outlive any result that is dereferenced.
 */
#include "internal/engine/rulemap/path_exceptions.h"

#include <gtest/gtest.h>

#include "internal/engine/rulemap/rulemap.h"

namespace quarn::engine {
namespace {

// Wraps the section in a one-key document. The parse must succeed even when the section is
// malformed: a bad section costs only its own list, so callers see an empty vector and not an
// error.
std::vector<PathExceptionConfig> parseList(const std::string& section) {
  auto r = parseRuleMapJSON(R"({"path_exceptions":)" + section + "}");
  EXPECT_TRUE(r.ok()) << section;
  return r.ok() ? r->PathExceptions : std::vector<PathExceptionConfig>{};
}

// Prepares the entry as the parser would, so a regex is already compiled, or known not to compile,
// before the first match.
PathExceptionConfig entry(std::string match, std::string path) {
  PathExceptionConfig e;
  e.Match = std::move(match);
  e.Path = std::move(path);
  preparePathException(e);
  return e;
}

// The exact entry leads although its path is shorter than the regex. The others follow by length
// of the written path, patterns included: 14 characters for the regex, then 10, 4, 2 and 2. "/b"
// and "/c" tie and keep document order, which needs a stable sort.
TEST(PathExceptions, MatchOrder) {
  auto list = parseList(R"([{"path":"/api"},{"path":"/api/login","match":"exact"},
      {"path":"^/api/v[0-9]+/","match":"regex"},{"path":"/api/admin","match":"prefix"},
      {"path":"/b","match":"glob","comment":"first of equal length"},{"path":"/c"}])");
  std::vector<std::string> paths;
  for (const auto& e : list) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/login", "^/api/v[0-9]+/", "/api/admin", "/api", "/b", "/c"}));
  EXPECT_EQ(list[3].Match, "prefix");  // empty match read as prefix
  EXPECT_TRUE(list[1].compiledRegex);
}

// One bad entry drops its valid neighbours too: "/a" beside a numeric path leaves nothing. Wrong
// types deep inside an entry, such as a fractional threshold or a string in place of a method
// list, have the same effect.
TEST(PathExceptions, MalformedOrNullSectionGivesNone) {
  for (const char* section : {R"({"path":"/a"})", R"([{"path":"/a"},{"path":5}])", R"([{"disabled":"no"}])",
                              R"([{"rule_override":{"block_threshold":1.5}}])", R"([{"field_rules":[{"methods":"GET"}]}])",
                              R"([7])", "null", "[]"}) {
    EXPECT_TRUE(parseList(section).empty()) << section;
  }
}

TEST(PathExceptions, EntryFieldsDecode) {
  // "PATH" and "Match" are written in mixed case on purpose, since keys are matched without regard
  // to case.
  auto list = parseList(R"([{"PATH":"/login","Match":"exact","disable_semantic":true,"disable_rule_based":true,
      "semantic_override":{"sql":{"block_threshold":9}},
      "rule_override":{"block_threshold":300,"categories":{"SQLi":{"base_score":1}}},
      "ip_rules":{"mode":"allowlist","ips":["10.0.0.0/8"]},"body_size_limit":1024,
      "login_protection":{"enabled":true,"max_attempts":5,"window_sec":60,"lockout_sec":600,"by_ip":true,
                          "identifier_field":"user","methods":["POST"]},
      "field_rules":[{"field":"card","source":"form","action":"mask","methods":["post"]}],
      "response_decrypt_aes":"00ff","response_field_rules":[{"field":"a.b","action":"decrypt_aes","aes_key":"aa"}]}])");
  ASSERT_EQ(list.size(), 1u);
  const PathExceptionConfig& e = list[0];
  EXPECT_EQ(e.Path, "/login");
  EXPECT_TRUE(e.DisableSemantic && e.DisableRuleBased);
  // The pointers are asserted before they are read, because a sub-section that was not written
  // stays null.
  ASSERT_TRUE(e.SemanticOverride && e.SemanticOverride->SQL);
  EXPECT_EQ(e.SemanticOverride->SQL->BlockThreshold, 9.0);
  EXPECT_FALSE(e.SemanticOverride->XSS);
  ASSERT_TRUE(e.RuleOverride);
  // Comparing the optional with a number also proves presence, as an empty optional never equals a
  // value.
  EXPECT_EQ(e.RuleOverride->BlockThreshold, 300);
  EXPECT_FALSE(e.RuleOverride->LogThreshold);
  EXPECT_EQ(e.RuleOverride->Categories.at("SQLi").BaseScore, 1);
  ASSERT_TRUE(e.IPRules);
  EXPECT_EQ(e.IPRules->Mode, "allowlist");
  EXPECT_EQ(e.BodySizeLimit, 1024);
  ASSERT_TRUE(e.LoginProtection);
  EXPECT_EQ(e.LoginProtection->MaxAttempts, 5);
  EXPECT_EQ(e.LoginProtection->LockoutSec, 600);
  EXPECT_TRUE(e.LoginProtection->ByIP);
  EXPECT_FALSE(e.LoginProtection->ByUserAgent);
  EXPECT_EQ(e.LoginProtection->IdentifierField, "user");
  ASSERT_EQ(e.FieldRules.size(), 1u);
  EXPECT_EQ(e.FieldRules[0].Source, "form");
  EXPECT_EQ(e.ResponseDecryptAES, "00ff");
  ASSERT_EQ(e.ResponseFieldRules.size(), 1u);
  EXPECT_EQ(e.ResponseFieldRules[0].AESKey, "aa");
  // An explicit null threshold is absent, not zero.
  auto n = parseList(R"([{"path":"/x","rule_override":{"block_threshold":null,"log_threshold":0}}])");
  ASSERT_TRUE(n.size() == 1 && n[0].RuleOverride);
  EXPECT_FALSE(n[0].RuleOverride->BlockThreshold);
  EXPECT_EQ(n[0].RuleOverride->LogThreshold, 0);
}

// Query and fragment are cut first, then escapes are decoded, then dot segments are resolved. The
// order matters: "/public/%2e%2e/admin" becomes "/public/../admin" and then "/admin", whereas
// cleaning before decoding would leave the ".." in place. A plus sign stays a plus, as this is a
// path and not form data.
TEST(PathExceptions, ExtractAndCleanPath) {
  struct Case {
    const char* uri;
    const char* want;
  } cases[] = {
      {"/a//b/./c/../d?x=1#f", "/a/b/d"},
      {"/public/%2e%2e/admin", "/admin"},
      {"/public%2F..%2Fadmin", "/admin"},
      {"https://shop.example/cart?id=1", "/cart"},
      {"https://shop.example", "/"},
      {"https://shop.example?next=/public", "/"},  // a "/" in the query is no path
      {"https://shop.example#/public", "/"},
      {"/admin?next=https://x.example/public", "/admin"},
      {"/admin/x://y", "/admin/x:/y"},
      {"", "/"},
      {"?x=1", "/"},
      {"/", "/"},
      {"/api/", "/api"},
      {"/../../etc", "/etc"},
      {"/a%zz/../b", "/b"},  // invalid escape: kept undecoded, then cleaned
      {"/a+b", "/a+b"},
      {"relative/path", "/relative/path"},
      {"//double", "/double"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractAndCleanPath(c.uri), c.want) << c.uri;
  // The length is given explicitly because a plain C string would end at the NUL byte.
  EXPECT_EQ(extractAndCleanPath("/%00x"), std::string("/\0x", 3));
}

// A prefix ends on a segment boundary and its trailing slashes do not count: "/api/" covers "/api"
// and "/api/users" but not "/apix". An empty or all-slash prefix covers every path. Exact entries
// are compared as written with the cleaned request path.
TEST(PathExceptions, Matching) {
  struct Case {
    const char* match;
    const char* path;
    const char* uri;
    bool want;
  } cases[] = {
      {"prefix", "/api/", "/api", true},
      {"prefix", "/api/", "/api/", true},
      {"prefix", "/api/", "/api/users", true},
      {"prefix", "/api/", "/apix", false},
      {"prefix", "/", "/anything/at/all", true},
      {"prefix", "", "/x", true},
      {"prefix", "///", "/", true},
      {"exact", "/api/", "/api/", false},  // a cleaned path has no trailing slash
      {"exact", "/", "/", true},
      {"exact", "/", "/a", false},
      {"exact", "/a/../b", "/b", false},  // the entry's path is not cleaned
      {"Exact", "/api", "/api/x", true},  // not exactly "exact": a prefix
      {"glob", "/api", "/api/x", true},
      {"regex", "^/api/v[0-9]+/", "/api/v2/users", true},
      {"regex", "^/api/v[0-9]+/", "/api/vx/users", false},
      {"regex", "admin", "/x/admin/y", true},  // anywhere in the path
      {"regex", "([", "/([", false},           // does not compile: never matches
      {"prefix", "/a", "https://h.example/a/b?q", true},
  };
  for (const auto& c : cases) {
    std::vector<PathExceptionConfig> list{entry(c.match, c.path)};
    EXPECT_EQ(MatchPathException(c.uri, list) != nullptr, c.want) << c.match << " " << c.path << " " << c.uri;
  }
  // An entry built by hand (not prepared) compiles its pattern when matched.
  PathExceptionConfig hand;
  // Matching takes the entry as const and stores nothing in it, so the second pattern below takes
  // effect although the same object is reused.
  hand.Match = "regex";
  hand.Path = "^/x";
  EXPECT_TRUE(matchesPathException("/xy", hand));
  hand.Path = "(";
  EXPECT_FALSE(matchesPathException("/(", hand));

  PathExceptionConfig off = entry("prefix", "/");
  // Even the prefix "/" must not match once its entry is disabled.
  off.Disabled = true;
  EXPECT_EQ(MatchPathException("/x", {off}), nullptr);
  EXPECT_EQ(MatchPathException("/x", {}), nullptr);
}

// After sorting, the order is "/api/pay/card", "/api/pay", "/api", "/". The plain lookup skips the
// disabled first entry and stops at "/api/pay". The field-rule lookup also passes over "/api/pay",
// whose rule list is empty, and "/api", which has none, and so reaches "/".
TEST(PathExceptions, FirstMatchAndFieldRules) {
  auto list = parseList(R"([{"path":"/api"},{"path":"/api/pay","field_rules":[]},
      {"path":"/api/pay/card","disabled":true,"field_rules":[{"field":"x"}]},{"path":"/","field_rules":[{"field":"y"}]}])");
  // Disabled entries stay in the list; they are skipped at lookup, not removed by the parser.
  ASSERT_EQ(list.size(), 4u);
  const PathExceptionConfig* e = MatchPathException("/api/pay/card", list);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Path, "/api/pay");
  e = MatchPathExceptionWithFieldRules("/api/pay/card", list);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Path, "/");
}

// Both sides are normalized, so " post " admits "post". An empty method equals no entry here, yet
// passes when the list itself is empty, since no comparison is then made.
TEST(PathExceptions, MethodAllowed) {
  std::vector<std::string> methods{" post ", "PUT"};
  EXPECT_TRUE(MethodAllowed(methods, "post"));
  EXPECT_TRUE(MethodAllowed(methods, "PUT "));
  EXPECT_FALSE(MethodAllowed(methods, "GET"));
  EXPECT_FALSE(MethodAllowed(methods, ""));
  EXPECT_TRUE(MethodAllowed({}, ""));
  EXPECT_TRUE(MethodAllowed({}, "DELETE"));
}

}  // namespace
}  // namespace quarn::engine
