#include "internal/base/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quarn::base {
namespace {

Regex re(std::string_view p) {
  auto r = Regex::Compile(p);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : Regex();
}

TEST(Regex, InvalidBytesReadAsReplacementCharacter) {
  EXPECT_TRUE(re("a\\x{FFFD}b").Match("a\xFF" "b"));
  EXPECT_TRUE(re("^a.b$").Match("a\xFF" "b"));
  EXPECT_FALSE(re("\\xFF").Match("\xFF"));  // \xFF is U+00FF, not a raw byte
  EXPECT_TRUE(re("\\xFF").Match("\xC3\xBF"));
  // Offsets refer to the original bytes even after substitution.
  auto m = re("b+").FindSubmatchIndex("\xFF\xFE" "bb");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0].begin, 2u);
  EXPECT_EQ((*m)[0].end, 4u);
  EXPECT_EQ(re("x").ReplaceAllLiteral("\xFFx\xFE", "y"), "\xFFy\xFE");
}

// Match keeps the last replaced text of a thread for the next call: a text
// changed in place, texts that alternate, and texts on either side of the
// kept size all give what a fresh replacement gives.
TEST(Regex, MatchOverReplacedTextsInTurn) {
  const Regex tail = re("\\x{FFFD}z$");
  std::string buf = "abc\xFF" "z";
  EXPECT_TRUE(tail.Match(buf));
  buf[4] = 'y';  // same bytes in place but the last
  EXPECT_FALSE(tail.Match(buf));
  buf[4] = 'z';
  EXPECT_TRUE(tail.Match(buf));
  for (size_t size : {size_t{64 << 10} - 1, size_t{64 << 10}, size_t{(64 << 10) + 1}}) {
    std::string a(size - 2, '\xFE'), b(size - 2, '\xFE');
    a += "\xFFz";
    b += "\xFFy";
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(tail.Match(a)) << size;
      EXPECT_FALSE(tail.Match(b)) << size;
      EXPECT_TRUE(tail.Match(std::string(a))) << size;  // equal bytes elsewhere
    }
  }
}

TEST(Regex, ASCIIClassesAndUnicodeFolding) {
  EXPECT_FALSE(re("^\\w$").Match("\xC3\xA9"));  // é is not \w
  EXPECT_TRUE(re("(?i)stra\\x{DF}e").Match("STRA\xC3\x9F" "E"));
  EXPECT_TRUE(re("(?i)\\x{3C3}").Match("\xCE\xA3"));  // σ folds to Σ
  EXPECT_FALSE(Regex::Compile("(a)\\1").ok());       // no back-references
}

TEST(Regex, FindAllAndEmptyMatches) {
  EXPECT_EQ(re("a*").FindAll("baaac"), (std::vector<std::string>{"", "aaa", ""}));
  EXPECT_EQ(re("\\d+").FindAll("1 22 333", 2), (std::vector<std::string>{"1", "22"}));
  auto all = re("(\\w)=(\\d)").FindAllSubmatch("a=1,b=2");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1][1], "b");
  EXPECT_EQ(re("x*").ReplaceAllLiteral("abc", "-"), "-a-b-c-");
  EXPECT_EQ(re("a|").ReplaceAllLiteral("baaac", "-"), "-b---c-");
}

TEST(Regex, ReplaceWithFunctionAndTemplate) {
  auto up = re("[a-z]+").ReplaceAllFunc("ab 12 cd", [](std::string_view m) {
    std::string s(m);
    for (char& c : s) c = static_cast<char>(c - 32);
    return s;
  });
  EXPECT_EQ(up, "AB 12 CD");
  EXPECT_EQ(re("(\\w+)@(?P<host>\\w+)").ReplaceAll("me@host", "${host}:$1$$"), "host:me$");
  EXPECT_EQ(re("(a)").ReplaceAll("a", "$1x"), "");  // $1x names group "1x"
  EXPECT_EQ(QuoteMeta("a.b*c"), "a\\.b\\*c");
  EXPECT_TRUE(re(QuoteMeta("1+1=2?")).Match("is 1+1=2?"));
}

// A set says, for every pattern, what its own Match says.
TEST(RegexSet, MatchingIsEachPatternsMatch) {
  const std::vector<std::string_view> patterns = {
      R"((?i)bash\s+-i)", R"(\{(?:[^{}]*,){1,}[^{}]*\})", R"(^\s*GET\s)", R"(\bid\b)",
      R"(a\x{FFFD}b)",    R"((?i)stra\x{DF}e)",           R"($)",
  };
  auto set = RegexSet::Compile(patterns);
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(set->size(), patterns.size());
  for (std::string_view text : {"", "BASH  -i and {a,b}", "  GET / x", "my id", "idle", "a\xFF" "b",
                                "STRA\xC3\x9F" "E", "{a} {b}", "x\nGET /"}) {
    SCOPED_TRACE(text);
    std::vector<size_t> want;
    for (size_t i = 0; i < patterns.size(); ++i)
      if (re(patterns[i]).Match(text)) want.push_back(i);
    EXPECT_EQ(set->Matching(text), want);
    uint64_t mask = 0;
    for (size_t i : want) mask |= uint64_t{1} << i;
    EXPECT_EQ(set->MatchingMask(text), mask);
  }
  EXPECT_TRUE(RegexSet().Matching("x").empty());
  EXPECT_EQ(RegexSet().MatchingMask("x"), 0u);
  auto bad = RegexSet::Compile({"a", "(b"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("(b"), std::string::npos);
}

}  // namespace
}  // namespace quarn::base

namespace quarn::base {
namespace {

TEST(Regex, ManyThreadsMatchTheSameExpression) {
  Regex r = re(R"((?i)\bunion\s+select\b)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        bool hit = (i + t) % 2 == 0;
        if (r.Match(hit ? "1 UNION  Select 2" : "union of selected") != hit) ++wrong;
        if (r.FindAll("union select, UNION SELECT").size() != 2) ++wrong;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Threads match on replicas of the set (one per slot of threads, more threads
// than slots): every thread gets the answer of the set itself.
TEST(RegexSet, EveryThreadGetsTheSameAnswer) {
  auto set = RegexSet::Compile({R"((?i)select\s)", R"([;&|])", R"(\.\./)", R"(x{3,})"});
  ASSERT_TRUE(set.ok()) << set.error().message();
  const std::vector<std::string> texts = {"SELECT a", "a;b", "../etc", "xxxx", "plain", "Select\t;../xxx"};
  std::vector<uint64_t> want;
  for (const std::string& t : texts) want.push_back(set->MatchingMask(t));
  EXPECT_EQ(want, (std::vector<uint64_t>{1, 2, 4, 8, 0, 15}));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 12; ++n) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round)
        for (size_t i = 0; i < texts.size(); ++i)
          if (set->MatchingMask(texts[i]) != want[i]) wrong.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quarn::base
