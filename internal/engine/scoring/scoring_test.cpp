/*
 * Checks the shared scoring scheme: how thresholds and risk multipliers are chosen for a request,
 * how evidence is built and collapsed, and how a score becomes flags and a severity. Threshold and
 * multiplier cases call the resolvers directly with a hand-made policy. Result cases go through a
 * helper that plays the detector, so they cover the whole path from evidence to result. The tests
 * share no mutable state and can run in any order.
 */
#include "internal/engine/scoring/scoring.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarn::engine {
namespace {

// Fills the struct directly instead of calling NewEvidence, so nothing is clamped or trimmed and a
// test controls the exact product of confidence and weight.
SemanticEvidence ev(std::string signal, double confidence, double weight, std::string context = "") {
  return SemanticEvidence{std::move(signal), confidence, weight, "payload", std::move(context)};
}

// Runs the scheme with fixed evidence, as a detector would.
SemanticResult score(const FamilyConstants& fc, const SemanticPolicy* policy, std::string_view method,
                     std::vector<SemanticEvidence> evidence, std::string_view route = "") {
  SemanticResult r;
  r.Raw = "raw";
  // The location argument is empty here, which is why the callback expects the default "payload".
  // A null policy makes the scheme use the family's built-in one.
  ScoreDetector(fc, r, method, route, "", policy,
                [&](const std::string& location, std::vector<SemanticEvidence>& out) {
                  EXPECT_EQ(location, "payload");
                  out = evidence;
                });
  return r;
}

TEST(ScoringThresholds, DefaultsForZeroOrNegative) {
  for (double v : {0.0, -1.0}) {
    SemanticPolicy p;
    p.BlockThreshold = v;
    p.SoftThreshold = v;
    // Each pair is (block, soft). Both fall back to the family's own defaults, since zero and
    // negative values count as unset.
    EXPECT_EQ(ResolveThresholds(kSQLFamily, p, "GET", "/"), std::make_pair(3.6, 2.0));
    EXPECT_EQ(ResolveThresholds(kXSSFamily, p, "GET", "/"), std::make_pair(3.2, 1.8));
    EXPECT_EQ(ResolveThresholds(kCMDFamily, p, "GET", "/"), std::make_pair(3.0, 1.5));
    EXPECT_EQ(ResolveThresholds(kLFIFamily, p, "GET", "/"), std::make_pair(3.0, 1.3));
    EXPECT_EQ(ResolveThresholds(kSSRFFamily, p, "GET", "/"), std::make_pair(2.5, 1.5));
  }
}

TEST(ScoringThresholds, SoftNeverAboveBlock) {
  SemanticPolicy p;
  p.BlockThreshold = 2.0;
  p.SoftThreshold = 3.0;
  // The soft value 3.0 is lowered to the block value 2.0; the block value is not raised to meet
  // it.
  EXPECT_EQ(ResolveThresholds(kSQLFamily, p, "", ""), std::make_pair(2.0, 2.0));
}

TEST(ScoringThresholds, XSSClampsSoftBeforeMethodOverride) {
  SemanticPolicy p;
  p.BlockThreshold = 2.0;
  p.SoftThreshold = 3.0;
  p.MethodThreshold["POST"] = SemanticThresholds{5.0, 0};
  // For XSS the soft value 3.0 is first cut to the block value 2.0, then POST raises block to 5.0.
  // The other families apply the override first, so 3.0 is already below 5.0 and stays.
  EXPECT_EQ(ResolveThresholds(kXSSFamily, p, "post", ""), std::make_pair(5.0, 2.0));
  for (const FamilyConstants* fc : {&kSQLFamily, &kCMDFamily, &kLFIFamily, &kSSRFFamily}) {
    EXPECT_EQ(ResolveThresholds(*fc, p, "post", ""), std::make_pair(5.0, 3.0));
  }
}

TEST(ScoringThresholds, MethodKeysAreExactUpperCase) {
  SemanticPolicy p;
  p.MethodThreshold["post"] = SemanticThresholds{9.0, 9.0};
  // The request's method is trimmed and upper-cased before the lookup but the map's keys are not,
  // so the key "post" is unreachable and the defaults remain.
  EXPECT_EQ(ResolveThresholds(kSQLFamily, p, "post", ""), std::make_pair(3.6, 2.0));
  p.MethodThreshold["POST"] = SemanticThresholds{0, 1.0};  // only Soft set
  EXPECT_EQ(ResolveThresholds(kSQLFamily, p, " Post ", ""), std::make_pair(3.6, 1.0));
  // The scan's empty method matches only an empty key.
  p.MethodThreshold[""] = SemanticThresholds{4.0, 0};
  EXPECT_EQ(ResolveThresholds(kSQLFamily, p, "", ""), std::make_pair(4.0, 2.0));
}

TEST(ScoringThresholds, RoutePrefixesFoldCase) {
  SemanticPolicy p;
  p.RouteThreshold["/api"] = SemanticThresholds{5.0, 0};
  EXPECT_EQ(ResolveThresholds(kSQLFamily, p, "", "/API/items/7"), std::make_pair(5.0, 2.0));
  SemanticPolicy q;
  q.RouteThreshold["/Api/"] = SemanticThresholds{0, 1.5};
  // Blanks around the route are trimmed before matching. The trailing slash in the key matters:
  // "/apix" does not start with "/api/", so the next check gets the defaults.
  EXPECT_EQ(ResolveThresholds(kSQLFamily, q, "", " /API/items/7 "), std::make_pair(3.6, 1.5));
  EXPECT_EQ(ResolveThresholds(kSQLFamily, q, "", "/apix"), std::make_pair(3.6, 2.0));
  // An empty route matches no key, and an empty key is skipped.
  SemanticPolicy e;
  e.RouteThreshold[""] = SemanticThresholds{9.0, 9.0};
  e.RouteThreshold["/"] = SemanticThresholds{8.0, 0};
  EXPECT_EQ(ResolveThresholds(kSQLFamily, e, "", ""), std::make_pair(3.6, 2.0));
  // The key "/" is a prefix of "/x", so block becomes 8.0, while its soft value 0 leaves the
  // default 2.0 in place.
  EXPECT_EQ(ResolveThresholds(kSQLFamily, e, "", "/x"), std::make_pair(8.0, 2.0));
}

TEST(ScoringMultiplier, BuiltinAndRuleMapPolicies) {
  SemanticPolicy builtin = BuiltinPolicy(kSQLFamily);
  EXPECT_DOUBLE_EQ(ResolveRiskMultiplier(builtin, "POST"), 1.15);
  EXPECT_DOUBLE_EQ(ResolveRiskMultiplier(builtin, " post "), 1.15);
  EXPECT_DOUBLE_EQ(ResolveRiskMultiplier(builtin, "Post"), 1.15);
  EXPECT_DOUBLE_EQ(ResolveRiskMultiplier(builtin, ""), 1.0);
  EXPECT_DOUBLE_EQ(ResolveRiskMultiplier(BuiltinPolicy(kSSRFFamily), "GET"), 1.1);
  EXPECT_DOUBLE_EQ(ResolveRiskMultiplier(BuiltinPolicy(kXSSFamily), "DELETE"), 1.05);

  SemanticPolicy fromRuleMap;  // no method_risk: every method 1.0
  EXPECT_DOUBLE_EQ(ResolveRiskMultiplier(fromRuleMap, "POST"), 1.0);
  fromRuleMap.MethodRisk["post"] = 2.0;
  EXPECT_DOUBLE_EQ(ResolveRiskMultiplier(fromRuleMap, "post"), 1.0);
  fromRuleMap.MethodRisk["PUT"] = -3.0;
  // A negative multiplier is ignored in favour of 1.0, so a policy entry can't turn a score
  // negative.
  EXPECT_DOUBLE_EQ(ResolveRiskMultiplier(fromRuleMap, "PUT"), 1.0);

  SemanticResult r = score(kSQLFamily, &fromRuleMap, "POST", {ev("a", 1.0, 4.0)});
  EXPECT_DOUBLE_EQ(r.Score, 4.0);
  SemanticResult b = score(kSQLFamily, nullptr, "POST", {ev("a", 1.0, 4.0)});
  // The null policy brings in the built-in POST multiplier: 1.0 * 4.0 * 1.15 = 4.6, against 4.0
  // with the empty rule map above.
  EXPECT_DOUBLE_EQ(b.Score, 4.6);
}

TEST(ScoringEvidence, ClampsConfidenceAndTrimsContext) {
  EXPECT_EQ(NewEvidence("s", 1.5, 2, "loc", "c").Confidence, 1.0);
  EXPECT_EQ(NewEvidence("s", -0.2, 2, "loc", "c").Confidence, 0.0);
  // 200 bytes in all. Trimming comes before the cut, so 160 letters remain; cutting first would
  // leave just 156.
  std::string context = "    " + std::string(196, 'a');
  SemanticEvidence e = NewEvidence("s", 0.5, 2, "loc", context);
  EXPECT_EQ(e.Context, std::string(160, 'a'));
  EXPECT_EQ(e.Location, "loc");
  EXPECT_EQ(e.Weight, 2);
  // The cut may split a multi-byte character.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  // The limit counts bytes, not characters: 100 two-byte characters make 200 bytes, cut to 160.
  EXPECT_EQ(NewEvidence("s", 1, 1, "", wide).Context.size(), 160u);
}

TEST(ScoringEvidence, CollapseKeepsFirstOfEqualProducts) {
  // The products are b 1.0, a 1.0, b 1.0, c 3.6 and b 0.4. One entry per signal survives, and the
  // output is sorted by falling product.
  std::vector<SemanticEvidence> in{ev("b", 0.5, 2.0, "first"), ev("a", 1.0, 1.0), ev("b", 1.0, 1.0, "second"),
                                   ev("c", 0.9, 4.0), ev("b", 0.4, 1.0, "smaller")};
  std::vector<SemanticEvidence> out = CollapseEvidence(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Signal, "c");
  EXPECT_EQ(out[1].Signal, "a");  // a and b tie at 1.0: byte order decides
  EXPECT_EQ(out[2].Signal, "b");
  EXPECT_EQ(out[2].Context, "first");
  // A strictly greater later product replaces the earlier one.
  out = CollapseEvidence({ev("x", 0.5, 1.0, "first"), ev("x", 0.6, 1.0, "second")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Context, "second");
  EXPECT_TRUE(CollapseEvidence({}).empty());
}

TEST(ScoringResult, FlagsTopSignalAndSeverityBands) {
  SemanticPolicy p;
  p.BlockThreshold = 4.0;
  p.SoftThreshold = 2.0;
  struct Case {
    double product;
    const char* severity;
    bool block, soft;
  } cases[] = {
      {5.0, "critical", true, true},  // ratio exactly 1.25
      {4.0, "high", true, true},      // exactly at the block threshold
      {2.4, "medium", false, true},   // ratio exactly 0.6
      {2.0, "low", false, true},      // exactly at the soft threshold
      {1.0, "low", false, false},
  };
  for (const auto& c : cases) {
    // An empty method and a policy without method risks keep the multiplier at 1.0, so the score
    // equals the product. Severity comes from score divided by the block threshold, apart from the
    // flags: 2.0 / 4.0 = 0.5 is "low" although the soft flag is set.
    SemanticResult r = score(kSQLFamily, &p, "", {ev("s", 1.0, c.product)});
    EXPECT_EQ(r.Severity, c.severity) << c.product;
    EXPECT_EQ(r.BlockHit, c.block) << c.product;
    EXPECT_EQ(r.SoftHit, c.soft) << c.product;
    EXPECT_EQ(r.TopSignal, "s");
  }
  // The default block threshold: 4.5 / 3.6 = 1.25 as well.
  EXPECT_EQ(score(kSQLFamily, nullptr, "", {ev("s", 1.0, 4.5)}).Severity, "critical");
}

TEST(ScoringResult, ZeroConfidenceStillCounts) {
  // The confidence -0.2 is clamped to 0, giving a product of 0. The entry must still be kept and
  // still name the top signal.
  SemanticResult r = score(kCMDFamily, nullptr, "", {NewEvidence("zero", -0.2, 3.0, "payload", "x")});
  ASSERT_EQ(r.Evidence.size(), 1u);
  EXPECT_EQ(r.TopSignal, "zero");
  EXPECT_EQ(r.Score, 0);
  EXPECT_FALSE(r.SoftHit);
  EXPECT_EQ(r.Severity, "low");
}

TEST(ScoringResult, NoEvidenceAndEarlyResult) {
  SemanticResult r = score(kLFIFamily, nullptr, "GET", {});
  EXPECT_TRUE(r.Evidence.empty());
  EXPECT_EQ(r.Score, 0);
  EXPECT_FALSE(r.BlockHit);
  EXPECT_FALSE(r.SoftHit);
  EXPECT_EQ(r.TopSignal, "");
  EXPECT_EQ(r.Severity, "low");
  // Thresholds are resolved even when the detector finds nothing, unlike in the early result
  // below, where both stay 0.
  EXPECT_DOUBLE_EQ(r.BlockThreshold, 3.0);
  EXPECT_DOUBLE_EQ(r.SoftThreshold, 1.3);
  EXPECT_EQ(r.Raw, "raw");

  SemanticResult e = EarlyResult("in", "norm");
  EXPECT_EQ(e.Raw, "in");
  EXPECT_EQ(e.Normalized, "norm");
  EXPECT_EQ(e.Severity, "low");
  EXPECT_EQ(e.BlockThreshold, 0);
  EXPECT_EQ(e.SoftThreshold, 0);
  EXPECT_TRUE(e.Evidence.empty());
}

TEST(ScoringResult, LocationDefaultsToPayload) {
  SemanticResult r;
  ScoreDetector(kSQLFamily, r, "", "", "query:q", nullptr,
                [](const std::string& location, std::vector<SemanticEvidence>&) { EXPECT_EQ(location, "query:q"); });
}

TEST(ScoringMatchDetail, PrefixedLowerTrimmed) {
  EXPECT_EQ(PrefixedMatchDetail("cmd_", " Reverse_Shell "), "cmd_reverse_shell");
  // Text that is empty after trimming gives an empty detail, not a bare prefix.
  EXPECT_EQ(PrefixedMatchDetail("lfi_", ""), "");
  EXPECT_EQ(PrefixedMatchDetail("ssrf_", "  "), "");
}

}  // namespace
}  // namespace quarn::engine
