/*
 * Checks the policy sections from document text to finished record, and the built-in pages and
 * templates they fall back on. Section tests run the whole rule-map parser, so each result
 * reflects decoding and defaulting together, and a section that fails to decode shows up as an
 * absent record in an otherwise good result. The pattern test calls the compile step directly on a
 * hand-made record. The last test reads the built-in texts themselves, with their placeholders
 * still in place.
 */
#include "internal/engine/rulemap/policy_sections.h"

#include <gtest/gtest.h>

#include "internal/engine/rulemap/rulemap.h"

namespace quarn::engine {
namespace {

// The document must parse even when one of its sections is bad. A failure is reported with EXPECT,
// since a fatal assertion cannot be used in a function that returns a value; the caller then goes
// on with an empty result.
LoadResult parse(const std::string& doc) {
  auto r = parseRuleMapJSON(doc);
  EXPECT_TRUE(r.ok()) << doc << ": " << r.error().message();
  return r.ok() ? std::move(r).value() : LoadResult{};
}

using Strings = std::vector<std::string>;

// Null and an empty object both give a record made of defaults, while a value of the wrong type
// gives no record. The key rows show the precedence: written key_fields are kept as they are, " b
// " with its blanks included, and "host" is ignored; without them " user_agent " is trimmed;
// blanks alone trim to a single empty key.
TEST(PolicySections, BlockPolicyDefaults) {
  struct Case {
    const char* section;
    bool present;
    Strings keyFields;
    int64_t after, duration;
    bool enabled;
  } cases[] = {
      {R"({"enabled":true})", true, {"remote_addr"}, 5, 3600, true},
      {R"(null)", true, {"remote_addr"}, 5, 3600, false},
      {R"({})", true, {"remote_addr"}, 5, 3600, false},
      {R"({"key_field":" user_agent "})", true, {"user_agent"}, 5, 3600, false},
      {R"({"key_field":"   "})", true, {""}, 5, 3600, false},
      {R"({"key_field":"host","key_fields":["a"," b "]})", true, {"a", " b "}, 5, 3600, false},
      {R"({"key_fields":[]})", true, {"remote_addr"}, 5, 3600, false},
      {R"({"block_after_n_blocks":0,"block_duration_sec":-1})", true, {"remote_addr"}, 5, 3600, false},
      {R"({"Block_After_N_Blocks":2,"BLOCK_DURATION_SEC":60,"Enabled":true})", true, {"remote_addr"}, 2, 60, true},
      {R"({"enabled":"yes"})", false, {}, 0, 0, false},
      {R"({"block_after_n_blocks":2.5})", false, {}, 0, 0, false},
      {R"({"key_fields":"remote_addr"})", false, {}, 0, 0, false},
      {R"({"key_fields":[1]})", false, {}, 0, 0, false},
      {R"([])", false, {}, 0, 0, false},
      {R"({"unknown":{"deep":[1,2]},"enabled":true})", true, {"remote_addr"}, 5, 3600, true},
  };
  for (const auto& c : cases) {
    LoadResult r = parse(std::string(R"({"block_policy":)") + c.section + "}");
    ASSERT_EQ(static_cast<bool>(r.BlockPolicy), c.present) << c.section;
    // Rows that expect no record carry filler in the remaining columns, which is never compared.
    if (!r.BlockPolicy) continue;
    EXPECT_EQ(r.BlockPolicy->Enabled, c.enabled) << c.section;
    EXPECT_EQ(r.BlockPolicy->KeyFields, c.keyFields) << c.section;
    EXPECT_EQ(r.BlockPolicy->BlockAfterNBlocks, c.after) << c.section;
    EXPECT_EQ(r.BlockPolicy->BlockDurationSec, c.duration) << c.section;
  }
}

// The flood section gets a default key but no default numbers, which sets it apart from the block
// policy.
TEST(PolicySections, FloodAndSIEM) {
  LoadResult r = parse(R"({"l7_flood":{"enabled":true},"siem":{"enabled":true}})");
  ASSERT_TRUE(r.L7Flood);
  EXPECT_TRUE(r.L7Flood->Enabled);
  EXPECT_EQ(r.L7Flood->KeyFields, Strings{"remote_addr"});
  EXPECT_EQ(r.L7Flood->MaxRequests, 0);  // no default: never refuses
  EXPECT_EQ(r.L7Flood->WindowSec, 0);
  ASSERT_TRUE(r.SIEM);
  EXPECT_TRUE(r.SIEM->Enabled);
  EXPECT_EQ(r.SIEM->WebhookURL, "");

  // A negative limit is kept as written, where the block policy would have replaced it.
  r = parse(R"({"l7_flood":{"MAX_REQUESTS":-4,"window_sec":10,"key_field":" host "},"siem":{"Webhook_URL":"https://h/x"}})");
  EXPECT_EQ(r.L7Flood->MaxRequests, -4);
  EXPECT_EQ(r.L7Flood->WindowSec, 10);
  EXPECT_EQ(r.L7Flood->KeyFields, Strings{"host"});
  EXPECT_EQ(r.SIEM->WebhookURL, "https://h/x");

  // Three sections fail at once, each on a single value of the wrong type. Each one disappears by
  // itself.
  r = parse(R"({"l7_flood":{"window_sec":"10"},"siem":{"webhook_url":1},"geo":{"allow_ips":"x"}})");
  EXPECT_FALSE(r.L7Flood);
  EXPECT_FALSE(r.SIEM);
  EXPECT_FALSE(r.Geo);
  EXPECT_EQ(r.BlockThreshold, 150);  // the rest of the document is unaffected
}

// Three ways of writing nothing must end in the same record: an empty object, null, and explicit
// values that count as not set.
TEST(PolicySections, ChallengeDefaultsFromEmptyObject) {
  for (const char* section : {"{}", "null", R"({"cookie_ttl_sec":0,"good_bot_allowlist":[]})"}) {
    LoadResult r = parse(std::string(R"({"challenge":)") + section + "}");
    ASSERT_TRUE(r.Challenge) << section;
    const ChallengeConfig& c = *r.Challenge;
    EXPECT_EQ(c.Type, "js_challenge");
    EXPECT_EQ(c.CookieTTLSec, 3600);
    EXPECT_EQ(c.Trigger, "always");
    EXPECT_EQ(c.GoodBotAllowlist, defaultGoodBotAllowlist());
    // One pattern for each default name, which proves that none was skipped as empty or failed to
    // compile.
    EXPECT_EQ(c.goodBotRegex.size(), 17u);
    EXPECT_EQ(c.CustomJSChallengeHTML, DefaultJSChallengeHTML());
    EXPECT_EQ(c.CustomClickPuzzleHTML, DefaultClickPuzzleHTML());
    EXPECT_EQ(c.CustomIPRepBlockHTML, DefaultIPRepBlockHTML());
    // The page for WAF blocks sits in the field without a kind in its name.
    EXPECT_EQ(c.CustomBlockHTML, DefaultWAFBlockHTML());
    EXPECT_EQ(c.CustomPolicyBlockHTML, DefaultPolicyBlockHTML());
    EXPECT_EQ(c.CustomGeoBlockHTML, DefaultGeoBlockHTML());
    EXPECT_EQ(c.CustomWAFBlockJSON, kDefaultWAFBlockJSON);
    EXPECT_EQ(c.CustomPolicyBlockJSON, kDefaultMessageBlockJSON);
    EXPECT_EQ(c.CustomGeoBlockJSON, kDefaultMessageBlockJSON);
    EXPECT_EQ(c.CustomIPRepBlockJSON, kDefaultIPRepBlockJSON);
    EXPECT_EQ(c.CustomWAFBlockXML, kDefaultWAFBlockXML);
    EXPECT_EQ(c.CustomPolicyBlockXML, kDefaultMessageBlockXML);
    EXPECT_EQ(c.CustomGeoBlockXML, kDefaultMessageBlockXML);
    EXPECT_EQ(c.CustomIPRepBlockXML, kDefaultIPRepBlockXML);
    // Joining the four formats checks them together: the result is empty only if each of them is.
    EXPECT_EQ(c.WAFBlockFormat + c.PolicyBlockFormat + c.GeoBlockFormat + c.IPRepBlockFormat, "");
    EXPECT_EQ(c.SecretKey, "");
  }
}

// Written values must survive the defaulting step. The one-name allowlist replaces the built-in
// names and does not extend them.
TEST(PolicySections, ChallengeKeepsWrittenValues) {
  LoadResult r = parse(R"({"challenge":{"Type":"turnstile","SECRET_KEY":" s3cr3t ","cookie_ttl_sec":60,
      "trigger":"on_bot_detect","custom_block_html":"  ","waf_block_format":"json","ip_rep_block_level1":true,
      "good_bot_allowlist":["MyBot"]}})");
  ASSERT_TRUE(r.Challenge);
  const ChallengeConfig& c = *r.Challenge;
  EXPECT_EQ(c.Type, "turnstile");
  EXPECT_EQ(c.SecretKey, " s3cr3t ");  // kept exactly as given
  EXPECT_EQ(c.CookieTTLSec, 60);
  EXPECT_EQ(c.Trigger, "on_bot_detect");
  EXPECT_EQ(c.CustomBlockHTML, "  ");  // blanks are not empty
  EXPECT_EQ(c.WAFBlockFormat, "json");
  EXPECT_TRUE(c.IPRepBlockLevel1);
  EXPECT_EQ(c.GoodBotAllowlist, Strings{"MyBot"});
  ASSERT_EQ(c.goodBotRegex.size(), 1u);

  // A number is not accepted as a boolean, nor a boolean as a bot name, and either one costs the
  // whole challenge record.
  EXPECT_FALSE(parse(R"({"challenge":{"simulation":1}})").Challenge);
  EXPECT_FALSE(parse(R"({"challenge":{"good_bot_allowlist":[true]}})").Challenge);
}

// Seven entries go in and four patterns come out, so positions shift: "bing.bot" moves from index
// 3 to 1, "a+b" from 5 to 2 and "Slurp" from 6 to 3.
TEST(PolicySections, PrepareChallengeCfgPatterns) {
  ChallengeConfig c;
  c.GoodBotAllowlist = {" Googlebot ", "", "   ", "bing.bot", "Yandex(Bot", "a+b", "Slurp"};
  PrepareChallengeCfg(&c);
  // The empty, blank and non-compiling entries are skipped.
  ASSERT_EQ(c.goodBotRegex.size(), 4u);
  EXPECT_EQ(c.goodBotRegex[0].pattern(), "(?i)Googlebot");
  EXPECT_EQ(c.goodBotRegex[1].pattern(), "(?i)bing.bot");
  EXPECT_EQ(c.goodBotRegex[2].pattern(), "(?i)a+b");
  EXPECT_TRUE(c.goodBotRegex[0].Match("Mozilla/5.0 (compatible; GOOGLEBOT/2.1)"));
  EXPECT_TRUE(c.goodBotRegex[1].Match("BINGxBOT"));
  // This passes only because the plus makes the entry a regex; taken literally, "a+b" does not
  // occur in "aaab".
  EXPECT_TRUE(c.goodBotRegex[2].Match("aaab"));
  EXPECT_TRUE(c.goodBotRegex[3].Match("yahoo slurp"));

  // Entries without pattern characters match literally.
  c.GoodBotAllowlist = {"Googlebot-Image", "x{2}y"};
  PrepareChallengeCfg(&c);
  ASSERT_EQ(c.goodBotRegex.size(), 2u);
  EXPECT_TRUE(c.goodBotRegex[0].Match("googlebot-image/1.0"));
  // Braces alone do not make an entry a regex. It is quoted, so "{2}" is matched as text and not
  // as a repeat count, which the next check confirms with "xxy".
  EXPECT_TRUE(c.goodBotRegex[1].Match("X{2}Y"));
  EXPECT_FALSE(c.goodBotRegex[1].Match("xxy"));

  // An empty list compiles the default names; running again replaces.
  c.GoodBotAllowlist.clear();
  // The defaults are not applied first: the compile step itself falls back to the built-in names.
  // The count of 17 shows that the two earlier patterns are gone.
  PrepareChallengeCfg(&c);
  EXPECT_EQ(c.goodBotRegex.size(), 17u);
  // Must return without touching anything; reaching the end of the test is the check.
  PrepareChallengeCfg(nullptr);
}

// Each row lists texts in the order they must appear in the page. Placeholders in double braces
// are expected unfilled, because the constants hold the raw pages.
TEST(PolicySections, BuiltinPagesAndTemplates) {
  struct Page {
    // A reference is enough, as the built-in pages are built once and outlive this table.
    const std::string& html;
    std::vector<std::string> texts;
    bool newWindow;
  } pages[] = {
      {DefaultJSChallengeHTML(),
       {"<title>Security Check | Quarn</title>", "Checking Your Browser",
        "Please wait while we verify your browser is safe.", "This usually takes just a moment.",
        "Running security checks...", "{{QUARN_INJECT}}"},
       false},
      {DefaultClickPuzzleHTML(),
       {"<title>Security Check | Quarn</title>", "Verification Required",
        "Complete the puzzle below to confirm you're human.", "{{QUARN_INJECT}}"},
       false},
      {DefaultIPRepBlockHTML(),
       {"<title>Access Blocked | Quarn</title>", "Access Blocked", "Your IP Address", "{{QUARN_IP}}",
        "If you believe this is an error, contact the site administrator and provide this page as reference."},
       false},
      {DefaultWAFBlockHTML(),
       {"<title>Request Blocked \xE2\x80\x94 Quarn</title>", "#0b0b17", "rgba(239,68,68", "width:160px",
        "\xF0\x9F\x94\xB4 Request Blocked", "Potential Threat Detected",
        "Quarn has detected suspicious patterns in your request and blocked it to protect this resource.",
        "Threat Score", "{{QUARN_SCORE}}", "Categories", "{{QUARN_CATEGORIES}}", "Detection Method",
        "{{QUARN_METHOD}}", "Match Detail", "{{QUARN_DETAIL}}", "CWE", "{{QUARN_CWE}}", "Message",
        "{{QUARN_MESSAGE}}"},
       true},
      {DefaultPolicyBlockHTML(),
       {"<title>Access Temporarily Suspended \xE2\x80\x94 Quarn</title>", "#0b0b17", "rgba(245,158,11", "#fcd34d",
        "#fbbf24", "\xE2\x9A\xA0\xEF\xB8\x8F Access Suspended",
        "Access Temporarily Suspended",
        "Your access to this resource has been temporarily suspended due to a block policy violation. Please wait "
        "and try again later.",
        "Reason", "{{QUARN_MESSAGE}}"},
       true},
      {DefaultGeoBlockHTML(),
       {"<title>Region Access Restricted \xE2\x80\x94 Quarn</title>", "#0b0b17", "rgba(59,130,246", "#93c5fd",
        "#60a5fa", "\xF0\x9F\x8C\x8D", "\xF0\x9F\x9A\xAB Region Restricted",
        "Region Access Restricted",
        "Access to this resource is not available in your region. This restriction is enforced by the site's "
        "geographic access policy.",
        "Reason", "{{QUARN_MESSAGE}}"},
       true},
  };
  for (const auto& p : pages) {
    EXPECT_TRUE(p.html.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(p.html.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_NE(p.html.find("charset=\"UTF-8\""), std::string::npos);
    // The built-in pages bring no script of their own; the two interactive challenge pages hold
    // only the inject placeholder.
    EXPECT_EQ(p.html.find("<script"), std::string::npos);
    EXPECT_NE(p.html.find("Protected by"), std::string::npos);
    EXPECT_NE(p.html.find("Web Application Firewall"), std::string::npos);
    // The three block pages open links in a new window and the three challenge-style pages do not,
    // so both outcomes are checked.
    EXPECT_EQ(p.html.find("target=\"_blank\"") != std::string::npos, p.newWindow);
    size_t last = 0;
    for (const auto& t : p.texts) {
      // Searching from the previous hit enforces the order. The search resumes at the start of
      // that hit, so a text may overlap the one before it.
      size_t at = p.html.find(t, last);
      EXPECT_NE(at, std::string::npos) << t;
      // After a miss the position stays where it was, so one missing text does not make the later
      // ones fail as well.
      if (at != std::string::npos) last = at;
    }
  }
  // The JSON templates are valid JSON once the bare score is filled.
  std::string waf(kDefaultWAFBlockJSON);
  // 15 is the length of the placeholder: 11 letters and underscore plus four braces. The score
  // stands outside quotes in the template, so the text is valid JSON only once a number takes its
  // place. If the placeholder were gone, replace would throw and the test would fail.
  waf.replace(waf.find("{{QUARN_SCORE}}"), 15, "42");
  auto j = base::ParseJSON(waf);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["threat_score"], 42);
  EXPECT_EQ((*j)["status"], 403);
  // This placeholder stands inside quotes, so it passes through the parser as an ordinary string.
  EXPECT_EQ((*j)["cwe"], "{{QUARN_CWE}}");
  EXPECT_TRUE(kDefaultWAFBlockJSON.starts_with("{\n  \"blocked\": true,\n  \"status\": 403,\n"));
  // Parsed without filling anything in, which proves that this template has no placeholder outside
  // a quoted string.
  auto ip = base::ParseJSON(kDefaultIPRepBlockJSON);
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ((*ip)["message"],
            "Access denied: your IP address has been flagged by the Quarn threat intelligence system.");
  // The whole text is compared, so even a change in indentation or a final newline is noticed.
  EXPECT_EQ(kDefaultMessageBlockJSON, "{\n  \"blocked\": true,\n  \"status\": 403,\n  \"message\": \"{{QUARN_MESSAGE}}\"\n}");
  EXPECT_EQ(kDefaultMessageBlockXML,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<block>\n  <status>403</status>\n  <blocked>true</blocked>\n"
            "  <message>{{QUARN_MESSAGE}}</message>\n</block>");
  // Finding both tags in one search text also fixes their order and indentation, with no line
  // between them.
  EXPECT_NE(kDefaultWAFBlockXML.find("  <threat_score>{{QUARN_SCORE}}</threat_score>\n  <categories>"),
            std::string_view::npos);
  EXPECT_NE(kDefaultIPRepBlockXML.find("  <ip>{{QUARN_IP}}</ip>\n  <message>Access denied: your IP address has "
                                       "been flagged by the Quarn threat intelligence system.</message>"),
            std::string_view::npos);
}

}  // namespace
}  // namespace quarn::engine
