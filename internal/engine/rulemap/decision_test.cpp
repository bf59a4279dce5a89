/*
 * Checks the decision function through two tables of cases, one for the gates, thresholds and
 * suppression, the other for arithmetic at the limits of the 64-bit range. Each row builds its own
 * rule map, so no state passes between cases, and the case name is printed with a failed
 * expectation. A last test covers the category list, which follows different skipping rules.
 */
#include "internal/engine/rulemap/decision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarn::engine {
namespace {

using IDs = std::vector<int64_t>;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// One row for rule file 942, with sensitivity 2 and a contribution of 5 x 0.9 = 4.5, which
// truncates to 4.
RuleMap sqliMap() { return {{942, {"SQLi", 5, 2, 0.9}}}; }

TEST(DecisionEngine, Examples) {
  struct Case {
    const char* name;
    IDs ids;
    RuleMap map;
    int64_t sens, block, log;
    int64_t action, score;
    IDs scored, suppressed;
    std::vector<std::string> suppressedCats;
  } cases[] = {
      {"duplicates count once, each 4.5 truncated", {942100, 942100, 942110}, sqliMap(), 2, 150, 80, 1, 8,
       {942100, 942110}, {}, {}},
      {"set-up and paranoia gates skipped",
       {901100, 942011, 942018, 920010, 942019, 942100},
       {{942, {"SQLi", 10, 1, 1.0}}, {920, {"Protocol", 10, 1, 1.0}}, {901, {"Init", 10, 1, 1.0}}},
       2, 150, 80, 1, 20, {942019, 942100}, {}, {}},
      {"more sensitive than the application: suppressed", {942100, 942200, 941100},
       {{942, {"SQLi", 5, 2, 0.9}}, {941, {"", 5, 3, 1.0}}}, 1, 150, 80, 0, 0, {}, {942100, 942200, 941100},
       {"SQLi"}},
      {"zero base score neither scores nor is suppressed", {942100}, {{942, {"SQLi", 0, 1, 1.0}}}, 2, 150, 80, 0, 0,
       {}, {}, {}},
      {"negative base score", {942100}, {{942, {"SQLi", -50, 1, 1.0}}}, 2, 150, 80, 0, 0, {}, {}, {}},
      {"score exactly at block threshold", {942100, 942200}, {{942, {"SQLi", 75, 1, 1.0}}}, 2, 150, 80, 2, 150,
       {942100, 942200}, {}, {}},
      {"block threshold 0 never blocks", {942100}, {{942, {"SQLi", 1000, 1, 1.0}}}, 2, 0, 80, 1, 1000, {942100}, {},
       {}},
      {"any scored rule logs even at zero contribution", {942100}, {{942, {"SQLi", 1, 1, 0.1}}}, 2, 150, 80, 1, 0,
       {942100}, {}, {}},
      {"negative log threshold and nothing scored", {942100}, {}, 2, 150, -5, 0, 0, {}, {}, {}},
      {"empty input", {}, sqliMap(), 2, 150, 80, 0, 0, {}, {}, {}},
      {"unknown rule file skipped", {999999, 100}, sqliMap(), 3, 150, 80, 0, 0, {}, {}, {}},
      {"negative ids: remainder keeps its sign", {-942011}, {{-942, {"Neg", 10, 1, 1.0}}}, 2, 150, 80, 1, 10,
       {-942011}, {}, {}},
  };
  // In the first case 942100 counts once and 942110 once, so the score is 4 + 4 = 8; that is below
  // the log threshold of 80, yet the action is 1 because ids were scored. In the block case 75 +
  // 75 = 150 equals the threshold, which is enough for action 2.
  for (const auto& c : cases) {
    RuleDecision d = DecisionEngine(c.ids, c.map, c.sens, c.block, c.log);
    EXPECT_EQ(d.Action, c.action) << c.name;
    EXPECT_EQ(d.Score, c.score) << c.name;
    EXPECT_EQ(d.RuleIDs, c.scored) << c.name;
    EXPECT_EQ(d.SuppressedRuleIDs, c.suppressed) << c.name;
    EXPECT_EQ(d.SuppressedCategories, c.suppressedCats) << c.name;
  }
}

// For the overflowing sum, kMax / 2 becomes 2^62 as a double, so the second id already brings the
// total to 2^63 and saturates it; the third must leave it at kMax. The fraction case computes 3 x
// -0.5 = -1.5 and expects -1, not -2.
TEST(DecisionEngine, ArithmeticSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    RuleMeta row;
    int rules;
    int64_t score;
  } cases[] = {
      {"NaN confidence counts 0", {"X", 100, 1, nan}, 1, 0},
      {"infinite confidence", {"X", 100, 1, inf}, 1, kMax},
      {"negative infinite confidence", {"X", 100, 1, -inf}, 1, kMin},
      {"product beyond range", {"X", kMax, 1, 1e10}, 1, kMax},
      {"max base times 1 (rounds up to 2^63)", {"X", kMax, 1, 1.0}, 1, kMax},
      {"sum overflows", {"X", kMax / 2, 1, 1.0}, 3, kMax},
      {"negative sum", {"X", 1000, 1, -1e300}, 2, kMin},
      {"fraction toward zero for negatives", {"X", 3, 1, -0.5}, 1, -1},
  };
  for (const auto& c : cases) {
    IDs ids;
    // Gives 942100, 942200 and so on: distinct, so none is dropped as a duplicate, and with
    // endings outside 010 to 018, so none is skipped.
    for (int i = 0; i < c.rules; ++i) ids.push_back(942100 + i * 100);
    RuleDecision d = DecisionEngine(ids, {{942, c.row}}, 2, kMax, kMax);
    EXPECT_EQ(d.Score, c.score) << c.name;
    // An id with a positive base score is listed whatever its confidence does to the contribution,
    // NaN included.
    EXPECT_EQ(static_cast<int>(d.RuleIDs.size()), c.rules) << c.name;
  }
  // The infinite product clamps to kMax, which equals the block threshold, so the inclusive
  // comparison still blocks.
  RuleDecision d = DecisionEngine({942100}, {{942, {"X", 100, 1, inf}}}, 2, kMax, 80);
  EXPECT_EQ(d.Action, 2);
  // The remainders are -808 and 807, so neither id is skipped and both go on to the lookup in the
  // empty map.
  d = DecisionEngine({kMin, kMax}, {}, kMax, 1, 1);  // extreme ids need no row
  EXPECT_EQ(d.Action, 0);
}

TEST(DecisionEngine, CategoriesFromRuleIDs) {
  RuleMap m = {{941, {"XSS", 1, 1, 1}}, {942, {"SQLi", 1, 1, 1}}, {930, {"", 1, 1, 1}}};
  // Two ids share the 942 row, so its category appears once, and it sorts ahead of XSS although
  // the input has them the other way round.
  EXPECT_EQ(categoriesFromRuleIDs({941100, 942100, 942200}, m), (std::vector<std::string>{"SQLi", "XSS"}));
  // Rule file 930 has a row with an empty category and 999 has no row; both add nothing.
  EXPECT_EQ(categoriesFromRuleIDs({930100, 999100}, m), std::vector<std::string>{});
  // No skip list here: gate ids still name their category.
  EXPECT_EQ(categoriesFromRuleIDs({942011}, m), std::vector<std::string>{"SQLi"});
  EXPECT_TRUE(categoriesFromRuleIDs({}, m).empty());
}

}  // namespace
}  // namespace quarn::engine
