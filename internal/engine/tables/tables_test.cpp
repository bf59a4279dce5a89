#include "internal/engine/tables/tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/regex.h"

namespace quarn::engine {
namespace {

TEST(EngineTables, BuildAllSucceedsAndKeepsItsResult) {
  base::Error first = BuildEngineTables();
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(BuildEngineTables(), first);
}

// Every step of the build order is covered once, in ascending order.
TEST(EngineTables, StepsCoverTheOrderWithoutGapsOrOverlap) {
  int next = 1;
  for (const EngineTableStep& s : engineTableSteps()) {
    EXPECT_EQ(s.first, next) << s.area;
    EXPECT_LE(s.first, s.last) << s.area;
    EXPECT_NE(s.build, nullptr) << s.area;
    next = s.last + 1;
  }
  EXPECT_EQ(next, 33);
}

std::vector<int> ran;

base::Error firstBuilder() {
  ran.push_back(1);
  return {};
}

// A builder whose built-in pattern is broken, reporting it the way the
// family builders do.
base::Error brokenBuilder() {
  ran.push_back(2);
  auto r = base::Regex::Compile(R"((?i)union(\s+select)");
  if (!r.ok()) return base::Wrap("compile demoGatePattern", r.error());
  return {};
}

base::Error laterBuilder() {
  ran.push_back(3);
  return {};
}

TEST(EngineTables, BrokenPatternStopsTheBuildAndIsNamed) {
  ran.clear();
  const EngineTableStep steps[] = {
      {1, 1, "first", firstBuilder},
      {2, 3, "demo", brokenBuilder},
      {4, 4, "later", laterBuilder},
  };
  base::Error err = BuildTableSteps(steps);
  ASSERT_FALSE(err.ok());
  const std::string& m = err.message();
  EXPECT_EQ(m.rfind("build engine tables: step 2-3 (demo): compile demoGatePattern: ", 0), 0u) << m;
  EXPECT_NE(m.find("missing )"), std::string::npos) << m;           // the parse error
  EXPECT_NE(m.find(R"(`(?i)union(\s+select`)"), std::string::npos) << m;  // the pattern text
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));                          // nothing after the fault
}

TEST(EngineTables, CleanStepsRunInOrder) {
  ran.clear();
  const EngineTableStep steps[] = {{1, 1, "first", firstBuilder}, {2, 2, "later", laterBuilder}};
  EXPECT_TRUE(BuildTableSteps(steps).ok());
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(EngineTables, PuzzleTables) {
  EXPECT_EQ(puzzleColors.size(), 5u);
  EXPECT_EQ(puzzleShapePlurals.size(), 4u);
  EXPECT_EQ(puzzleColorCSS("red"), "#ef4444");
  EXPECT_EQ(puzzleColorCSS("purple"), "#8b5cf6");
  EXPECT_EQ(puzzleColorCSS("Red"), "");  // names are lower case
  EXPECT_EQ(puzzleColorCSS("orange"), "");
  EXPECT_EQ(puzzleShapePlural("star"), "stars");
  EXPECT_EQ(puzzleShapePlural("triangle"), "triangles");
  EXPECT_EQ(puzzleShapePlural("hexagon"), "");
}

// Patterns read the text as UTF-8 by code point.
TEST(EngineTables, PatternsMatchCodePoints) {
  auto x80 = base::Regex::Compile(R"(\x80)");
  ASSERT_TRUE(x80.ok());
  EXPECT_FALSE(x80->Match(std::string("\x80", 1)));  // a lone byte reads as U+FFFD
  EXPECT_TRUE(x80->Match("\xC2\x80"));                // U+0080 in UTF-8
  auto k = base::Regex::Compile(R"((?i)k)");
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(k->Match("\xE2\x84\xAA"));  // the Kelvin sign folds to k
}

}  // namespace
}  // namespace quarn::engine
