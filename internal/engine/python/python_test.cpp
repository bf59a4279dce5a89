/*
 * Checks the Python detector through its public calls, plus the table sizes and the threshold
 * resolver it keeps in python_detail. Most tests push a payload through the analyze helper, which
 * fills in neutral arguments, and then compare the score, flags, severity and evidence of the
 * result. Where only the presence of a signal matters, signals reduces the evidence to a set;
 * where order or repeats matter, a test walks Evidence itself. Expected scores rest on the signal
 * weights and the default thresholds of 3.0 and 1.5, so changing a weight moves the results of
 * several tests at once.
 */
#include "internal/engine/python/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/engine/python/py_internal.h"

namespace quarn::engine {
namespace {

using namespace std::string_literals;

// With the defaults, the null policy selects the built-in thresholds, and the empty method leaves
// the score unscaled, so an expected score is the plain sum of signal weights. The location is
// passed empty in every case.
PySemanticResult analyze(std::string_view in, const PySemanticPolicy* policy = nullptr, std::string_view method = "",
                         std::string_view route = "") {
  return AnalyzePySemantic(in, method, route, "", policy);
}

// The set drops both repeats and order. Tests that count records or check sorting have to read
// r.Evidence directly.
std::set<std::string> signals(const PySemanticResult& r) {
  std::set<std::string> s;
  for (const auto& e : r.Evidence) s.insert(e.Signal);
  return s;
}

// The sizes are exact, so adding or removing a table entry needs the matching number changed here.
// Reading them after the second call also shows that repeating the setup adds no entries.
TEST(PySemantic, TablesBuildOnce) {
  EXPECT_TRUE(InitPythonTables().ok());
  EXPECT_TRUE(InitPythonTables().ok());
  const auto& t = python_detail::tables();
  EXPECT_EQ(t.dangerousNames.size(), 16u);
  EXPECT_EQ(t.builtinFuncs.size(), 38u);
  EXPECT_EQ(t.dottedFuncs.size(), 89u);
  EXPECT_EQ(t.dunderFuncs.size(), 29u);
  EXPECT_EQ(t.importFuncs.size(), 20u);
  EXPECT_EQ(t.proseWords.size(), 39u);
  EXPECT_EQ(t.matchDetails.size(), 67u);
}

// Tells apart two kinds of empty result. Zero thresholds mean the analysis ended before it
// resolved them, as for blank or harmless text; 3.0 and 1.5 mean it ran and found nothing.
TEST(PySemantic, EarlyResults) {
  auto blank = analyze(" \t\n ");
  EXPECT_EQ(blank.Raw, " \t\n ");
  EXPECT_EQ(blank.Normalized, "");
  EXPECT_TRUE(blank.Evidence.empty());
  EXPECT_EQ(blank.Severity, "");
  EXPECT_EQ(blank.BlockThreshold, 0);
  EXPECT_EQ(blank.SoftThreshold, 0);

  auto benign = analyze("hello world");
  EXPECT_EQ(benign.Normalized, "hello world");
  EXPECT_TRUE(benign.Evidence.empty());
  EXPECT_EQ(benign.Severity, "");
  EXPECT_EQ(benign.BlockThreshold, 0);
  EXPECT_FALSE(benign.SoftHit);

  // Only the first 65,536 bytes are analysed; Raw keeps everything.
  std::string big = std::string(65536, 'a') + "eval(x)" + std::string(70000 - 65543, 'b');
  // The input is 65,536 + 7 + 4,457 = 70,000 bytes long, with the call starting just past the
  // limit. The size of Normalized is what shows the cut.
  auto r = analyze(big);
  EXPECT_EQ(r.Raw.size(), 70000u);
  EXPECT_EQ(r.Normalized.size(), 65536u);
  EXPECT_TRUE(r.Evidence.empty());

  // Passes the gate but finds nothing: thresholds resolved, severity empty.
  auto none = analyze("x.__foo__");
  EXPECT_TRUE(none.Evidence.empty());
  EXPECT_EQ(none.Severity, "");
  EXPECT_EQ(none.BlockThreshold, 3.0);
  EXPECT_EQ(none.SoftThreshold, 1.5);
  EXPECT_EQ(none.TopSignal, "");
}

// Follows one record into every derived field. The weight 3.5 becomes the score, which passes both
// default thresholds, and 3.5 / 3.0 is about 1.17, which falls in the high band.
TEST(PySemantic, SingleCallScoresAndFlags) {
  auto r = analyze("eval(x)");
  ASSERT_EQ(r.Evidence.size(), 1u);
  EXPECT_EQ(r.Evidence[0].Signal, "code_execution");
  EXPECT_EQ(r.Evidence[0].Confidence, 5);
  EXPECT_EQ(r.Evidence[0].Weight, 3.5);
  // The helper passes an empty location, yet the record names "payload".
  EXPECT_EQ(r.Evidence[0].Location, "payload");
  EXPECT_EQ(r.Evidence[0].Context, "eval(x)");
  EXPECT_EQ(r.Score, 3.5);
  EXPECT_TRUE(r.BlockHit);
  EXPECT_TRUE(r.SoftHit);
  EXPECT_EQ(r.Severity, "high");
  EXPECT_EQ(r.TopSignal, "code_execution");
  EXPECT_EQ(pySignalToMatchDetail(r.TopSignal), "python_code_execution");

  auto twice = analyze("eval(x); exec(y)");
  EXPECT_EQ(twice.Evidence.size(), 2u);
  EXPECT_EQ(twice.Score, 3.5);  // one signal counts once
}

TEST(PySemantic, EncodedInput) {
  auto once = analyze("%65val(x)");
  EXPECT_EQ(signals(once), (std::set<std::string>{"code_execution"}));

  // %25 decodes to a percent sign, so the first pass gives %65val(x) and the second gives eval(x).
  // Needing two passes is a signal of its own: 3.5 for the call plus 0.75 for the layered encoding
  // makes 4.25.
  auto twice = analyze("%2565val(x)");
  EXPECT_EQ(signals(twice), (std::set<std::string>{"code_execution", "multi_encoding"}));
  EXPECT_DOUBLE_EQ(twice.Score, 4.25);

  // The s suffix keeps the embedded zero byte. A plain literal would become a string_view that
  // ends at that byte and holds just "ev".
  auto nul = analyze("ev\0al(x)"s);
  EXPECT_EQ(signals(nul), (std::set<std::string>{"code_execution", "null_byte_evasion"}));
  EXPECT_EQ(nul.Evidence.back().Context, "ev al(x)");  // the context shows the request as received
}

TEST(PySemantic, ImportChain) {
  auto r = analyze("__import__('os').system('id')");
  // A vector is used because this test checks order and repeats. dynamic_import is expected twice
  // in the evidence, although a repeated signal adds its weight to the score once.
  std::vector<std::string> got;
  for (const auto& e : r.Evidence) got.push_back(e.Signal);
  EXPECT_EQ(got, (std::vector<std::string>{"command_execution", "import_call_chain", "dynamic_import",
                                            "dynamic_import"}));
  EXPECT_DOUBLE_EQ(r.Score, 10.0);
  EXPECT_EQ(r.Severity, "critical");
  EXPECT_EQ(r.TopSignal, "command_execution");
}

// Covers the bands on both sides of the default thresholds. A score of 2.5 reaches 1.5 but not
// 3.0, so it is soft only, while 1.0 and 0.5 reach neither and still carry evidence with severity
// low.
TEST(PySemantic, Templates) {
  struct Case {
    std::string in, top;
    double score;
    bool soft, block;
    std::string severity;
  };
  for (const Case& c : std::vector<Case>{
           {"{{ 7*7 }}", "ssti_payload", 3.5, true, true, "high"},
           {"{{ user.name }}", "ssti_active", 2.5, true, false, "medium"},
           {"{{ x|e }}", "ssti_active", 2.5, true, false, "medium"},
           {"{{ name }}", "template_expression", 0.5, false, false, "low"},
           {"${x}", "mako_expression", 1.0, false, false, "low"},
       }) {
    auto r = analyze(c.in);
    EXPECT_EQ(r.TopSignal, c.top) << c.in;
    EXPECT_DOUBLE_EQ(r.Score, c.score) << c.in;
    EXPECT_EQ(r.SoftHit, c.soft) << c.in;
    EXPECT_EQ(r.BlockHit, c.block) << c.in;
    EXPECT_EQ(r.Severity, c.severity) << c.in;
  }
  EXPECT_EQ(pySignalToMatchDetail("ssti_payload"), "python_ssti");
}

// Each row needs its named signal to be present and allows others beside it, because one payload
// often raises several. Scores are left to the other tests.
TEST(PySemantic, StructuralSignals) {
  struct Case {
    std::string in, signal;
  };
  // Doubled backslashes reach the detector as literal text, so the encoding rows test its own
  // unescaping: hex 65 and octal 145 are both 101, the letter e. The two pickle rows differ in the
  // same way, one with real line breaks and one with a written backslash and n.
  for (const Case& c : std::vector<Case>{
           {"${__import__('os')}", "mako_injection"},
           {"{0.__class__}", "format_field_dunder"},
           {"().__class__", "literal_dunder_access"},
           {"''.__class__", "literal_dunder_access"},
           {"{% for x in y %}", "jinja_block_tag"},
           {"x.__class__.__mro__[1].__subclasses__()", "subclass_chain"},
           {"x.__class__.__mro__[1].__subclasses__()", "mro_chain"},
           {"__builtins__['__import__']('os')", "builtins_import"},
           {"getattr(getattr(x, 'a'), 'b')", "getattr_chain"},
           {"x.__subclasses__()[40]", "subclass_index"},
           {"[eval(x for x in y)]", "exec_in_comprehension"},
           {"f = lambda: os.system('id')", "lambda_exec_body"},
           {"!!python/object/apply:os.system ['id']", "yaml_unsafe_deserialize"},
           {"marshal.loads(x)", "marshal_deserialize"},
           {"def __reduce__(self): pass", "pickle_reduce"},
           {"cos\nsystem\n(S'id'\ntR.", "pickle_v0_import"},
           {"cos\\nsystem\\n(S'id'\\ntR.", "pickle_v0_import"},
           {"exec(chr(101))", "exec_chr_chain"},
           {"eval(''.join(reversed(x)))", "reversed_join_obfuscation"},
           {"exec(compile(x, 'a', 'exec'))", "compile_exec"},
           {"print(os.environ['HOME'])", "env_access"},
           {"(x := __import__('sys'))", "walrus_import"},
           {"getattr(__builtins__, 'ev'+'al')", "concat_evasion_function"},
           {"\\x65val(x)", "hex_encoding"},
           {"\\145val(x)", "octal_encoding"},
           {"\\u0065val(x)", "unicode_escape"},
       }) {
    auto r = analyze(c.in);
    EXPECT_TRUE(signals(r).contains(c.signal)) << c.in << " lacks " << c.signal;
  }
  // A joined string is not enough by itself: 'ab'+'cd' gives abcd, whereas the table row above
  // joins to eval.
  EXPECT_FALSE(signals(analyze("eval('ab'+'cd')")).contains("concat_evasion_function"));
  // Without anything else the split string misses the gate.
  auto split = analyze("'ev'+'al'");
  EXPECT_TRUE(split.Evidence.empty());
  EXPECT_EQ(split.BlockThreshold, 0);
}

TEST(PySemantic, PickleProtocolHeaderIsTestedOnBytes) {
  // The space after \x95 is needed to end the escape. The letter c is a hexadecimal digit, so
  // without the space the compiler would read it as part of the number.
  auto r = analyze("\x80\x04\x95 cposix\nsystem\n"s);
  EXPECT_TRUE(signals(r).contains("pickle_protocol_header"));
  EXPECT_TRUE(signals(r).contains("pickle_v0_import"));
  EXPECT_EQ(pySignalToMatchDetail("pickle_protocol_header"), "python_pickle_header");
  // The UTF-8 form of U+0080 is not the opcode, nor is protocol 1 or 6.
  EXPECT_FALSE(signals(analyze("\xC2\x80\x04 cposix\n"s)).contains("pickle_protocol_header"));
  EXPECT_FALSE(signals(analyze("\x80\x01 cposix\n"s)).contains("pickle_protocol_header"));
  EXPECT_FALSE(signals(analyze("\x80\x06 cposix\n"s)).contains("pickle_protocol_header"));
}

TEST(PySemantic, ChrChainResolves) {
  // The four codes spell e, v, a, l. The resolved name is reported as a signal separate from the
  // one for the chain itself.
  auto r = analyze("chr(101)+chr(118)+chr(97)+chr(108)");
  auto it = std::find_if(r.Evidence.begin(), r.Evidence.end(),
                         [](const auto& e) { return e.Signal == "chr_resolved_code_execution"; });
  // ASSERT_NE leaves the test here if the signal is missing; the lines below would otherwise
  // dereference the end iterator.
  ASSERT_NE(it, r.Evidence.end());
  // The literal is split because the e of eval is a hexadecimal digit and would be taken into the
  // \x92 escape. The three bytes before it are a right arrow in UTF-8.
  EXPECT_EQ(it->Context, "chr_chain\xE2\x86\x92" "eval");
  EXPECT_EQ(it->Weight, 3.0);
  EXPECT_TRUE(signals(r).contains("chr_chain_obfuscation"));
  EXPECT_EQ(pySignalToMatchDetail("chr_resolved_code_execution"), "python_chr_resolved");
}

TEST(PySemantic, Base64ContentIsAnalysedAgain) {
  auto r = analyze("exec(b64decode('ZXhlYyh4KQ=='))");
  auto it = std::find_if(r.Evidence.begin(), r.Evidence.end(),
                         [](const auto& e) { return e.Signal == "decoded_code_execution"; });
  ASSERT_NE(it, r.Evidence.end());
  // The location marks the record as coming from decoded content, while the context still shows
  // the outer request text rather than the decoded string.
  EXPECT_EQ(it->Location, "payload_decoded");
  EXPECT_EQ(it->Context, "exec(b64decode('ZXhlYyh4KQ=='))");
  EXPECT_TRUE(signals(r).contains("code_execution"));
  // A signal and its decoded form are different signals.
  EXPECT_DOUBLE_EQ(r.Score, 7.0);
  EXPECT_EQ(pySignalToMatchDetail("decoded_code_execution"), "python_decoded_code_execution");
}

// The calls fill all 24 places, so the import that follows is dropped although its signal is new.
// Were it counted, its weight of 3.0 would lift the score from 3.5 to 6.5.
TEST(PySemantic, OnlyFirst24RecordsCount) {
  std::string in;
  for (int i = 0; i < 24; ++i) in += "eval(x) ";
  in += "import os";
  auto r = analyze(in);
  EXPECT_EQ(r.Evidence.size(), 24u);
  EXPECT_FALSE(signals(r).contains("os_import"));
  EXPECT_EQ(r.Score, 3.5);
}

// sys_import is first in the input but last in the result, because weight decides before position.
// os_import and pty_import keep the order in which the input has them.
TEST(PySemantic, EvidenceSortedByWeightKeepingOrderOfEqualWeights) {
  auto r = analyze("import sys\nimport os\neval(x)\nimport pty");
  std::vector<std::string> got;
  for (const auto& e : r.Evidence) got.push_back(e.Signal);
  EXPECT_EQ(got, (std::vector<std::string>{"code_execution", "os_import", "pty_import", "sys_import"}));
}

// Severity follows the score divided by the block threshold. The cases sit on or near the band
// edges: 1.25 is already critical, 3.5 / 3.5 = 1.0 is high, 0.6 is still medium, and 3.0 / 5.5,
// about 0.55, is low.
TEST(PySemantic, SeverityBands) {
  PySemanticPolicy p;
  p.BlockThreshold = 2.0;
  EXPECT_EQ(analyze("{{ user.name }}", &p).Severity, "critical");  // 2.5 / 2.0 = 1.25
  p.BlockThreshold = 3.5;
  auto exact = analyze("eval(x)", &p);
  EXPECT_TRUE(exact.BlockHit);
  EXPECT_EQ(exact.Severity, "high");
  p.BlockThreshold = 5.0;
  EXPECT_EQ(analyze("import os", &p).Severity, "medium");  // 3.0 / 5.0 = 0.6
  p.BlockThreshold = 5.5;
  EXPECT_EQ(analyze("import os", &p).Severity, "low");
}

TEST(PySemantic, Thresholds) {
  using python_detail::resolvePyThresholds;
  using M = std::map<std::string, SemanticThresholds>;
  using P = std::pair<double, double>;
  // The arguments are the method overrides, the route overrides, the method, the route, and the
  // policy's block and soft values. The result is the pair of block and soft.
  EXPECT_EQ(resolvePyThresholds({}, {}, "", "", 0, 0), P(3.0, 1.5));
  // Zero and negative values both count as unset and give way to the defaults.
  EXPECT_EQ(resolvePyThresholds({}, {}, "", "", -1, -2), P(3.0, 1.5));
  // The soft threshold is capped at the block threshold, so 3.0 comes down to 2.0.
  EXPECT_EQ(resolvePyThresholds({}, {}, "", "", 2.0, 3.0), P(2.0, 2.0));
  // No early clamp: the method's block lifts the soft threshold's ceiling.
  EXPECT_EQ(resolvePyThresholds(M{{"POST", {5.0, 0}}}, {}, " post ", "", 2.0, 3.0), P(5.0, 3.0));
  // The method is trimmed and upper-cased before the lookup but the key is not, so a lower-case
  // key is not found even for a lower-case method.
  EXPECT_EQ(resolvePyThresholds(M{{"post", {5.0, 0}}}, {}, "post", "", 2.0, 3.0), P(2.0, 2.0));
  // Route keys match anywhere in the route; the empty key matches every route.
  EXPECT_EQ(resolvePyThresholds({}, M{{"Admin", {6.0, 4.0}}}, "", " /API/admin/x ", 0, 0), P(6.0, 4.0));
  EXPECT_EQ(resolvePyThresholds({}, M{{"", {6.0, 4.0}}}, "", "/x", 0, 0), P(6.0, 4.0));
  // An empty route takes no override at all, not even from the empty key.
  EXPECT_EQ(resolvePyThresholds({}, M{{"", {6.0, 4.0}}, {"admin", {7.0, 0}}}, "", "", 0, 0), P(3.0, 1.5));
  EXPECT_EQ(resolvePyThresholds({}, M{{"admin", {7.0, 0}}}, "", "/api/users", 0, 0), P(3.0, 1.5));
}

// A null policy and an empty policy differ: the first applies the built-in method multipliers,
// 1.15 for POST, and the second applies 1.0. As with thresholds, keys have to be upper case, while
// the method may have any case and surrounding spaces.
TEST(PySemantic, RiskMultiplier) {
  auto builtinPost = analyze("eval(x)", nullptr, "post");
  EXPECT_DOUBLE_EQ(builtinPost.Score, 3.5 * 1.15);
  EXPECT_DOUBLE_EQ(analyze("eval(x)", nullptr, "").Score, 3.5);
  PySemanticPolicy fromRuleMap;  // no method_risk: every method gets 1.0
  EXPECT_DOUBLE_EQ(analyze("eval(x)", &fromRuleMap, "POST").Score, 3.5);
  PySemanticPolicy lower;
  lower.MethodRisk = {{"post", 2.0}};
  EXPECT_DOUBLE_EQ(analyze("eval(x)", &lower, "POST").Score, 3.5);
  PySemanticPolicy upper;
  upper.MethodRisk = {{"POST", 2.0}};
  EXPECT_DOUBLE_EQ(analyze("eval(x)", &upper, " Post ").Score, 7.0);
}

// Shows the different ways a detail is formed. Some signals share one detail, as mro_chain does
// with the subclass chain; a decoded_ signal keeps its own name even when its plain form is
// shared; and chr_resolved_ signals fall together into a single detail.
TEST(PySemantic, MatchDetails) {
  struct Case {
    std::string signal, detail;
  };
  for (const Case& c : std::vector<Case>{
           {"file_probe", "python_file_operation"},
           {"mro_chain", "python_subclass_chain"},
           {"getattr_dunder", "python_getattr_chain"},
           {"decorator_code_execution", "python_decorator_exec"},
           {"decorator_command_execution", "python_decorator_abuse"},
           {"decoded_file_read", "python_decoded_file_read"},
           {"decoded_mro_chain", "python_decoded_mro_chain"},
           {"chr_resolved_file_access", "python_chr_resolved"},
           {"os_import", "python_os_import"},
           {"template_expression", "python_template_expression"},
           {"walrus_import", "python_walrus_import"},
       }) {
    EXPECT_EQ(pySignalToMatchDetail(c.signal), c.detail) << c.signal;
  }
}

// The 300 short identifiers and the final call together stay below the 512-token limit, so the
// call must still be found. The last string is never closed and runs past the byte limit, and the
// call before it must be reported all the same.
TEST(PySemantic, HostileInputStaysBounded) {
  // Deep nesting, long identifier runs and huge strings must neither crash nor explode.
  std::string deep(65536, '(');
  EXPECT_NO_FATAL_FAILURE(analyze("eval" + deep));
  std::string idents;
  for (int i = 0; i < 300; ++i) idents += "ev ";
  idents += "eval(x)";
  EXPECT_TRUE(signals(analyze(idents)).contains("code_execution"));
  std::string str = "eval('" + std::string(70000, 'x');
  EXPECT_EQ(analyze(str).TopSignal, "code_execution");
}

}  // namespace
}  // namespace quarn::engine
