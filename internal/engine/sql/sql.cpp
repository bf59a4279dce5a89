// The SQL-injection detector: a normalised copy of the text tested by
// patterns and substrings, the statement trees walked node by node, and
// facts about the normalisation itself (comments, encoding passes), scored
// by the shared scheme with the SQL constants.
#include "internal/engine/sql/sql.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/regex.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/engine/sql/sql_internal.h"

namespace quarn::engine {

namespace {

// Lookup data shared by all calls and read-only once built. The views point at string literals, so
// they stay valid for the life of the process. The error field holds the first pattern that failed
// to compile, if one did.
struct SQLTables {
  std::unordered_set<std::string_view> suspiciousFunctions;
  std::unordered_set<std::string_view> timeFunctions;
  std::vector<std::string_view> rawDangerKeywords;
  base::Regex jsonOperator;
  base::Regex executionHint;
  base::Regex charsetConversion;
  base::Regex whiteSpaceRun;
  base::Error error;
};

// On failure the target regex is left as it was, and the returned error carries the pattern's name
// and text.
base::Error compileInto(base::Regex& into, std::string_view name, std::string_view pattern) {
  base::Result<base::Regex> r = base::Regex::Compile(pattern);
  if (!r.ok()) return base::Wrap("compile sql pattern " + std::string(name) + " " + std::string(pattern), r.error());
  into = std::move(r).value();
  return {};
}

// Built on the first call; C++ guarantees that concurrent first callers wait for a single
// initialisation. After one pattern fails the later ones are not compiled, yet the tables are
// still returned, so the failure is visible just through the error field that InitSQLTables hands
// out.
const SQLTables& tables() {
  static const SQLTables* t = [] {
    auto* s = new SQLTables();  // process-wide, never destroyed
    // Names must be lower case, because the visitor lower-cases a function name before the lookup.
    // The names sleep and benchmark are also in timeFunctions, so one such call raises two
    // signals.
    s->suspiciousFunctions = {"sleep",          "benchmark",         "load_file",
                              "extractvalue",   "updatexml",         "exp",
                              "gtid_subtract",  "name_const",        "geometrycollection",
                              "multipoint",     "polygon",           "multipolygon",
                              "linestring",     "multilinestring",   "st_latfromgeohash",
                              "st_longfromgeohash", "json_extract",  "json_unquote",
                              "json_contains",  "json_search",       "json_keys",
                              "json_value",     "json_arrayagg",     "json_objectagg",
                              "into_outfile",   "into_dumpfile"};
    // Matches a JSON path access such as doc->>'$.id': a word, a dash, one or more ">", then a
    // quote followed by "$.".
    base::Error err = compileInto(s->jsonOperator, "json_operator", R"((?i)\w+\s*-\s*>+\s*["']\$\.)");
    if (err.ok()) {
      err = compileInto(s->executionHint, "execution_hint", R"(/\*\+\s*(?:max_execution_time|sleep|wait)\b)");
    }
    if (err.ok()) {
      // The first alternative takes forms such as convert(name using utf8); the second takes a
      // plain "collate utf8_bin" without a preceding operand.
      err = compileInto(s->charsetConversion, "charset_conversion",
                        R"((?i)\b(?:collate|convert)\s*\(?\s*[a-z0-9_]+\s+(?:using|collate)\s+\w+|\bcollate\s+\w+)");
    }
    s->timeFunctions = {"sleep", "benchmark"};
    if (err.ok()) err = compileInto(s->whiteSpaceRun, "white_space", R"(\s+)");
    // At most 16 bytes each, as the word walk needs.
    s->rawDangerKeywords = {"select", "union", "insert", "update",  "delete", "drop",
                            "exec",   "execute", "from", "where", "or",     "and"};
    s->error = err;
    return s;
  }();
  return *t;
}

// Confidence times weight is what a signal brings to the score before the method multiplier. With
// the default thresholds of 3.6 and 2.0, a lone stacked query (1.0 * 4.0 = 4.0) reaches the block
// level, while a lone comment (0.75 * 2.0 = 1.5) stays below the soft one. Changing a number here
// can therefore move a signal across a threshold.
constexpr double kStackedConf = 1.0, kStackedWeight = 4.0;
constexpr double kCommentConf = 0.75, kCommentWeight = 2.0;
constexpr double kMultiDecodeConf = 0.7, kMultiDecodeWeight = 2.0;
constexpr double kDeepEncodingConf = 0.9, kDeepEncodingWeight = 3.0;
constexpr double kJSONConf = 0.92, kJSONWeight = 3.0;
constexpr double kHintConf = 0.9, kHintWeight = 2.5;
constexpr double kCharsetConf = 0.78, kCharsetWeight = 1.8;
constexpr double kRecursiveConf = 0.9, kRecursiveWeight = 3.0;
constexpr double kTautologyConf = 0.92, kTautologyWeight = 4.0;
constexpr double kBlindConf = 0.82, kBlindWeight = 3.0;
constexpr double kMismatchConf = 0.7, kMismatchWeight = 2.0;
constexpr double kInfoSchemaConf = 0.95, kInfoSchemaWeight = 4.0;
constexpr double kSystemSchemaConf = 0.92, kSystemSchemaWeight = 3.0;
constexpr double kUnionConf = 0.98, kUnionWeight = 4.0;
constexpr double kSuspiciousConf = 0.9, kSuspiciousWeight = 3.0;
constexpr double kTimeConf = 0.95, kTimeWeight = 4.0;

// A set of bytes for fast scanning (std::string_view::find_first_of calls
// memchr once per byte of the text).
class ByteSet {
 public:
  // The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes where char
  // is signed. Being constexpr, the sets below are built at compile time.
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) has_[static_cast<unsigned char>(c)] = true;
  }
  bool contains(char c) const { return has_[static_cast<unsigned char>(c)]; }
  // The first position at or after from whose byte is in the set, or text.size().
  size_t find(std::string_view text, size_t from) const {
    const size_t n = text.size();
    while (from < n && !has_[static_cast<unsigned char>(text[from])]) ++from;
    // A start position beyond the end would come back unchanged, so callers keep from at or below
    // text.size().
    return from;
  }

 private:
  bool has_[256] = {};
};

constexpr ByteSet kLineEnds("\n\r");
constexpr ByteSet kCommentStarts("/-#");
// First bytes of the sequences that normalizeSQLOperators rewrites. A new sequence there needs its
// first byte here, or the bulk copy would run past it.
constexpr ByteSet kOperatorStarts("|&%");
constexpr ByteSet kURLEscapes("%+");
constexpr ByteSet kWhiteSpace(" \t\n\f\r");

// Accepts null so that the predicates can pass a child on without testing it first.
bool isConstant(const SQLNode* n) { return n != nullptr && n->kind == SQLNodeKind::kConstant; }

bool isLogical(SQLOp op) { return op == SQLOp::kAnd || op == SQLOp::kOr; }

bool isComparison(SQLOp op) {
  switch (op) {
    case SQLOp::kGe: case SQLOp::kLe: case SQLOp::kEq: case SQLOp::kNe:
    case SQLOp::kLt: case SQLOp::kGt: case SQLOp::kNullSafeEq:
      return true;
    default:
      return false;
  }
}

// The comparison class of a constant for the type-mismatch test; 0: none.
int valueClass(const SQLValue& v) {
  switch (v.kind) {
    case SQLValueKind::kInt: case SQLValueKind::kUint: case SQLValueKind::kFloat:
      return 1;  // number
    case SQLValueKind::kBool:
      return 2;
    case SQLValueKind::kText: case SQLValueKind::kBytes:
      return 3;  // string
    // NULL lands here, so comparing it with a number or string is not reported as a type mismatch.
    default:
      return 0;
  }
}

// Gathers the tree signals of every node it enters.
class sqlEvidenceVisitor : public SQLVisitor {
 public:
  // The visitor keeps references to the evidence list and the location, and a view of the input's
  // first 160 bytes; all three must outlive it. AnalyzeSQLSemantic ensures this by creating it
  // inside the scoring callback.
  sqlEvidenceVisitor(std::vector<SQLSemanticEvidence>& evidence, const std::string& location, std::string_view raw)
      : evidence_(evidence), location_(location), context_(raw.substr(0, 160)) {}

  bool Enter(const SQLNode& n) override {
    switch (n.kind) {
      case SQLNodeKind::kBinaryExpr: {
        // Looks at the two direct operands; deeper ones get their turn when their own node is
        // entered. For "x = 2 or 1 = 1" the right side is a tautology, so this signal (3.68) is
        // added, and the blind test below adds its own (2.46). With "and" in place of "or" just
        // the blind one is added.
        if (n.op == SQLOp::kOr && (isTautologyOr(n) || isTruthyConstExpr(n.child(0)) || isTruthyConstExpr(n.child(1)))) {
          add("tautology_condition", kTautologyConf, kTautologyWeight);
        }
        if (looksLikeBooleanBlind(n)) add("boolean_blind_pattern", kBlindConf, kBlindWeight);
        if (hasTypeMismatchComparison(n)) add("type_mismatch_comparison", kMismatchConf, kMismatchWeight);
        break;
      }
      case SQLNodeKind::kTableRef: {
        // Lower-casing makes the test independent of how the query spells the schema. A table
        // named without a schema has an empty string here and adds nothing.
        std::string schema = base::ToLower(n.schema);
        if (schema == "information_schema") {
          add("information_schema_access", kInfoSchemaConf, kInfoSchemaWeight);
        } else if (schema == "mysql" || schema == "sys" || schema == "performance_schema") {
          add("system_schema_access", kSystemSchemaConf, kSystemSchemaWeight);
        }
        break;
      }
      case SQLNodeKind::kSetOpStmt:
        // Raised for every set-operation node, whichever operator joins the parts.
        add("union_select", kUnionConf, kUnionWeight);
        break;
      case SQLNodeKind::kFuncCall: {
        std::string name = n.lowerName.empty() ? base::ToLower(n.name) : std::string(n.lowerName);
        const SQLTables& t = tables();
        // Two separate tests on purpose: sleep is in both sets and adds 0.9 * 3.0 = 2.7 as well as
        // 0.95 * 4.0 = 3.8, under different signal names.
        if (t.suspiciousFunctions.count(name) > 0) add("suspicious_function_usage", kSuspiciousConf, kSuspiciousWeight);
        if (t.timeFunctions.count(name) > 0) add("time_based_pattern", kTimeConf, kTimeWeight);
        break;
      }
      default:
        break;
    }
    return true;
  }
  bool Leave(const SQLNode&) override { return true; }

 private:
  // Repeated signals are appended as they come, one per matching node; CollapseEvidence is the
  // function that reduces them to one per name.
  void add(const char* signal, double confidence, double weight) {
    evidence_.push_back(SQLSemanticEvidence{signal, confidence, weight, location_, std::string(context_)});
  }

  std::vector<SQLSemanticEvidence>& evidence_;
  const std::string& location_;
  std::string_view context_;
};

}  // namespace

// Forces the lazy tables to be built now, so a bad pattern shows up here and not during a request.
// Later calls return the same outcome. The parser's availability does not affect the returned
// error.
base::Error InitSQLTables() {
  (void)sqlParserAvailable();  // decided once, at start-up
  return tables().error;
}

// --- normalisation -----------------------------------------------------------

namespace {

// Comment stripping in place: the output is never longer than the input, so
// the write position never passes the read position.
void stripCommentsInPlace(std::string& s, bool& found) {
  found = false;
  // This view reads the buffer that is being written. It stays valid because the string is not
  // resized until the loop ends, and the bytes still to be read lie at or after i.
  const std::string_view text(s);
  const size_t n = text.size();
  size_t w = 0, i = 0;
  while (i < n) {
    // Keep everything up to the next byte that can open a comment.
    size_t k = kCommentStarts.find(text, i);
    // The two ranges can overlap when the kept piece is longer than the gap, hence memmove. Until
    // the first comment is found w equals i and there is nothing to move.
    if (w != i) std::memmove(s.data() + w, s.data() + i, k - i);
    w += k - i;
    i = k;
    if (i >= n) break;
    if (i + 1 < n && text[i] == '/' && text[i + 1] == '*') {
      found = true;
      // The search for the end starts after "/*": "/*/" is no comment end.
      size_t close = text.find("*/", i + 2);
      // A block comment without an end swallows the rest of the text.
      i = close == std::string_view::npos ? n : close + 2;
    } else if (i + 1 < n && text[i] == '-' && text[i + 1] == '-') {
      found = true;
      // No blank is required after the dashes. As the line end is kept, "a -- b\nc" becomes "a
      // \nc", and the words stay apart once white space is collapsed.
      i = kLineEnds.find(text, i + 2);  // the line end itself stays
    } else if (text[i] == '#') {
      found = true;
      i = kLineEnds.find(text, i + 1);
    } else {
      // A single "/" or "-" that opens no comment is ordinary text, as in "a/b".
      s[w++] = text[i++];
    }
  }
  s.resize(w);
}

// Each run becomes one blank, so "a \t\nb" turns into "a b". A run at either end also leaves a
// blank, which the caller trims.
void collapseWhiteSpaceInPlace(std::string& s) {
  size_t w = 0;
  bool inRun = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (kWhiteSpace.contains(c)) {
      if (!inRun) s[w++] = ' ';
      inRun = true;
    } else {
      s[w++] = c;
      inRun = false;
    }
  }
  s.resize(w);
}

// Avoids a copy when normalizeSQLOperators would change nothing. The list must match the sequences
// rewritten there; a sequence missing here would be skipped in texts that hold none of the others.
// The escapes are lower case because the text already is.
bool needsOperatorRewrite(std::string_view s) {
  return s.find("||") != std::string_view::npos || s.find("&&") != std::string_view::npos ||
         s.find("%2b") != std::string_view::npos || s.find("%27") != std::string_view::npos;
}

}  // namespace

std::string stripSQLComments(std::string_view text, bool& found) {
  std::string out(text);
  stripCommentsInPlace(out, found);
  return out;
}

std::string normalizeSQLOperators(std::string_view text) {
  std::string out;
  // Both operators grow when rewritten, "||" by two bytes and "&&" by three. The 16 spare bytes
  // cover a few of them, and the string reallocates beyond that.
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    size_t k = kOperatorStarts.find(text, i);
    out.append(text.substr(i, k - i));
    i = k;
    if (i >= text.size()) break;
    std::string_view rest = text.substr(i);
    if (rest.starts_with("||")) {
      // The surrounding blanks keep the word separate from its neighbours: "1||1" becomes "1 or
      // 1", not "1or1".
      out += " or ";
      i += 2;
    } else if (rest.starts_with("&&")) {
      out += " and ";
      i += 2;
    } else if (rest.starts_with("%2b")) {
      // Such an escape can still be present here if decoding stopped at an error or at its pass
      // limit.
      out += '+';
      i += 3;
    } else if (rest.starts_with("%27")) {
      out += '\'';
      i += 3;
    } else {
      out += text[i];
      ++i;
    }
  }
  return out;
}

// The white-space pattern's replacement by " ", done in one pass: a pattern
// call per run made this the costliest step of the normalisation. The class is
// the pattern's \s: blank, tab, line feed, form feed, carriage return.
std::string collapseWhiteSpace(std::string_view text) {
  std::string out(text);
  collapseWhiteSpaceInPlace(out);
  return out;
}

SQLNormalized normalizeSQLForSemantic(std::string_view text) {
  SQLNormalized r;
  if (text.empty()) return r;
  std::string cur(text);
  // Undoes layered URL encoding, at most three layers. "%252527" becomes "%2527", then "%27", then
  // a quote, which makes decodePasses 3. Passes that change nothing are not counted, since
  // AnalyzeSQLSemantic reads the count as evidence.
  for (int pass = 0; pass < 3; ++pass) {
    // Without "%" or "+" a pass would change nothing.
    if (kURLEscapes.find(cur, 0) == cur.size()) break;
    base::Result<std::string> dec = base::QueryUnescape(cur);
    // When decoding fails, the text from the last successful pass is kept and analysis goes on
    // with it.
    if (!dec.ok() || *dec == cur) break;
    cur = std::move(dec).value();
    ++r.decodePasses;
  }
  // ASCII text is its own NFKC form.
  bool ascii = std::all_of(cur.begin(), cur.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // NFKC turns full-width letters and signs into their ASCII forms. This has to precede comment
  // stripping and operator rewriting, which look for ASCII bytes, and the rewriting also relies on
  // the lower-casing.
  cur = base::ToLower(ascii ? cur : base::NFKC(cur));
  // The steps work in place where they can: large texts would otherwise make
  // several copies of their size per call.
  stripCommentsInPlace(cur, r.hadComment);
  // Runs before the collapse so that the blanks it adds are merged: "a || b" becomes "a  or  b"
  // and then "a or b".
  if (needsOperatorRewrite(cur)) cur = normalizeSQLOperators(cur);
  collapseWhiteSpaceInPlace(cur);
  std::string_view trimmed = base::TrimSpace(cur);
  // The trimmed view points into cur, so its offset is taken before cur changes. The tail is cut
  // first, because erasing the front would shift the positions.
  size_t begin = static_cast<size_t>(trimmed.data() - cur.data());
  cur.resize(begin + trimmed.size());
  cur.erase(0, begin);
  r.text = std::move(cur);
  return r;
}

// --- predicates ----------------------------------------------------------------

bool equalSQLValue(const SQLNode& a, const SQLNode& b) {
  const SQLValue &x = a.value, &y = b.value;
  // Kinds must agree before values are compared, so the integer 1 and the float 1.0 are not equal
  // here, nor are a signed and an unsigned 1.
  if (x.kind != y.kind) return false;
  switch (x.kind) {
    case SQLValueKind::kNull: return true;
    case SQLValueKind::kInt: return x.i == y.i;
    case SQLValueKind::kUint: return x.u == y.u;
    case SQLValueKind::kFloat: return x.f == y.f;
    case SQLValueKind::kBool: return x.b == y.b;
    case SQLValueKind::kText:
    case SQLValueKind::kBytes: return x.bytes == y.bytes;
    default: return false;
  }
}

// Recognises equality between two equal constants, such as 1 = 1 or 'a' <=> 'a'. A column compared
// with itself does not count, as neither side is a constant.
bool isTautologyExpr(const SQLNode* n) {
  if (n == nullptr || n->kind != SQLNodeKind::kBinaryExpr) return false;
  if (n->op != SQLOp::kEq && n->op != SQLOp::kNullSafeEq) return false;
  const SQLNode* l = n->child(0);
  const SQLNode* r = n->child(1);
  // The constant checks come first because they also rule out null children before the
  // dereference.
  return isConstant(l) && isConstant(r) && equalSQLValue(*l, *r);
}

bool isTruthyConstExpr(const SQLNode* n) {
  if (!isConstant(n)) return false;
  const SQLValue& v = n->value;
  switch (v.kind) {
    case SQLValueKind::kBool: return v.b;
    case SQLValueKind::kInt: return v.i != 0;
    case SQLValueKind::kUint: return v.u != 0;
    case SQLValueKind::kFloat: return v.f != 0;
    // Strings and NULL are not treated as true, so "or 'a'" is no match while "or 1" is.
    default: return false;
  }
}

// Does not check the operator itself; the visitor calls it just for OR nodes.
bool isTautologyOr(const SQLNode& n) { return isTautologyExpr(n.child(0)) || isTautologyExpr(n.child(1)); }

// Wider than the OR test: it takes AND as well, so "id = 5 and 1 = 1" matches.
bool looksLikeBooleanBlind(const SQLNode& n) {
  if (n.kind != SQLNodeKind::kBinaryExpr || !isLogical(n.op)) return false;
  const SQLNode* l = n.child(0);
  const SQLNode* r = n.child(1);
  return isTautologyExpr(l) || isTautologyExpr(r) || isTruthyConstExpr(l) || isTruthyConstExpr(r);
}

bool hasTypeMismatchComparison(const SQLNode& n) {
  if (n.kind != SQLNodeKind::kBinaryExpr || !isComparison(n.op)) return false;
  const SQLNode* l = n.child(0);
  const SQLNode* r = n.child(1);
  if (!isConstant(l) || !isConstant(r)) return false;
  int a = valueClass(l->value), b = valueClass(r->value);
  // 1 = '1' compares classes 1 and 3 and matches. 1 = 1.0 does not, as integers and floats share
  // class 1.
  return a != 0 && b != 0 && a != b;
}

// --- the detector ----------------------------------------------------------------

SQLSemanticResult AnalyzeSQLSemantic(std::string_view input, std::string_view method, std::string_view route,
                                     std::string_view location, const SQLSemanticPolicy* policy,
                                     const SQLStatements& statements) {
  // The caller supplies statements that are already parsed; with an empty list the text signals
  // still work and the tree adds none. Normalisation runs first because the result and the
  // callback both use it.
  SQLSemanticResult result;
  result.Raw = std::string(input);
  SQLNormalized norm = normalizeSQLForSemantic(input);
  result.Normalized = norm.text;
  const SQLTables& t = tables();
  // Taken from the input as received, not from the normalised copy, so a finding shows the
  // original spelling.
  const std::string_view context = input.substr(0, 160);
  ScoreDetector(kSQLFamily, result, method, route, location, policy,
                [&](const std::string& loc, std::vector<SQLSemanticEvidence>& out) {
                  auto add = [&](const char* signal, double confidence, double weight) {
                    out.push_back(SQLSemanticEvidence{signal, confidence, weight, loc, std::string(context)});
                  };
                  const std::string& text = norm.text;
                  if (statements.size() >= 2) add("stacked_query", kStackedConf, kStackedWeight);
                  if (norm.hadComment) add("comment_evasion", kCommentConf, kCommentWeight);
                  // Uses the same signal name as the comment test above. If both fire,
                  // CollapseEvidence keeps the larger product, 1.5 over 1.4, instead of counting
                  // two.
                  if (norm.decodePasses >= 2) add("comment_evasion", kMultiDecodeConf, kMultiDecodeWeight);
                  // Three is the pass limit in normalizeSQLForSemantic; changing that limit means
                  // changing this test too. Three passes satisfy the condition above as well, so
                  // both signals are added.
                  if (norm.decodePasses == 3) add("deep_encoding_evasion", kDeepEncodingConf, kDeepEncodingWeight);
                  // Each pattern runs only where its literal parts occur (same result, less work).
                  if (base::Contains(text, ">") && base::Contains(text, "$.") && t.jsonOperator.Match(text)) {
                    add("json_operator", kJSONConf, kJSONWeight);
                  }
                  if (base::Contains(text, "/*+") && t.executionHint.Match(text)) {
                    add("execution_hint", kHintConf, kHintWeight);
                  }
                  if ((base::Contains(text, "collate") || base::Contains(text, "convert")) &&
                      t.charsetConversion.Match(text)) {
                    add("charset_conversion", kCharsetConf, kCharsetWeight);
                  }
                  // The blanks around "with" can be tested literally because every white-space run
                  // is a single blank by now. The three words may stand anywhere in the text, in
                  // any order.
                  if ((base::Contains(text, " with ") || base::HasPrefix(text, "with ")) &&
                      base::Contains(text, "recursive") && base::Contains(text, "union")) {
                    add("recursive_cte_union", kRecursiveConf, kRecursiveWeight);
                  }
                  sqlEvidenceVisitor visitor(out, loc, input);
                  // One visitor serves all statements and appends to the same list, after the text
                  // signals.
                  for (const SQLNode* stmt : statements) WalkSQL(stmt, visitor);
                });
  return result;
}

// --- match details and the keyword fallback ------------------------------------

std::string sqlSignalToMatchDetail(std::string_view signal) {
  // Several signals share one detail, so the mapping can't be reversed. A name without a case of
  // its own gets the prefix: "json_operator" becomes "sql_json_operator".
  std::string s = base::ToLower(base::TrimSpace(signal));
  if (s.empty()) return {};
  if (s == "union_select") return "sql_union";
  if (s == "stacked_query") return "sql_stacked";
  if (s == "comment_evasion") return "sql_comment";
  if (s == "time_based_pattern" || s == "suspicious_function_usage") return "sql_dangerous_func";
  if (s == "tautology_condition" || s == "boolean_blind_pattern") return "sql_tautology_or";
  if (s == "system_schema_access" || s == "information_schema_access") return "sql_system_schema";
  return "sql_" + s;
}

bool hasSQLComment(std::string_view text) {
  return base::Contains(text, "--") || base::Contains(text, "#") || base::Contains(text, "/*") ||
         base::Contains(text, "*/");
}

// Expects lower-case text and word: upper-case letters are not word bytes here and would act as
// separators. In "for or" the first "or" is refused because "f" precedes it, and the second is
// accepted.
bool containsWord(std::string_view text, std::string_view word) {
  if (word.empty() || text.empty()) return false;
  auto isWordByte = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find(word, from);
    if (at == std::string_view::npos) return false;
    size_t end = at + word.size();
    bool before = at == 0 || !isWordByte(static_cast<unsigned char>(text[at - 1]));
    bool after = end == text.size() || !isWordByte(static_cast<unsigned char>(text[end]));
    if (before && after) return true;
    // Going on from the end of the hit loses nothing for words made of word bytes: an occurrence
    // starting inside it would have a word byte before it.
    from = end;
  }
  return false;
}

std::string sqlRawDangerDetail(std::string_view text) {
  // Needs both a marker and a keyword. "1 or 1 --" gives "sql_comment", while "a;b" gives nothing
  // because it has no listed keyword.
  if (text.empty()) return {};
  // Lower-casing neither makes nor removes a ";" or a comment marker (ASCII
  // punctuation), so a text without any needs no keyword search.
  if (!base::Contains(text, ";") && !hasSQLComment(text)) return {};
  // Whether containsWord(ToLower(text), kw) holds for a keyword: keywords
  // are made of word bytes, so a whole-word occurrence is exactly a maximal
  // run of word bytes equal to the keyword, and one walk answers for all.
  // For the reason above the lower-case text holds a ";" exactly when the
  // text does.
  if (!base::HasLowerASCIIWord(text, tables().rawDangerKeywords)) return {};
  // A semicolon takes precedence, so "1; drop table t --" is reported as stacked although it also
  // holds a comment marker.
  return base::Contains(text, ";") ? "sql_stacked" : "sql_comment";
}

}  // namespace quarn::engine
