/*
 * Feeds literal JSON documents to parseRuleMapJSON and compares the resulting LoadResult with
 * expected values, going from the built-in document through single sections to file loading and
 * extreme nesting. Most tests walk a table of documents through mustParse, which reports a failed
 * parse and hands back a record to inspect; the tests that expect failure call the parser
 * directly. The tables pin the difference between an absent section, a null one and a malformed
 * one, since each leads to different values. Tests share no state, and the one that needs a file
 * creates and removes it itself.
 */
#include "internal/engine/rulemap/rulemap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>

namespace quarn::engine {
namespace {

// The message is built only when the expectation fails, so error() is not touched on a good
// result. After a failure the caller gets a default LoadResult and keeps running: its section
// pointers are null and its thresholds are 0, not 150 and 80. That is why callers assert a section
// pointer before dereferencing it.
LoadResult mustParse(std::string_view doc) {
  auto r = parseRuleMapJSON(doc);
  EXPECT_TRUE(r.ok()) << doc << ": " << r.error().message();
  return r.ok() ? std::move(r).value() : LoadResult{};
}

// Pins the length and key order of the built-in text as well as its parsed values, so an edit to
// that text usually has to be matched here too.
TEST(RuleMapDocument, BuiltinDocumentTextAndValues) {
  // Written without white space, sections in their documented order.
  EXPECT_EQ(builtinRuleMapJSON.size(), 2443u);
  EXPECT_EQ(builtinRuleMapJSON.find_first_of(" \n\t"), std::string_view::npos);
  EXPECT_TRUE(builtinRuleMapJSON.starts_with(R"({"geo":{"allow_ips":[])"));
  EXPECT_TRUE(builtinRuleMapJSON.ends_with(R"("request_body_limit":"5M"})"));
  // The generic parser is used here because a LoadResult no longer carries the order of the
  // top-level keys.
  auto doc = base::ParseJSON(builtinRuleMapJSON);
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"geo", "siem", "ssrf", "bot_protection", "l7_flood", "challenge",
                                            "semantic_policies", "categories", "thresholds", "block_policy",
                                            "request_body_limit"}));

  LoadResult r = mustParse(builtinRuleMapJSON);
  EXPECT_EQ(r.BlockThreshold, 150);
  EXPECT_EQ(r.LogThreshold, 80);
  // "5M" is 5 * 2^20 = 5242880. The other two limits are not in the document, so they stay 0.
  EXPECT_EQ(r.RequestBodyLimit, 5242880);
  EXPECT_EQ(r.RequestBodyInMemoryLimit, 0);
  EXPECT_EQ(r.ResponseBodyLimit, 0);
  ASSERT_EQ(r.RuleMap.size(), 15u);  // "Generic" has no rule file
  struct Row {
    int64_t file;
    const char* cat;
    int64_t base;
    int64_t sens;
    double conf;
  } rows[] = {{911, "Method", 60, 1, 0.95},  {913, "Scanner", 70, 2, 0.8},          {920, "Protocol", 80, 2, 0.7},
              {921, "ProtocolAttack", 100, 2, 0.75}, {922, "Multipart", 120, 1, 0.8}, {930, "LFI", 180, 1, 0.9},
              {931, "RFI", 180, 1, 0.85}, {932, "RCE", 200, 1, 0.9},              {933, "PHP", 190, 1, 0.85},
              {934, "Python", 190, 1, 0.85}, {935, "SSRF", 180, 1, 0.9},          {941, "XSS", 150, 1, 0.85},
              {942, "SQLi", 180, 1, 0.9},  {943, "SessionFixation", 140, 2, 0.85}, {944, "Java", 190, 1, 0.85}};
  for (const auto& row : rows) {
    // Asserting presence first gives a readable failure; at() would throw on a missing rule file.
    ASSERT_TRUE(r.RuleMap.contains(row.file)) << row.file;
    const RuleMeta& m = r.RuleMap.at(row.file);
    EXPECT_EQ(m.Category, row.cat);
    EXPECT_EQ(m.BaseScore, row.base) << row.cat;
    EXPECT_EQ(m.Sensitivity, row.sens) << row.cat;
    EXPECT_DOUBLE_EQ(m.Confidence, row.conf) << row.cat;
  }

  ASSERT_TRUE(r.SIEM);
  EXPECT_FALSE(r.SIEM->Enabled);
  EXPECT_EQ(r.SIEM->WebhookURL, "");
  ASSERT_TRUE(r.FastScan);
  // This compares shared pointers, so it demands one common instance and not merely equal
  // contents.
  EXPECT_EQ(r.FastScan, r.SSRFBlocklist);
  EXPECT_EQ(r.FastScan->SSRFBlocklistPath, "");
  EXPECT_TRUE(r.FastScan->SSRFBlocklist.empty());
  ASSERT_TRUE(r.Geo);
  // An empty allow_ips list must still yield a net set: the pointer is non-null and the set has no
  // entries.
  EXPECT_TRUE(r.Geo->compiledAllowNets && r.Geo->compiledAllowNets->empty());
  ASSERT_TRUE(r.L7Flood);
  EXPECT_TRUE(r.L7Flood->Enabled);
  EXPECT_EQ(r.L7Flood->KeyFields, (std::vector<std::string>{"remote_addr", "user_agent"}));
  EXPECT_EQ(r.L7Flood->WindowSec, 60);
  EXPECT_EQ(r.L7Flood->MaxRequests, 500);
  ASSERT_TRUE(r.BotProtection);
  EXPECT_FALSE(r.BotProtection->Enabled);
  EXPECT_EQ(r.BotProtection->Mode, "off");
  EXPECT_EQ(r.BotProtection->BaseScore, 100);
  ASSERT_TRUE(r.BlockPolicy);
  EXPECT_TRUE(r.BlockPolicy->Enabled);
  EXPECT_EQ(r.BlockPolicy->KeyFields, (std::vector<std::string>{"remote_addr", "user_agent"}));
  EXPECT_EQ(r.BlockPolicy->BlockDurationSec, 3600);
  EXPECT_EQ(r.BlockPolicy->BlockAfterNBlocks, 100);

  ASSERT_TRUE(r.Challenge);
  const ChallengeConfig& c = *r.Challenge;
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.Type, "js_challenge");
  EXPECT_EQ(c.SiteKey, "");
  EXPECT_EQ(c.SecretKey, "");
  EXPECT_EQ(c.CookieTTLSec, 3600);
  EXPECT_EQ(c.Trigger, "always");
  EXPECT_FALSE(c.Simulation);
  EXPECT_FALSE(c.IPRepEnabled);
  EXPECT_TRUE(c.IPRepBlockLevel1);
  EXPECT_FALSE(c.IPRepBlockLevel2);
  EXPECT_EQ(c.GoodBotAllowlist, defaultGoodBotAllowlist());
  // The allow list must also have been compiled: the count covers the prepared patterns, whereas
  // the line above checks only the source strings.
  EXPECT_EQ(c.goodBotRegex.size(), 17u);
  EXPECT_EQ(c.CustomJSChallengeHTML, DefaultJSChallengeHTML());
  EXPECT_EQ(c.CustomWAFBlockJSON, kDefaultWAFBlockJSON);

  ASSERT_TRUE(r.SemanticPolicies);
  const SemanticPoliciesConfig& sp = *r.SemanticPolicies;
  EXPECT_TRUE(sp.SkipRuleEngineWhenClean);
  EXPECT_FALSE(sp.DisableSemantic);
  // Each row refers to a pointer inside sp instead of copying it, so the table is valid only while
  // r is alive.
  struct Fam {
    const std::shared_ptr<SemanticPolicyJSON>& p;
    double block, soft;
  } fams[] = {{sp.SQL, 4.0, 2.5}, {sp.XSS, 3.8, 2.2},    {sp.CMD, 3.2, 1.6},    {sp.LFI, 3.2, 1.5},
              {sp.SSRF, 2.5, 1.5}, {sp.PHP, 3.2, 1.6},   {sp.Python, 3.2, 1.6}, {sp.Java, 3.2, 1.6}};
  for (const auto& f : fams) {
    ASSERT_TRUE(f.p);
    EXPECT_DOUBLE_EQ(f.p->BlockThreshold, f.block);
    EXPECT_DOUBLE_EQ(f.p->SoftThreshold, f.soft);
  }
  EXPECT_TRUE(r.PathExceptions.empty());
}

TEST(RuleMapDocument, NotAnObjectFails) {
  // Two kinds of failure are mixed here. Empty or broken text fails in the JSON parser, while
  // "[]", "42" and the like parse well and are then refused because the root is not an object.
  for (std::string_view doc : {"", "   ", "{", "[]", "[1]", "\"x\"", "42", "true", "{\"a\":}"}) {
    auto r = parseRuleMapJSON(doc);
    EXPECT_FALSE(r.ok()) << doc;
    EXPECT_FALSE(r.error().message().empty());
  }
  EXPECT_TRUE(parseRuleMapJSON("{").error().message().starts_with("invalid JSON: "));
  EXPECT_EQ(parseRuleMapJSON("[]").error().message(), "cannot unmarshal array into object");
  // Bytes that are not UTF-8 read as U+FFFD.
  auto r = parseRuleMapJSON("{\"siem\":{\"webhook_url\":\"a\xFF" "b\"}}");
  ASSERT_TRUE(r.ok());
  // The literals are split before the b because it is a hex digit and would otherwise be read as
  // part of the preceding escape. The single bad byte becomes the three-byte encoding of U+FFFD.
  EXPECT_EQ(r->SIEM->WebhookURL, "a\xEF\xBF\xBD" "b");
}

TEST(RuleMapDocument, NullAndEmptyDocuments) {
  // A null root is replaced by an empty object, so the three inputs behave alike: missing
  // thresholds give 150 and 80, and no section record is created.
  for (std::string_view doc : {"null", "{}", " null "}) {
    LoadResult r = mustParse(doc);
    EXPECT_EQ(r.BlockThreshold, 150) << doc;
    EXPECT_EQ(r.LogThreshold, 80);
    EXPECT_EQ(r.RequestBodyLimit, 0);
    EXPECT_TRUE(r.RuleMap.empty());
    EXPECT_FALSE(r.SIEM || r.BlockPolicy || r.FastScan || r.SSRFBlocklist || r.Geo || r.L7Flood || r.BotProtection ||
                 r.SemanticPolicies || r.Challenge);
    EXPECT_TRUE(r.PathExceptions.empty());
  }
}

TEST(RuleMapDocument, Thresholds) {
  // The second number shows which path was taken. A readable section overwrites both defaults, so
  // {"block":200} gives log 0. One bad field rejects the whole section, so 150.0, a float, gives
  // 150 and 80 rather than 150 and 0. Repeated sections are not merged: the later {"block":4}
  // drops the earlier log of 1.
  struct Case {
    const char* doc;
    int64_t block, log;
  } cases[] = {
      {R"({"thresholds":{}})", 0, 0},
      {R"({"thresholds":null})", 0, 0},
      {R"({"thresholds":{"block":150.0}})", 150, 80},
      {R"({"thresholds":{"block":200}})", 200, 0},
      {R"({"thresholds":{"BLOCK":7,"Log":3}})", 7, 3},
      {R"({"thresholds":{"block":1,"block":9}})", 9, 0},
      // Equal keys without regard to case: the last in document order wins.
      {R"({"thresholds":{"block":1,"Block":2,"block":3}})", 3, 0},
      {R"({"thresholds":{"log":1},"thresholds":{"block":4}})", 4, 0},
      {R"({"thresholds":{"block":1,"log":null}})", 1, 0},
      {R"({"thresholds":[1]})", 150, 80},
      {R"({"thresholds":{"block":"150"}})", 150, 80},
      {R"({"thresholds":{"block":9223372036854775808}})", 150, 80},
      {R"({"thresholds":{"block":-9223372036854775808,"log":9223372036854775807}})",
       std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
      {R"({"thresholds":{"block":1e2}})", 150, 80},
      {R"({"Thresholds":{"block":1}})", 150, 80},  // top-level keys match exactly
  };
  for (const auto& c : cases) {
    LoadResult r = mustParse(c.doc);
    EXPECT_EQ(r.BlockThreshold, c.block) << c.doc;
    EXPECT_EQ(r.LogThreshold, c.log) << c.doc;
  }
}

TEST(RuleMapDocument, ByteSizes) {
  // Only the last character is tried as a suffix, so "10KB" ends in B, gets no multiplier and
  // fails as a number. At the upper edge, 8589934592 is 2^33, and times 2^30 that is 2^63, one
  // past the maximum, so it saturates; 8589934591G still fits. Without a suffix,
  // 9223372036854775808 fails while the digits are read and gives 0.
  struct Case {
    const char* text;
    int64_t want;
  } texts[] = {{"5M", 5242880},       {"512k", 524288},  {" 2 G ", 2147483648},   {"1024", 1024},
               {"+3k", 3072},         {"1g", 1073741824}, {"\t7 ", 7},           {"10KB", 0},
               {"1.5M", 0},           {"-1K", 0},        {"0", 0},               {"", 0},
               {"K", 0},              {"+", 0},          {"1 GB", 0},            {"0x10", 0},
               {"9223372036854775807", std::numeric_limits<int64_t>::max()},
               {"9223372036854775808", 0},  // does not fit: unreadable
               {"9223372036854775807G", std::numeric_limits<int64_t>::max()},  // product saturates
               {"8589934592G", std::numeric_limits<int64_t>::max()},
               {"8589934591G", 8589934591LL << 30}};
  for (const auto& c : texts) EXPECT_EQ(parseByteSize(c.text), c.want) << '"' << c.text << '"';

  // Numbers follow other rules than strings: 1e3 is a float and gives 0 although its value is
  // whole, and an integer above the signed 64-bit range gives 0 instead of saturating.
  struct JCase {
    const char* json;
    int64_t want;
  } values[] = {{R"("5M")", 5242880}, {"1048576", 1048576}, {"-5", 0},  {"1.5", 0},  {"true", 0},
                {"null", 0},          {"[]", 0},            {"{}", 0},  {"1e3", 0}, {"18446744073709551615", 0}};
  // The parsed temporary lives until the end of the full expression, so the reference passed to
  // the reader stays valid during the call.
  for (const auto& c : values) EXPECT_EQ(parseByteSizeFromJSON(*base::ParseJSON(c.json)), c.want) << c.json;

  LoadResult r = mustParse(
      R"({"request_body_limit":"1g","request_body_in_memory_limit":65536,"response_body_limit":"1 GB"})");
  EXPECT_EQ(r.RequestBodyLimit, 1073741824);
  EXPECT_EQ(r.RequestBodyInMemoryLimit, 65536);
  // An unreadable size does not fail the document; it ends up the same as a limit that was not
  // given.
  EXPECT_EQ(r.ResponseBodyLimit, 0);
}

TEST(RuleMapDocument, CategoriesAndLeftoverKeys) {
  const char* sqli = R"({"base_score":5,"sensitivity":2,"confidence":0.9})";
  // Leftover keys count only when categories is missing, null or empty; in the fourth case XSS
  // fills it, so the outer SQLi is ignored. In the last case ssrf is chosen, so fast_scan is never
  // taken and becomes a leftover category, but no rule file bears that name and it adds no row.
  struct Case {
    std::string doc;
    std::vector<int64_t> files;
  } cases[] = {
      {std::string(R"({"SQLi":)") + sqli + "}", {942}},
      {std::string(R"({"categories":{},"SQLi":)") + sqli + "}", {942}},
      {std::string(R"({"categories":null,"SQLi":)") + sqli + "}", {942}},
      {std::string(R"({"categories":{"XSS":)") + sqli + R"(},"SQLi":)" + sqli + "}", {941}},
      {R"({"categories":{"sqli":{"base_score":1}}})", {}},   // names keep their case
      {R"({"categories":{"Generic":{"base_score":1}}})", {}},  // no rule file
      // Section keys are consumed even when malformed; the rest are categories.
      {R"({"siem":5,"thresholds":[],"Java":{},"fast_scan":{}})", {944}},
      {R"({"ssrf":{},"fast_scan":{"base_score":1},"RCE":{}})", {932}},
  };
  for (const auto& c : cases) {
    LoadResult r = mustParse(c.doc);
    std::vector<int64_t> got;
    // RuleMap is an ordered map, so the files come out ascending and the expected lists must be
    // written that way.
    for (const auto& [file, meta] : r.RuleMap) got.push_back(file);
    EXPECT_EQ(got, c.files) << c.doc;
  }

  LoadResult r = mustParse(std::string(R"({"SQLi":)") + sqli + "}");
  EXPECT_EQ(r.RuleMap.at(942).Category, "SQLi");
  EXPECT_EQ(r.RuleMap.at(942).BaseScore, 5);
  EXPECT_EQ(r.RuleMap.at(942).Sensitivity, 2);
  EXPECT_DOUBLE_EQ(r.RuleMap.at(942).Confidence, 0.9);

  // Leftover reading never fails: a non-object gives zeros, a wrong-typed
  // field stays 0 while the others are read (keys without regard to case).
  r = mustParse(R"({"SQLi":7,"XSS":{"BASE_SCORE":"x","Sensitivity":3,"confidence":0.5}})");
  EXPECT_EQ(r.RuleMap.at(942).BaseScore, 0);
  EXPECT_EQ(r.RuleMap.at(942).Confidence, 0.0);
  EXPECT_EQ(r.RuleMap.at(941).BaseScore, 0);
  EXPECT_EQ(r.RuleMap.at(941).Sensitivity, 3);
  EXPECT_DOUBLE_EQ(r.RuleMap.at(941).Confidence, 0.5);

  // A duplicated top-level key counts once, with its last value.
  r = mustParse(R"({"categories":{"LFI":{"base_score":1}},"categories":{"RFI":{"Base_Score":2}}})");
  // The second categories object replaces the first whole, so LFI's row 930 is gone and only 931
  // remains.
  ASSERT_EQ(r.RuleMap.size(), 1u);
  EXPECT_EQ(r.RuleMap.at(931).BaseScore, 2);
}

TEST(RuleMapDocument, MalformedCategoriesFailTheDocument) {
  for (std::string_view doc : {R"({"categories":5})", R"({"categories":[]})", R"({"categories":"x"})",
                               R"({"siem":{"enabled":true},"categories":{"SQLi":{"base_score":"5"}}})",
                               R"({"categories":{"SQLi":{"base_score":1.5}}})",
                               R"({"categories":{"SQLi":{"sensitivity":true}}})",
                               R"({"categories":{"SQLi":[]}})"}) {
    // Records inside categories are decoded strictly, unlike leftover keys: one wrong type fails
    // everything, even next to a valid siem section.
    auto r = parseRuleMapJSON(doc);
    EXPECT_FALSE(r.ok()) << doc;
    EXPECT_FALSE(r.error().message().empty());
  }
  // A null record inside is a record of zeros, not an error.
  LoadResult r = mustParse(R"({"categories":{"SQLi":null}})");
  EXPECT_EQ(r.RuleMap.at(942).BaseScore, 0);
}

TEST(RuleMapDocument, SSRFSectionUnderEitherName) {
  struct Case {
    const char* doc;
    bool present;
    const char* path;
  } cases[] = {
      {R"({"ssrf":{"ssrf_blocklist_path":"/a"}})", true, "/a"},
      {R"({"fast_scan":{"SSRF_BLOCKLIST_PATH":"/b"}})", true, "/b"},
      {R"({"ssrf":{},"fast_scan":{"ssrf_blocklist_path":"/b"}})", true, ""},
      {R"({"ssrf":5,"fast_scan":{"ssrf_blocklist_path":"/b"}})", false, ""},
      {R"({"ssrf":null,"fast_scan":{"ssrf_blocklist_path":"/b"}})", true, ""},
      {R"({"ssrf":{"ssrf_blocklist":[1,2]}})", false, ""},
  };
  // The choice between the names depends on the key being there, not on its value. An ssrf of null
  // is therefore still chosen and gives a zeroed record with an empty path, while an ssrf of 5
  // gives no record, and "/b" is ignored in both cases.
  for (const auto& c : cases) {
    LoadResult r = mustParse(c.doc);
    EXPECT_EQ(static_cast<bool>(r.FastScan), c.present) << c.doc;
    EXPECT_EQ(r.FastScan, r.SSRFBlocklist);
    if (r.FastScan) {
      EXPECT_EQ(r.FastScan->SSRFBlocklistPath, c.path) << c.doc;
    }
  }
  LoadResult r = mustParse(R"({"ssrf":{"ssrf_blocklist":["a.example", null, " b "]}})");
  // A null element turns into an empty string instead of being dropped, and spaces around an entry
  // are kept.
  EXPECT_EQ(r.SSRFBlocklist->SSRFBlocklist, (std::vector<std::string>{"a.example", "", " b "}));
}

TEST(RuleMapDocument, BotProtectionSection) {
  LoadResult r = mustParse(R"({"bot_protection":null})");
  ASSERT_TRUE(r.BotProtection);
  // A null section starts with every field zero, so these two values come from the defaults
  // applied afterwards.
  EXPECT_EQ(r.BotProtection->Mode, "log");
  EXPECT_EQ(r.BotProtection->BaseScore, 100);
  r = mustParse(R"({"bot_protection":{"ENABLED":true,"mode":"block","ua_allowlist":["MyBot"]}})");
  ASSERT_TRUE(r.BotProtection);
  EXPECT_TRUE(r.BotProtection->Enabled);
  EXPECT_EQ(r.BotProtection->Mode, "block");
  EXPECT_TRUE(r.BotProtection->uaAllowRegex);
  // mustParse also checks here that a malformed section leaves the document itself readable.
  EXPECT_FALSE(mustParse(R"({"bot_protection":{"enabled":"yes"}})").BotProtection);
  EXPECT_FALSE(mustParse(R"({"bot_protection":[]})").BotProtection);
}

TEST(RuleMapDocument, LoadFromFile) {
  std::string path = ::testing::TempDir() + "rulemap_load_test.json";
  {
    // The inner block closes the stream, which flushes the text to disk before the loader opens
    // the file.
    std::ofstream f(path, std::ios::binary);
    f << R"({"thresholds":{"block":9,"log":4},"SQLi":{"base_score":3}})";
  }
  auto r = LoadRuleMapFromFile(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->BlockThreshold, 9);
  EXPECT_EQ(r->RuleMap.at(942).BaseScore, 3);
  std::remove(path.c_str());

  // The file has just been removed, so the same path now exercises the open failure, whose message
  // joins the operation, the path and the system's error text.
  auto missing = LoadRuleMapFromFile(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + path + ": no such file or directory");
  // A directory may open and then fail on the first read, or fail to open at all, depending on the
  // platform; so only the failure is checked, not its text.
  auto dir = LoadRuleMapFromFile(::testing::TempDir());
  EXPECT_FALSE(dir.ok());
}

TEST(RuleMapDocument, DeepNestingDoesNotCrash) {
  // Open containers are tracked in a vector by the document builder, so depth costs heap there and
  // not call stack. These brackets are never closed, which makes the text invalid.
  std::string deep(100000, '[');
  EXPECT_FALSE(parseRuleMapJSON(deep).ok());
  // This nesting is balanced and thus valid JSON, so the document loads; siem is an array where an
  // object is needed, so only that section is absent.
  std::string nested = R"({"siem":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto r = parseRuleMapJSON(nested);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->SIEM);
}

}  // namespace
}  // namespace quarn::engine
