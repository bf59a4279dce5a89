/*
 * Tests the whole path from text to verdict: list files are read into default lists, a JSON
 * section is decoded and merged with those defaults, its lists become patterns and sets, and
 * BotDetect judges sample requests against the result. The default lists are loaded once per
 * process, so the environment is set during static initialisation and every test that goes through
 * Section sees the same fixture entries. Tests that must not depend on the fixtures fill a config
 * by hand and pass empty default lists to ApplyBotProtectionDefaults.
 */
#include "internal/engine/bot/bot_protection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "internal/base/log.h"
#include "internal/engine/bot/default_lists.h"

namespace quarn::engine {
namespace {

// Must stay above kEnvSet: objects at namespace scope in one source file are initialised in order
// of definition, and the initialiser of kEnvSet reads this string.
const std::string kFixtures = std::string(QUARN_SOURCE_DIR) + "/testdata/bot/";

// The default lists are read once per process: point the variables at the
// fixtures before any test runs (a doubled slash checks the path cleaning).
const bool kEnvSet = [] {
  // The final 1 overwrites a value inherited from the shell, so the tests do not depend on the
  // caller's environment.
  setenv("QUARN_UA_BAD_BOT_FILE", (kFixtures + "/bad_ua.txt").c_str(), 1);
  setenv("QUARN_JA3_BLACKLIST_FILE", (kFixtures + "/./ja3.txt").c_str(), 1);
  return true;
}();

// Does not end the process: text that fails to parse is recorded as a failure, and the test goes
// on with a default-constructed value.
base::Json ParseOrDie(const std::string& text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? j.value() : base::Json();
}

// Decodes through the production entry point, so the result already holds the fixture defaults and
// the prepared patterns and sets. On an error the failure is recorded and an empty, disabled
// config comes back, so later expectations fail without touching a missing value.
BotProtectionConfig Section(const std::string& json) {
  auto cfg = DecodeBotProtectionSection(ParseOrDie(json));
  EXPECT_TRUE(cfg.ok()) << json << ": " << cfg.error().message();
  return cfg.ok() ? cfg.value() : BotProtectionConfig{};
}

// Expected entries in file order. Tests compare whole vectors, so a change to the fixture's
// entries, their order or their case has to be repeated here.
const std::vector<std::string> kDefaultUA = {"curl",    "python-requests", "sqlmap",
                                             "nikto",   "masscan",         "zgrab",
                                             "Go-http-client", "libwww-perl", "nmap scripting engine",
                                             "bad.*scanner",
                                             "^Mozilla/4\\.0 \\(compatible; MSIE 6\\.0; Windows NT 5\\.1\\)$",
                                             "wget"};
// Written in lower case because the loader lower-cases JA3 entries.
const std::vector<std::string> kDefaultJA3 = {"e7d705a3286e19ea42f587b344ee6865", "6734f37431670b3ab4292b8f60f29984",
                                              "4d7a28d6f2263ed61de88ca66eb011e3", "51c64c77e60f3980eea90869b68c58a8"};

TEST(DefaultBotListsTest, LoadedOnceFromTheFilesTheEnvironmentNames) {
  ASSERT_TRUE(kEnvSet);
  EXPECT_EQ(DefaultBadBotUABlocklist(), kDefaultUA);
  EXPECT_EQ(DefaultJA3Blocklist(), kDefaultJA3);
  // Later changes of the environment have no effect.
  setenv("QUARN_UA_BAD_BOT_FILE", "/nonexistent", 1);
  // This holds only because the list was already loaded above. The variable stays changed for the
  // rest of the process, so the first call of the accessor must come before the setenv.
  EXPECT_EQ(DefaultBadBotUABlocklist(), kDefaultUA);
  // Equal addresses show that the accessor returns the same object each time and not an equal
  // copy.
  EXPECT_EQ(&DefaultBadBotUABlocklist(), &DefaultBadBotUABlocklist());
}

TEST(DefaultBotListsTest, ConcurrentFirstUseSeesOneList) {
  std::vector<std::thread> ts;
  std::vector<const std::vector<std::string>*> seen(8);
  // The index is captured by value because the loop changes it while threads start. Each thread
  // writes its own slot of a vector sized beforehand, so no lock is needed, and the slots are read
  // only after the joins.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = &DefaultJA3Blocklist(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &DefaultJA3Blocklist());
}

// Holds a file with the given bytes for the lifetime of the object. Keep the object alive until
// LoadBotList has returned, since its destructor removes the file.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::string tmpl = ::testing::TempDir() + "botlist_XXXXXX";
    // mkstemp replaces the six X characters in place, so it needs a writable buffer ending in a
    // zero byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    path_ = buf.data();
    close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // loader sees the full content. Binary mode keeps CR and LF bytes as given.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LoadBotListTest, LineRules) {
  // Covers CR LF endings, an indented comment, blank lines, a repeated entry and a last line
  // ending in a bare CR. "Curl" survives beside "curl" because User-Agent entries are compared
  // byte for byte when duplicates are dropped.
  TempFile ua("curl\r\n  # comment\r\n\r\n \t \nspaced entry  \r\ncurl\nCurl\nlast\r");
  EXPECT_EQ(LoadBotList({"/nonexistent/a", ua.path()}, BotListKind::kUserAgent),
            (std::vector<std::string>{"curl", "spaced entry", "Curl", "last"}));

  // The first and third lines both reduce to "abcdef" once cut at the tab or blank and
  // lower-cased, so one entry remains. "0123" has no line feed after it and is still taken.
  TempFile ja3("ABCDEF\tdescription here\n#x\n  abcdef extra\nFFFF  \n\t\n0123");
  EXPECT_EQ(LoadBotList({ja3.path()}, BotListKind::kJA3), (std::vector<std::string>{"abcdef", "ffff", "0123"}));

  EXPECT_TRUE(LoadBotList({"/nonexistent/a", "/nonexistent/b"}, BotListKind::kUserAgent).empty());
  EXPECT_TRUE(LoadBotList({}, BotListKind::kJA3).empty());

  // The first candidate that opens wins, even when empty.
  TempFile empty("");
  EXPECT_TRUE(LoadBotList({empty.path(), ua.path()}, BotListKind::kUserAgent).empty());
}

TEST(LoadBotListTest, OverlongLineEndsTheReading) {
  // User-Agent lines may grow to just under 4 MiB, JA3 lines to just under 512 KiB.
  const std::string bigUA((4 << 20) - 1, 'a');
  // The long line has 4194303 bytes, one below the limit, so reading goes on and "after" is the
  // third entry.
  TempFile fits("first\n" + bigUA + "\nafter\n");
  auto got = LoadBotList({fits.path()}, BotListKind::kUserAgent);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].size(), bigUA.size());

  TempFile tooLong("first\n" + bigUA + "a\nafter\n");
  EXPECT_EQ(LoadBotList({tooLong.path()}, BotListKind::kUserAgent), std::vector<std::string>{"first"});

  // 524288 bytes is exactly the JA3 limit and already too long; the file below has one byte less
  // and gives all three entries.
  TempFile ja3("abc\n" + std::string(512 << 10, 'f') + "\nafter\n");
  EXPECT_EQ(LoadBotList({ja3.path()}, BotListKind::kJA3), std::vector<std::string>{"abc"});
  TempFile ja3Fits("abc\n" + std::string((512 << 10) - 1, 'f') + "\nafter\n");
  EXPECT_EQ(LoadBotList({ja3Fits.path()}, BotListKind::kJA3).size(), 3u);
}

TEST(LoadBotListTest, CandidatesAndCleaning) {
  // An empty variable adds no candidate, so the relative path comes first.
  EXPECT_EQ(BotListCandidates("", "security-data/ja3/ja3.txt", "/opt/agent/bin"),
            (std::vector<std::string>{"security-data/ja3/ja3.txt", "/opt/agent/bin/security-data/ja3/ja3.txt"}));
  // The ".." removes the first "quarn" and the next element puts it back. With no executable
  // directory there is no third candidate.
  EXPECT_EQ(BotListCandidates("/etc//quarn/./../quarn/ua.txt", "rel/x", ""),
            (std::vector<std::string>{"/etc/quarn/ua.txt", "rel/x"}));
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." removes the element before it, but with nothing left to remove it is dropped from a
  // rooted path and kept in a relative one. So "/../a" gives "/a", while "a/../.." first cancels
  // "a" and then keeps "..".
  const Case cases[] = {{"", "."},         {"a//b/", "a/b"}, {"./a/./b", "a/b"}, {"a/../..", ".."},
                        {"/../a", "/a"},   {"/", "/"},       {"a/b/../c", "a/c"}, {"../../a", "../../a"},
                        {"//x//", "/x"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(BotProtectionSectionTest, DecodeDefaultsAndMerge) {
  // "sqlmap" and the upper-case fingerprint are already defaults and add nothing, the second
  // "MyBot" is a duplicate, and empty or null entries are dropped. That leaves two new User-Agent
  // entries and one new JA3 entry, "abc".
  BotProtectionConfig cfg = Section(R"({"Enabled":true,"BASE_SCORE":0,"ua_blocklist":["sqlmap","","MyBot","MyBot"," x "],
      "ja3_blocklist":[" ABC ","E7D705A3286E19EA42F587B344EE6865","",null],"ua_allowlist":["good"," "],
      "unknown":{"deep":[1,2]}})");
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_EQ(cfg.Mode, "log");
  EXPECT_EQ(cfg.BaseScore, 100);
  std::vector<std::string> wantUA = kDefaultUA;
  wantUA.push_back("MyBot");
  wantUA.push_back(" x ");  // kept as written
  EXPECT_EQ(cfg.UABlocklist, wantUA);
  std::vector<std::string> wantJA3 = kDefaultJA3;
  wantJA3.push_back("abc");
  EXPECT_EQ(cfg.JA3Blocklist, wantJA3);
  EXPECT_EQ(cfg.UAAllowlist, (std::vector<std::string>{"good", " "}));  // allow lists as written
  EXPECT_TRUE(cfg.uaBlockRegex.has_value());
  EXPECT_TRUE(cfg.uaAllowRegex.has_value());
  // Four defaults plus "abc".
  EXPECT_EQ(cfg.ja3BlockSet.size(), 5u);
  EXPECT_TRUE(cfg.ja3AllowSet.empty());

  // Present as null: zero values, then the defaults; disabled sections are merged too.
  BotProtectionConfig null = Section("null");
  EXPECT_FALSE(null.Enabled);
  EXPECT_EQ(null.Mode, "log");
  EXPECT_EQ(null.UABlocklist, kDefaultUA);
  EXPECT_TRUE(null.uaBlockRegex.has_value());
  // Defaults are merged into the block lists only, so a section without allow entries has no allow
  // pattern.
  EXPECT_FALSE(null.uaAllowRegex.has_value());

  BotProtectionConfig kept = Section(R"({"mode":"block","MODE":"score","base_score":7,"Mode":null})");
  EXPECT_EQ(kept.Mode, "score");  // last wins, null keeps
  EXPECT_EQ(kept.BaseScore, 7);

  // Conversion is strict: numbers in strings, fractions and exponent forms are refused, even 1e3
  // with its whole value, and so is an integer too large for int64_t. One wrong field fails the
  // whole section.
  for (const char* bad : {R"([])", R"("on")", R"(5)", R"({"enabled":"true"})", R"({"mode":1})",
                          R"({"base_score":1.5})", R"({"base_score":"100"})", R"({"base_score":1e3})",
                          R"({"ua_blocklist":"curl"})", R"({"ua_blocklist":[1]})", R"({"ja3_allowlist":{}})",
                          R"({"header_checks":1})", R"({"empty_ua_block":[]})",
                          R"({"base_score":99999999999999999999})"}) {
    EXPECT_FALSE(DecodeBotProtectionSection(ParseOrDie(bad)).ok()) << bad;
  }
}

// With no defaults, duplicates within the section's own entries are still removed: "AA" and "aa "
// both normalise to "aa".
TEST(BotProtectionSectionTest, NoDefaultListsUsesOwnEntriesOnly) {
  BotProtectionConfig cfg;
  cfg.UABlocklist = {"own", "own"};
  cfg.JA3Blocklist = {"AA", "aa "};
  ApplyBotProtectionDefaults(cfg, {}, {});
  EXPECT_EQ(cfg.UABlocklist, std::vector<std::string>{"own"});
  EXPECT_EQ(cfg.JA3Blocklist, std::vector<std::string>{"aa"});
}

std::vector<std::string> gLogLines;
// The view is copied into an owned string, so the captured line does not depend on the logger's
// buffer.
void CaptureLog(std::string_view line) { gLogLines.emplace_back(line); }

TEST(BuildCombinedRegexTest, LiteralsPatternsAndBadEntries) {
  auto re = buildCombinedRegex({"  curl ", "", "a.b", "evil.*bot", "x+y"});
  ASSERT_TRUE(re.has_value());
  // Blanks around "curl" are trimmed and the empty entry leaves no empty branch, which would match
  // every User-Agent. The dot in "a.b" marks that entry as a pattern, so it is not quoted.
  EXPECT_EQ(re->pattern(), R"((?i)(?:curl|a.b|evil.*bot|x+y))");
  EXPECT_TRUE(re->Match("EVIL crawler BOT/1.0"));
  EXPECT_FALSE(buildCombinedRegex({"", "   "}).has_value());
  // Braces are not among the characters that mark an entry as a pattern, so "{1}" is quoted and
  // matches as text, not as a repeat count.
  EXPECT_EQ(buildCombinedRegex({"C-3PO bot", "we!rd{1}"})->pattern(), R"((?i)(?:C-3PO bot|we!rd\{1\}))");

  base::Error err;
  // The entries are compiled as one pattern, so a single broken entry also disables the valid
  // "curl" beside it.
  EXPECT_FALSE(buildCombinedRegex({"curl", "broken(entry"}, &err).has_value());
  EXPECT_FALSE(err.ok());

  // A list that does not compile stays inactive, with one log line naming it.
  gLogLines.clear();
  base::SetLogSinkForTest(CaptureLog);
  BotProtectionConfig cfg;
  cfg.Enabled = true;
  cfg.UABlocklist = {"curl", "(unclosed"};
  ApplyBotProtectionDefaults(cfg, {}, {});
  // Restored before the assertions, because a failing ASSERT_EQ returns from the test at once and
  // would leave the capture in place for later tests.
  base::SetLogSinkForTest(nullptr);
  EXPECT_FALSE(cfg.uaBlockRegex.has_value());
  ASSERT_EQ(gLogLines.size(), 1u);
  EXPECT_NE(gLogLines[0].find("[bot] ua_blocklist"), std::string::npos) << gLogLines[0];
  domain::IncomingRequest req;
  req.UserAgent = "curl/8.0";
  // "curl" is in the list, yet the request passes because the list has no pattern.
  EXPECT_EQ(BotDetect(req, &cfg).Reason, "");
}

TEST(GetHeaderTest, CanonicalThenCaseInsensitive) {
  // The values cover trimming, the choice of the first value, a name stored in lower case, and two
  // spellings of one header of which only the second has a value.
  domain::HeaderMap h = {{"Accept", {"  text/html ", "x"}},
                         {"accept-language", {"de"}},
                         {"X-Empty", {}},
                         {"x-empty", {" v "}}};
  EXPECT_EQ(getHeader(&h, "accept"), "text/html");
  EXPECT_EQ(getHeader(&h, "Accept-Language"), "de");
  EXPECT_EQ(getHeader(&h, "X-EMPTY"), "v");  // the canonical entry has no value
  EXPECT_EQ(getHeader(&h, "Missing"), "");
  EXPECT_EQ(getHeader(nullptr, "Accept"), "");
}

// Arguments left out mean no fingerprint and no headers, so with header checks on such a request
// counts as missing both Accept headers unless an earlier check decides.
domain::IncomingRequest Req(std::string ua, std::string ja3 = "", domain::HeaderMap h = {}) {
  domain::IncomingRequest r;
  r.UserAgent = std::move(ua);
  r.JA3 = std::move(ja3);
  r.Headers = std::move(h);
  return r;
}

TEST(BotDetectTest, Verdicts) {
  // Turns on every check, with score 40 to tell it from the default 100. The allowed fingerprint
  // is also a default block entry, and "^$" allows an empty User-Agent although empty_ua_block is
  // set, so the order of the checks shows in the verdicts.
  BotProtectionConfig on = Section(R"({"enabled":true,"mode":"block","base_score":40,"empty_ua_block":true,
      "header_checks":true,"ua_allowlist":["GoodBot","^$"],"ja3_allowlist":["E7D705A3286E19EA42F587B344EE6865"],
      "ua_blocklist":["evil .* tool"]})");
  BotProtectionConfig plain = Section(R"({"enabled":true})");
  const domain::HeaderMap browser = {{"Accept", {"text/html"}}};
  struct Case {
    const char* name;
    const BotProtectionConfig* cfg;
    domain::IncomingRequest req;
    BotVerdict want;
  };
  // Rows follow the order of the checks, and a row for a later check must get past the earlier
  // ones. For example, "   " trims to empty and is allowed by "^$", while " - " trims to "-",
  // misses that pattern and is then treated as empty. Details carry the fingerprint normalised but
  // the User-Agent only trimmed, with its case kept.
  const Case cases[] = {
      {"allowed ja3 beats its block entry", &on, Req("curl", " E7D705A3286E19EA42F587B344EE6865 "),
       {0, "BOT_JA3_ALLOW", ""}},
      {"blocked ja3 in upper case with blanks", &on, Req("Mozilla", "\t6734F37431670B3AB4292B8F60F29984 "),
       {40, "BOT_JA3_BLOCK", "ja3:6734f37431670b3ab4292b8f60f29984"}},
      {"unknown ja3 goes on to the user agent", &on, Req("curl/8.1", "deadbeef", browser),
       {40, "BOT_UA_BLOCK", "ua:curl/8.1"}},
      {"ua allow list beats block list", &on, Req("GoodBot curl", "", browser), {0, "BOT_UA_ALLOW", ""}},
      {"ua allow list matches the empty user agent", &on, Req("   "), {0, "BOT_UA_ALLOW", ""}},
      {"dash is an empty user agent", &on, Req(" - "), {40, "BOT_UA_EMPTY", "empty_ua"}},
      {"curl in capitals after other words", &plain, Req("  Some Client CURL/7.1 ", "", browser),
       {100, "BOT_UA_BLOCK", "ua:Some Client CURL/7.1"}},
      {"pattern entry with .*", &on, Req("my EVIL scanning TOOL", "", browser),
       {40, "BOT_UA_BLOCK", "ua:my EVIL scanning TOOL"}},
      {"default pattern entry", &plain, Req("BadScanner 2"), {100, "BOT_UA_BLOCK", "ua:BadScanner 2"}},
      {"anchored default entry", &plain, Req("Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"),
       {100, "BOT_UA_BLOCK", "ua:Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"}},
      {"missing accept headers", &on, Req("Mozilla/5.0"), {40, "BOT_HEADERS", "missing_accept_accept_language"}},
      {"lower-case accept passes", &on, Req("Mozilla/5.0", "", {{"accept", {"*/*"}}}), {0, "", ""}},
      {"accept-language alone passes", &on, Req("Mozilla/5.0", "", {{"Accept-Language", {"en"}}}), {0, "", ""}},
      {"blank accept counts as missing", &on, Req("Mozilla/5.0", "", {{"Accept", {"  "}}}),
       {40, "BOT_HEADERS", "missing_accept_accept_language"}},
      {"no empty_ua_block: dash goes to the block list", &plain, Req("-"), {0, "", ""}},
      {"no header checks", &plain, Req("Mozilla/5.0"), {0, "", ""}},
      {"ja3 blocked by default list", &plain, Req("Mozilla", "51C64C77E60F3980EEA90869B68C58A8"),
       {100, "BOT_JA3_BLOCK", "ja3:51c64c77e60f3980eea90869b68c58a8"}},
  };
  // EXPECT is used so that one failing row does not hide the rest; the name tells which row
  // failed.
  for (const auto& c : cases) {
    BotVerdict got = BotDetect(c.req, c.cfg);
    EXPECT_EQ(got.Score, c.want.Score) << c.name;
    EXPECT_EQ(got.Reason, c.want.Reason) << c.name;
    EXPECT_EQ(got.Detail, c.want.Detail) << c.name;
  }

  // Disabled, off, or absent: nothing whatever the request.
  BotProtectionConfig off = Section(R"({"enabled":true,"mode":"off","empty_ua_block":true})");
  BotProtectionConfig disabled = Section(R"({"enabled":false,"empty_ua_block":true})");
  // The element type is spelled out because a braced list mixing config pointers and nullptr has
  // no type the loop could deduce.
  for (const BotProtectionConfig* cfg : std::vector<const BotProtectionConfig*>{&off, &disabled, nullptr}) {
    // The fingerprint is on the default block list and the User-Agent is empty, so with detection
    // running this request would score.
    BotVerdict v = BotDetect(Req("", "6734f37431670b3ab4292b8f60f29984"), cfg);
    EXPECT_EQ(v.Score, 0);
    EXPECT_EQ(v.Reason, "");
  }
  // "OFF" is not "off": detection runs.
  BotProtectionConfig upperOff = Section(R"({"enabled":true,"mode":"OFF"})");
  EXPECT_EQ(BotDetect(Req("curl"), &upperOff).Reason, "BOT_UA_BLOCK");

  // With both JA3 sets empty a fingerprint goes straight to the User-Agent checks.
  BotProtectionConfig noJA3;
  // Built by hand because Section would merge the default fingerprints and the JA3 sets would not
  // be empty.
  noJA3.Enabled = true;
  noJA3.UABlocklist = {"curl"};
  ApplyBotProtectionDefaults(noJA3, {}, {});
  EXPECT_TRUE(noJA3.ja3BlockSet.empty());
  EXPECT_EQ(BotDetect(Req("curl", "6734f37431670b3ab4292b8f60f29984"), &noJA3).Reason, "BOT_UA_BLOCK");
}

}  // namespace
}  // namespace quarn::engine
