// Runs the pages' own scripts under Node.js with a small DOM stand-in
// (testdata/challenge/dom_stub.js) and checks what the form would post.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/agent/gate/challenge/html_query_test.h"
#include "internal/agent/gate/challenge/js_runner_test.h"
#include "internal/agent/gate/challenge/pages.h"
#include "internal/agent/gate/challenge/puzzle_html.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::gate::challenge {
namespace {

using testing::HTMLDoc;
using testing::scenarioFor;

// Serves challenge pages into a buffer, runs their scripts under Node.js and checks the form
// fields they would post. A page body goes through scenarioFor, which a test may extend with an
// environment, clicks or extra script, and then through run, whose report lists submits and
// errors. The same signer_ issues and validates the tokens, so each check needs the secret the
// page was served with.
class JSFlow : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a machine without Node.js fails the
  // tests instead of skipping them.
  void SetUp() override { ASSERT_EQ(runner_.missing(), ""); }

  base::Json run(const base::Json& scenario) { return runner_.run(scenario); }

  // Uses EXPECT because ASSERT needs a function that returns void; a failure is recorded and the
  // body is returned anyway.
  std::string checkPage(const engine::ChallengeConfig& cfg, std::string_view redirect) {
    BufferedResponse w;
    EXPECT_TRUE(serveJSChallenge(w, signer_, cfg, redirect).ok());
    return w.body();
  }

  // Must be declared before signer_, which is built from it. No test here moves this clock.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  Signer signer_{clock_};
  testing::PageScriptRunner runner_;
};

// All three stay empty when the token cannot be split.
struct Proof {
  std::string nonce, ms, codes;
};

// token = nonce "|" Base64(nonce ":" ms ":b:" codes)
Proof splitToken(const std::string& token) {
  // The fields are set together at the end, so any early return leaves them empty and the callers'
  // nonce checks see an empty nonce. With nonce N, a decoded part "N:1700:b:wd,nc" gives ms "1700"
  // and codes "wd,nc".
  Proof p;
  size_t bar = token.find('|');
  if (bar == std::string::npos) return p;
  std::string nonce = token.substr(0, bar);
  auto decoded = base::Base64StdDecode(token.substr(bar + 1));
  if (!decoded) return p;
  // The nonce inside the encoded part must repeat the one before the bar.
  if (!decoded->starts_with(nonce + ":")) return p;
  std::string rest = decoded->substr(nonce.size() + 1);
  size_t b = rest.find(":b:");
  if (b == std::string::npos) return p;
  p.nonce = nonce;
  p.ms = rest.substr(0, b);
  p.codes = rest.substr(b + 3);
  return p;
}

// The submit must come at exactly 900, while the time inside the token only has to fall between
// two readings of the system clock, taken before the page is built and after the script has run.
TEST_F(JSFlow, BuiltinCheckPostsAValidNonceAfter900ms) {
  engine::ChallengeConfig cfg;
  cfg.SecretKey = "js-secret";
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  base::Json r = run(scenarioFor(checkPage(cfg, "/shop?q=a&b=c")));
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r["errors"].empty()) << r.dump();
  ASSERT_EQ(r["submits"].size(), 1u) << r.dump();
  const base::Json& sub = r["submits"][0];
  EXPECT_EQ(sub["at"], 900);
  // The ampersand shows that the redirect survives being written into the page and parsed back
  // out.
  EXPECT_EQ(sub["fields"]["redirect"], "/shop?q=a&b=c");
  EXPECT_EQ(sub["fields"]["hless"], "0");
  Proof p = splitToken(sub["fields"]["token"].get<std::string>());
  EXPECT_TRUE(signer_.ValidateChallengeNonce("js-secret", p.nonce)) << sub.dump();
  EXPECT_EQ(p.codes, "");
  // std::stoll throws on an empty string, so this has to stop the test first.
  ASSERT_FALSE(p.ms.empty());
  EXPECT_GE(std::stoll(p.ms), before);
  EXPECT_LE(std::stoll(p.ms), after);
  EXPECT_EQ(r["stDisplay"], "none");
  EXPECT_EQ(r["okDisplay"], "block");
}

// Each case changes the script's environment and expects the exact comma-joined codes and the
// hless flag. Not every code raises the flag: "ce" and "ex" leave it at "0". Causes of one kind
// are reported once, so two automation globals still give a single "au".
TEST_F(JSFlow, SignalsInOrderAndTheHeadlessFlag) {
  engine::ChallengeConfig cfg;
  cfg.SecretKey = "js-secret";
  struct Case {
    const char* name;
    base::Json env;
    std::string codes;
    std::string hless;
  } cases[] = {
      {"webdriver", {{"webdriver", true}}, "wd", "1"},
      {"chrome without chrome object", {{"chrome", false}}, "nc", "1"},
      {"no plug-ins", {{"plugins", 0}}, "np", "1"},
      {"no plug-ins in Firefox", {{"plugins", 0}, {"userAgent", "Mozilla/5.0 Gecko/20100101 Firefox/121.0"}}, "", "0"},
      {"no languages", {{"languages", base::Json::array()}}, "nl", "1"},
      {"zero screen", {{"screen", {0, 1080}}}, "sd", "1"},
      {"zero outer width", {{"outerWidth", 0}}, "sd", "1"},
      {"automation global", {{"globals", {"callPhantom", "_selenium"}}}, "au", "1"},
      {"blank canvas", {{"canvasURL", "data:,"}}, "cf", "1"},
      {"canvas error", {{"canvasThrows", true}}, "ce", "0"},
      {"software renderer", {{"webglVendor", "Google Inc. (Google) SwiftShader"}}, "sw", "1"},
      {"hardware renderer", {{"webglVendor", "Intel Inc."}}, "", "0"},
      {"guarded block fails", {{"screen", nullptr}}, "ex", "0"},
      {"everything",
       {{"webdriver", true},
        {"chrome", false},
        {"plugins", 0},
        {"languages", base::Json::array()},
        {"outerWidth", 0},
        {"globals", {"__phantomas"}},
        {"canvasURL", "data:image/png;base64,short"},
        {"webglVendor", "llvmpipe"}},
       "wd,nc,np,nl,sd,au,cf,sw",
       "1"},
  };
  // One page serves all the cases, so the same nonce is validated repeatedly and must be accepted
  // each time.
  const std::string page = checkPage(cfg, "/");
  for (const auto& c : cases) {
    base::Json sc = scenarioFor(page);
    sc["env"] = c.env;
    base::Json r = run(sc);
    ASSERT_TRUE(r.is_object()) << c.name;
    EXPECT_TRUE(r["errors"].empty()) << c.name << r.dump();
    ASSERT_EQ(r["submits"].size(), 1u) << c.name;
    const base::Json& fields = r["submits"][0]["fields"];
    Proof p = splitToken(fields["token"].get<std::string>());
    EXPECT_EQ(p.codes, c.codes) << c.name;
    EXPECT_EQ(fields["hless"], c.hless) << c.name;
    EXPECT_TRUE(signer_.ValidateChallengeNonce("js-secret", p.nonce)) << c.name;
  }
}

TEST_F(JSFlow, DefaultCustomPageIsSubmittedWithoutStatusLines) {
  engine::ChallengeConfig cfg;
  // SecretKey is set after the defaults, so the value used for validation below is the one that
  // holds.
  engine::applyChallengeDefaults(cfg);
  cfg.SecretKey = "js-secret";
  for (bool adaptive : {false, true}) {
    BufferedResponse w;
    // Both serving functions share a signature, and their pages must meet the same expectations.
    ASSERT_TRUE((adaptive ? serveAdaptiveChallenge : serveJSChallenge)(w, signer_, cfg, "/a").ok());
    base::Json r = run(scenarioFor(w.body()));
    ASSERT_TRUE(r.is_object());
    EXPECT_TRUE(r["errors"].empty()) << r.dump();
    // Null here, where the built-in check reports "none" and "block".
    EXPECT_TRUE(r["stDisplay"].is_null());
    EXPECT_TRUE(r["okDisplay"].is_null());
    ASSERT_EQ(r["submits"].size(), 1u);
    EXPECT_EQ(r["submits"][0]["at"], 900);
    EXPECT_FALSE(r["submits"][0]["fields"].contains("ct"));
    Proof p = splitToken(r["submits"][0]["fields"]["token"].get<std::string>());
    EXPECT_TRUE(signer_.ValidateChallengeNonce("js-secret", p.nonce));
  }
}

// Works out the answer from the token's mask, clicks it in reverse with one extra cell toggled on
// and off, and expects the ascending list. It runs once with an empty custom page and once with
// the default custom one.
TEST_F(JSFlow, PuzzleScriptPostsTheSortedSelection) {
  for (bool custom : {false, true}) {
    engine::ChallengeConfig cfg;
    cfg.SecretKey = "puzzle-secret";
    cfg.CustomClickPuzzleHTML = custom ? engine::DefaultClickPuzzleHTML() : "";
    BufferedResponse w;
    ASSERT_TRUE(serveClickPuzzleChallenge(w, signer_, cfg, "/p").ok());
    HTMLDoc doc(w.body());
    GumboNode* form = doc.ByID("f");
    // Input walks from form without a null check, so the test must stop here if it is missing.
    ASSERT_NE(form, nullptr);
    const std::string token = HTMLDoc::Attr(doc.Input(form, "token"), "value").value_or("");
    const std::string sig = HTMLDoc::Attr(doc.Input(form, "sig"), "value").value_or("");
    // The answer, read from the token's mask.
    std::vector<int> targets;
    auto parts = std::vector<std::string>();
    // Only pieces that end in a bar are kept, so "a|b|c|12|e" gives four parts and the mask is
    // parts[3]; the text after the last bar is dropped.
    for (size_t pos = 0, bar; (bar = token.find('|', pos)) != std::string::npos; pos = bar + 1) {
      parts.push_back(token.substr(pos, bar - pos));
    }
    ASSERT_EQ(parts.size(), 4u);
    unsigned mask = static_cast<unsigned>(std::stoul(parts[3], nullptr, 16));
    // Bit i stands for cell i: mask 12 in hex has bits 1 and 4 set, so targets is {1, 4}, already
    // in ascending order. The loop below then finds 0 as the lowest cell that is not a target.
    for (int i = 0; i < 9; ++i) {
      if (mask & (1u << i)) targets.push_back(i);
    }
    int other = 0;
    while (mask & (1u << other)) ++other;

    // Click the targets backwards, and one other cell twice (on and off again).
    base::Json sc = scenarioFor(w.body());
    // For targets 1 and 4 with other 0 the clicks are 0, 4, 1, 0. The second click on 0 clears it,
    // leaving "1,4".
    base::Json clicks = base::Json::array();
    clicks.push_back(other);
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) clicks.push_back(*it);
    clicks.push_back(other);
    sc["clicks"] = clicks;
    sc["pressSubmit"] = true;
    base::Json r = run(sc);
    ASSERT_TRUE(r.is_object());
    EXPECT_TRUE(r["errors"].empty()) << r.dump();
    ASSERT_EQ(r["submits"].size(), 1u);
    std::string clicked = r["submits"][0]["fields"]["clicked"].get<std::string>();
    std::string want;
    for (int t : targets) want += (want.empty() ? "" : ",") + std::to_string(t);
    EXPECT_EQ(clicked, want);
    // The cell clicked twice must not remain selected.
    EXPECT_EQ(r["selected"].size(), targets.size());
    EXPECT_TRUE(signer_.ValidateClickPuzzleToken("puzzle-secret", token, sig, clicked));

    // The same selection with the other cell left on fails.
    sc["clicks"] = clicks;
    // Dropping the last click leaves the extra cell selected: 0, 4, 1 now posts a longer list than
    // the answer, which the signer must reject.
    sc["clicks"].erase(sc["clicks"].size() - 1);
    base::Json r2 = run(sc);
    std::string more = r2["submits"][0]["fields"]["clicked"].get<std::string>();
    EXPECT_NE(more, want);
    EXPECT_FALSE(signer_.ValidateClickPuzzleToken("puzzle-secret", token, sig, more));
  }
}

TEST_F(JSFlow, CaptchaCallbackPostsTheServiceToken) {
  engine::ChallengeConfig cfg;
  cfg.SecretKey = "c";
  cfg.SiteKey = "site";
  BufferedResponse w;
  ASSERT_TRUE(serveTurnstileChallenge(w, signer_, cfg, "/t").ok());
  base::Json sc = scenarioFor(w.body());
  // scenarioFor leaves out scripts with a src, so the service's own script does not run and the
  // test calls the callback itself. Appending to the page's script keeps onVerify in scope.
  sc["script"] = sc["script"].get<std::string>() + "\nonVerify(\"service-token\");";
  base::Json r = run(sc);
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r["errors"].empty()) << r.dump();
  ASSERT_EQ(r["submits"].size(), 1u);
  // Here token carries the service's value unchanged, so the signed nonce travels in a field of
  // its own and splitToken is not used.
  EXPECT_EQ(r["submits"][0]["fields"]["token"], "service-token");
  EXPECT_EQ(r["submits"][0]["fields"]["redirect"], "/t");
  EXPECT_TRUE(signer_.ValidateChallengeNonce("c", r["submits"][0]["fields"]["nonce"].get<std::string>()));
}

}  // namespace
}  // namespace quarn::agent::gate::challenge
