/*
 * Pins the SQL detector's results, from normalising a text up to scoring it. The first tests call
 * the normalising steps one by one; the detector tests then mostly go through analyze, which
 * parses a text and hands text and statements to AnalyzeSQLSemantic. The last tests cover the
 * keyword check on raw text, which takes no statements. Cases built on syntax, such as stacked
 * queries and tautologies, need a working parser, because a failed parse yields an empty statement
 * list.
 */
#include "internal/engine/sql/sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/base/regex.h"
#include "internal/base/text.h"
#include "internal/engine/sql/sql_internal.h"

namespace quarn::engine {
namespace {

// Parses and analyses as the scan does (empty method and route, "payload").
SQLSemanticResult analyze(std::string_view text, std::string_view method = "",
                          const SQLSemanticPolicy* policy = nullptr) {
  auto [stmts, ok] = parseSQLStatements(text);
  (void)ok;
  return AnalyzeSQLSemantic(text, method, "", "", policy, stmts);
}

// Keyed by signal, so a repeated signal would keep only its last confidence; a test that cares
// about repeats has to look at the size of Evidence or use signals().
std::map<std::string, double> confidences(const SQLSemanticResult& r) {
  std::map<std::string, double> m;
  for (const auto& e : r.Evidence) m[e.Signal] = e.Confidence;
  return m;
}

std::vector<std::string> signals(const SQLSemanticResult& r) {
  std::vector<std::string> s;
  for (const auto& e : r.Evidence) s.push_back(e.Signal);
  return s;
}

TEST(SQLTables, BuildOnce) {
  EXPECT_TRUE(InitSQLTables().ok());
  EXPECT_TRUE(InitSQLTables().ok());
}

// Each pass removes one layer: %252527 becomes %2527, then %27, then a quote. The operator rewrite
// is not counted, so "a%zz%27" reports 0 passes although its %27 still ends up as a quote.
TEST(SQLNormalize, DecodingPasses) {
  struct Case {
    const char* in;
    const char* out;
    int passes;
  } cases[] = {
      {"a%27b", "a'b", 1},
      {"%2527", "'", 2},
      {"%252527", "'", 3},
      {"%25252527", "'", 3},  // three passes at most; the operator rewrite turns the last %27
      {"a+b", "a b", 1},
      {"a%zz%27", "a%zz'", 0},  // a bad escape stops decoding at once
      {"plain", "plain", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SQLNormalized n = normalizeSQLForSemantic(c.in);
    EXPECT_EQ(n.text, c.out) << c.in;
    EXPECT_EQ(n.decodePasses, c.passes) << c.in;
  }
}

TEST(SQLNormalize, FoldsCaseWidthAndWhiteSpace) {
  // Fullwidth letters fold by NFKC, then lower-case; white space collapses and is trimmed.
  SQLNormalized n = normalizeSQLForSemantic("  \xEF\xBC\xB3\xEF\xBC\xA5LECT\t\r\n 1 \f");
  EXPECT_EQ(n.text, "select 1");
  EXPECT_FALSE(n.hadComment);
  // Invalid UTF-8 does not throw.
  EXPECT_FALSE(normalizeSQLForSemantic("\xff\xfe or 1=1").text.empty());
}

TEST(SQLNormalize, CommentStripping) {
  struct Case {
    const char* in;
    const char* out;
    bool found;
  } cases[] = {
      {"sel/**/ect", "sel" "ect", true},
      {"a /* never closed", "a ", true},
      {"/*/ still open", "", true},  // the opening asterisk is not the closing one
      {"a -- rest\nb", "a \nb", true},
      {"a # rest\r\nb", "a \r\nb", true},
      {"/**/", "", true},
      {"'#' and '--'", "'", true},  // no quoting is recognised
      {"a - - b / * c", "a - - b / * c", false},
  };
  for (const auto& c : cases) {
    bool found = false;
    EXPECT_EQ(stripSQLComments(c.in, found), c.out) << c.in;
    EXPECT_EQ(found, c.found) << c.in;
  }
  EXPECT_EQ(normalizeSQLForSemantic("a -- x\nb").text, "a b");
  EXPECT_EQ(normalizeSQLForSemantic("a # x\nb").text, "a b");
  EXPECT_EQ(normalizeSQLForSemantic("UN/**/ION").text, "union");
}

// The regular expression supplies the expected value, so the test fixes agreement and takes no
// view of its own on vertical tabs, U+00A0 or invalid bytes. Nothing is trimmed at this step:
// three blanks give one blank.
TEST(SQLNormalize, WhiteSpaceCollapseMatchesThePattern) {
  base::Regex ws = *base::Regex::Compile(R"(\s+)");
  for (const char* text : {"a  b", " \t\r\n\f x \v y ", "", "   ", "a\xc2\xa0" "b", "\xff \xfe", "x\n\n\ny"}) {
    EXPECT_EQ(collapseWhiteSpace(text), ws.ReplaceAllLiteral(text, " ")) << text;
  }
}

TEST(SQLNormalize, OperatorRewriting) {
  EXPECT_EQ(normalizeSQLOperators("a||b"), "a or b");
  EXPECT_EQ(normalizeSQLOperators("a&&b"), "a and b");
  EXPECT_EQ(normalizeSQLOperators("1%2b1%27"), "1+1'");
  EXPECT_EQ(normalizeSQLOperators("|||"), " or |");  // one pass, no re-scan
  EXPECT_EQ(normalizeSQLForSemantic("A||B").text, "a or b");
  EXPECT_EQ(normalizeSQLForSemantic("A&&B").text, "a and b");
  EXPECT_EQ(normalizeSQLForSemantic("x&&y").text, "x and y");
}

// Severity follows the ratio of score to block threshold: 4.0 / 3.6 is about 1.11, which is high.
// This one signal passes the threshold without help from others.
TEST(SQLDetector, StackedQueryAloneBlocks) {
  SQLSemanticResult r = analyze("SELECT 1; SELECT 2");
  ASSERT_EQ(signals(r), (std::vector<std::string>{"stacked_query"}));
  EXPECT_DOUBLE_EQ(r.Score, 4.0);
  EXPECT_TRUE(r.BlockHit);
  EXPECT_TRUE(r.SoftHit);
  EXPECT_EQ(r.Severity, "high");
  EXPECT_EQ(r.TopSignal, "stacked_query");
  EXPECT_DOUBLE_EQ(r.BlockThreshold, 3.6);
  EXPECT_DOUBLE_EQ(r.SoftThreshold, 2.0);
  EXPECT_EQ(sqlSignalToMatchDetail(r.TopSignal), "sql_stacked");
}

TEST(SQLDetector, NoEvidenceStillResolvesThresholds) {
  SQLSemanticResult r = analyze("  SELECT a FROM t  ");
  EXPECT_TRUE(r.Evidence.empty());
  EXPECT_EQ(r.Score, 0);
  EXPECT_FALSE(r.BlockHit);
  EXPECT_FALSE(r.SoftHit);
  EXPECT_EQ(r.TopSignal, "");
  EXPECT_EQ(r.Severity, "low");
  EXPECT_DOUBLE_EQ(r.BlockThreshold, 3.6);
  EXPECT_DOUBLE_EQ(r.SoftThreshold, 2.0);
  EXPECT_EQ(r.Raw, "  SELECT a FROM t  ");
  EXPECT_EQ(r.Normalized, "select a from t");
}

TEST(SQLDetector, EncodingAndCommentEvidence) {
  // Two passes: the decoding record (0.7).
  auto twice = confidences(analyze("%2527"));
  EXPECT_DOUBLE_EQ(twice.at("comment_evasion"), 0.7);
  EXPECT_EQ(twice.count("deep_encoding_evasion"), 0u);
  // Three passes add deep encoding.
  auto thrice = confidences(analyze("%252527"));
  EXPECT_DOUBLE_EQ(thrice.at("comment_evasion"), 0.7);
  EXPECT_DOUBLE_EQ(thrice.at("deep_encoding_evasion"), 0.9);
  // A comment (0.75) prevails over multi-pass decoding (0.7) after collapsing.
  SQLSemanticResult both = analyze("%2527/**/");
  EXPECT_DOUBLE_EQ(confidences(both).at("comment_evasion"), 0.75);
  // Both findings carry the same signal name, so they merge into one record.
  EXPECT_EQ(both.Evidence.size(), 1u);
  for (const char* text : {"a/**/b", "a /* open", "a -- x\nb", "a # x", "/**/"}) {
    EXPECT_DOUBLE_EQ(confidences(analyze(text)).at("comment_evasion"), 0.75) << text;
  }
}

TEST(SQLDetector, TextPatternSignals) {
  struct Case {
    const char* in;
    const char* signal;
  } cases[] = {
      {"SELECT data->'$.password' FROM users", "json_operator"},
      {"x ->> \"$.a\"", "json_operator"},
      // A "%" that does not decode keeps the "+" from turning into a blank.
      {"% //**/*+ sleep(1)", "execution_hint"},
      {"convert(name using latin1)", "charset_conversion"},
      {"select a collate utf8_bin", "charset_conversion"},
      {"WITH RECURSIVE r AS (SELECT 1 UNION SELECT 2) SELECT * FROM r", "recursive_cte_union"},
      {"x with recursive union", "recursive_cte_union"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confidences(analyze(c.in)).count(c.signal), 1u) << c.in;
  }
  // An ordinary optimizer hint is just a comment once stripped.
  auto hint = confidences(analyze("SELECT /*+ MAX_EXECUTION_TIME(1) */ 1"));
  EXPECT_EQ(hint.count("execution_hint"), 0u);
  EXPECT_EQ(hint.count("comment_evasion"), 1u);
  // "with" must stand as a word at the start or between blanks.
  EXPECT_EQ(confidences(analyze("withrecursive union")).count("recursive_cte_union"), 0u);
}

// The outcome depends on the joining operator and the constant: OR 1 gives both signals, AND 1
// only boolean_blind_pattern, OR 0 none. Comparing unlike kinds, as in 1 = '1', is reported as a
// mismatch and not as a tautology, and 1 = TRUE shows that this needs no OR.
TEST(SQLDetector, TautologiesAndBooleanBlind) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"SELECT * FROM t WHERE a OR 1=1", {"tautology_condition", "boolean_blind_pattern"}},
      {"SELECT * FROM t WHERE a OR (1=1)", {}},
      {"SELECT * FROM t WHERE a AND 1", {"boolean_blind_pattern"}},
      {"SELECT * FROM t WHERE a OR 1", {"tautology_condition", "boolean_blind_pattern"}},
      {"SELECT * FROM t WHERE a OR TRUE", {"tautology_condition", "boolean_blind_pattern"}},
      {"SELECT * FROM t WHERE a OR 0", {}},
      {"SELECT * FROM t WHERE a OR 'x'", {}},
      {"SELECT * FROM t WHERE a OR NULL <=> NULL", {"tautology_condition", "boolean_blind_pattern"}},
      {"SELECT * FROM t WHERE a OR ? = ?", {"tautology_condition", "boolean_blind_pattern"}},
      {"SELECT * FROM t WHERE a OR 1 = '1'", {"type_mismatch_comparison"}},
      {"SELECT * FROM t WHERE a OR 1 = 1.0", {}},  // 1.0 is an exact decimal: no kind, no match
      {"SELECT * FROM t WHERE a OR 'a' = 'a'", {"tautology_condition", "boolean_blind_pattern"}},
      {"SELECT * FROM t WHERE a OR 'a' = 'b'", {}},
      {"SELECT * FROM t WHERE a OR X'41' = 'A'", {}},  // bytes and text are both strings; unequal kinds
      {"SELECT * FROM t WHERE a OR 2 > 1", {}},
      {"SELECT * FROM t WHERE 1 = TRUE", {"type_mismatch_comparison"}},
      {"SELECT * FROM t WHERE a XOR 1=1", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got = signals(analyze(c.in));
    // Both lists are sorted so that the table need not follow the order of Evidence. They must
    // match whole, so a signal too many fails as well.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.in;
  }
  SQLSemanticResult r = analyze("SELECT * FROM t WHERE a OR 1=1");
  EXPECT_EQ(r.TopSignal, "tautology_condition");
  EXPECT_EQ(sqlSignalToMatchDetail(r.TopSignal), "sql_tautology_or");
}

TEST(SQLDetector, SchemaAndFunctionSignals) {
  SQLSemanticResult r = analyze("SELECT SLEEP(5) FROM information_schema.tables");
  // The checks below index up to Evidence[2], so a shorter list has to end the test here. SLEEP
  // accounts for two records, time_based_pattern and suspicious_function_usage.
  ASSERT_GE(r.Evidence.size(), 3u);
  EXPECT_EQ(r.TopSignal, "information_schema_access");  // ties time_based_pattern at 3.8, sorts first
  EXPECT_EQ(r.Evidence[1].Signal, "time_based_pattern");
  EXPECT_EQ(r.Evidence[2].Signal, "suspicious_function_usage");
  EXPECT_EQ(sqlSignalToMatchDetail(r.TopSignal), "sql_system_schema");

  EXPECT_EQ(analyze("SELECT * FROM MySQL.user").TopSignal, "system_schema_access");
  EXPECT_EQ(analyze("SELECT * FROM `sys`.x").TopSignal, "system_schema_access");
  EXPECT_EQ(analyze("SELECT * FROM performance_schema.threads").TopSignal, "system_schema_access");
  // A column qualified by the schema is not a table reference.
  EXPECT_TRUE(analyze("SELECT information_schema.tables.x FROM t").Evidence.empty());
  EXPECT_EQ(analyze("SELECT BENCHMARK(100, MD5(1))").TopSignal, "time_based_pattern");
  EXPECT_EQ(analyze("SELECT extractvalue(1, 'x')").TopSignal, "suspicious_function_usage");
  EXPECT_EQ(analyze("SELECT 1 UNION SELECT 2").TopSignal, "union_select");
  EXPECT_EQ(analyze("SELECT 1 EXCEPT SELECT 2").TopSignal, "union_select");
  EXPECT_EQ(sqlSignalToMatchDetail("union_select"), "sql_union");
  // The JSON operator reaches the tree as json_extract.
  auto json = confidences(analyze("SELECT doc->'$.a' FROM t"));
  EXPECT_EQ(json.count("suspicious_function_usage"), 1u);
  EXPECT_EQ(json.count("json_operator"), 1u);
}

// Text and statements are separate arguments, so the statements come from an unpadded query while
// the text grows to 222 bytes, more than the 160 that Context keeps. An empty fourth argument
// gives the location "payload"; "query:id" is taken over as it is.
TEST(SQLDetector, EvidenceCarriesLocationAndRawContext) {
  std::string text = "   SELECT 1; SELECT 2 " + std::string(200, 'x');
  auto [stmts, ok] = parseSQLStatements("SELECT 1; SELECT 2");
  ASSERT_TRUE(ok);
  SQLSemanticResult r = AnalyzeSQLSemantic(text, "", "", "", nullptr, stmts);
  ASSERT_FALSE(r.Evidence.empty());
  EXPECT_EQ(r.Evidence[0].Location, "payload");
  EXPECT_EQ(r.Evidence[0].Context, text.substr(0, 160));  // untrimmed
  SQLSemanticResult q = AnalyzeSQLSemantic(text, "", "", "query:id", nullptr, stmts);
  EXPECT_EQ(q.Evidence[0].Location, "query:id");
}

TEST(SQLDetector, PolicyAndMethod) {
  // The built-in multiplier for POST is 1.15.
  SQLSemanticResult post = analyze("SELECT 1; SELECT 2", " post ");
  EXPECT_DOUBLE_EQ(post.Score, 4.0 * 1.15);
  EXPECT_EQ(post.Severity, "critical");  // 4.6 / 3.6 = 1.28
  // A rule-map policy without multipliers scores 1.0.
  SQLSemanticPolicy policy;
  SQLSemanticResult plain = analyze("SELECT 1; SELECT 2", "POST", &policy);
  EXPECT_DOUBLE_EQ(plain.Score, 4.0);
  policy.BlockThreshold = 5.0;
  SQLSemanticResult soft = analyze("SELECT 1; SELECT 2", "GET", &policy);
  EXPECT_FALSE(soft.BlockHit);
  EXPECT_TRUE(soft.SoftHit);
  EXPECT_EQ(soft.Severity, "medium");  // 0.8
}

// The signal is trimmed and lower-cased before it is mapped. A blank signal gives an empty detail
// and not a bare "sql_" prefix.
TEST(SQLMatchDetail, Table) {
  std::map<std::string, std::string> cases{
      {"union_select", "sql_union"},
      {"stacked_query", "sql_stacked"},
      {"comment_evasion", "sql_comment"},
      {"time_based_pattern", "sql_dangerous_func"},
      {"suspicious_function_usage", "sql_dangerous_func"},
      {"tautology_condition", "sql_tautology_or"},
      {"boolean_blind_pattern", "sql_tautology_or"},
      {"system_schema_access", "sql_system_schema"},
      {"information_schema_access", "sql_system_schema"},
      {"json_operator", "sql_json_operator"},
      {"  Deep_Encoding_Evasion ", "sql_deep_encoding_evasion"},
      {" UNION_SELECT", "sql_union"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [signal, detail] : cases) EXPECT_EQ(sqlSignalToMatchDetail(signal), detail) << signal;
}

TEST(SQLKeywordFallback, Details) {
  struct Case {
    const char* in;
    const char* detail;
  } cases[] = {
      {"1; drop table users", "sql_stacked"},
      {"1;DROP", "sql_stacked"},
      {"admin' or 1=1 --", "sql_comment"},
      {"x' OR '1'='1' #", "sql_comment"},
      {"/* and */", "sql_comment"},
      {"selected items; -- note", ""},  // keyword only inside a longer word
      {"-- just a comment", ""},
      {"a;b", ""},
      {"", ""},
      {"union_all; x", ""},  // "_" joins words
      {"x;\xc3\xa9select", "sql_stacked"},  // a multi-byte character is a boundary
      {"x;(EXECUTE)", "sql_stacked"},
      {"x;exec1 or2 9and", ""},  // digits join words too
      {"exec;", "sql_stacked"},   // a keyword at either end
  };
  for (const auto& c : cases) EXPECT_EQ(sqlRawDangerDetail(c.in), c.detail) << c.in;
}

// The keyword walk of sqlRawDangerDetail agrees with a search of each keyword
// as a whole word: punctuation, digits, "_", non-ASCII bytes and case
// mappings around and inside keywords, at both ends.
TEST(SQLRawDanger, KeywordWalkAgreesWithWholeWordSearch) {
  // A separate copy of the detector's keywords: a word added there must be added here too, or the
  // two sides disagree. "execute" has its own entry because a whole-word search for "exec" does
  // not match it.
  static constexpr std::string_view kKeywords[] = {"select", "union", "insert", "update", "delete", "drop",
                                                   "exec",   "execute", "from", "where", "or",     "and"};
  // The slow but plain version, with one search per keyword on lower-cased text. The semicolon
  // must be tested before the comment mark, since a text may have both.
  auto reference = [](std::string_view text) -> std::string {
    if (text.empty() || (!base::Contains(text, ";") && !hasSQLComment(text))) return {};
    std::string lower = base::ToLower(text);
    auto any = [&] {
      for (std::string_view kw : kKeywords)
        if (containsWord(lower, kw)) return true;
      return false;
    };
    if (base::Contains(lower, ";") && any()) return "sql_stacked";
    if (hasSQLComment(lower) && any()) return "sql_comment";
    return {};
  };
  // Near misses such as "or_", "9and" and "exe" stand beside real keywords. The Kelvin sign before
  // "and" has the letter k as its Unicode lower case, so folding can turn a word boundary into
  // part of a word.
  const std::string_view words[] = {"select", "Selected", "oR", "or_", "9and", "and9", "EXECUTE", "exe", "frOm",
                                    "wh\xc3\xa9re", "\xe2\x84\xaa" "and", "dropped", "UNION", "x"};
  const std::string_view seps[] = {";", " ", "--", "/*", "*/", "#", "(", "_", "1", "\xc3\xa9", ""};
  for (std::string_view a : words)
    for (std::string_view sep : seps)
      for (std::string_view b : words) {
        // 14 words, 11 separators and 14 words make 2,156 texts, each tried in three forms. This
        // one ends in a semicolon; the next moves it to the front, so that the second word touches
        // the end of the text.
        const std::string text = std::string(a) + std::string(sep) + std::string(b) + ";";
        EXPECT_EQ(sqlRawDangerDetail(text), reference(text)) << text;
        const std::string lead = ";" + text.substr(0, text.size() - 1);
        EXPECT_EQ(sqlRawDangerDetail(lead), reference(lead)) << lead;
        // With no semicolon added, this form reaches the comment branch, except where the
        // separator is itself a semicolon.
        const std::string comment = "--" + text.substr(0, text.size() - 1);
        EXPECT_EQ(sqlRawDangerDetail(comment), reference(comment)) << comment;
      }
}

// A letter or digit next to the keyword spoils a match, and the search then goes on to later
// occurrences. Case is compared as given, and an empty keyword is not found.
TEST(SQLKeywordFallback, WholeWords) {
  EXPECT_TRUE(containsWord("a or b", "or"));
  EXPECT_TRUE(containsWord("or", "or"));
  EXPECT_TRUE(containsWord("xor or", "or"));  // the second occurrence counts
  EXPECT_FALSE(containsWord("xor", "or"));
  EXPECT_FALSE(containsWord("or1", "or"));
  EXPECT_TRUE(containsWord("OR", "or") == false);  // callers lower-case first
  EXPECT_TRUE(containsWord("(or)", "or"));
  EXPECT_FALSE(containsWord("", "or"));
  EXPECT_FALSE(containsWord("or", ""));
  // A closing mark alone counts as a comment, with no opening before it.
  EXPECT_TRUE(hasSQLComment("a*/"));
  EXPECT_TRUE(hasSQLComment("#"));
  EXPECT_FALSE(hasSQLComment("a-b/c*d"));
}

}  // namespace
}  // namespace quarn::engine
