/*
 * Runs payload strings through AnalyzePHPSemantic and checks the evidence, score, severity,
 * thresholds and hit flags that come back. Most tests call it through analyze and reduce the
 * result with signalsOf to a list of signal names. Lists are compared directly where the order of
 * the evidence matters, and through sorted where it does not. A few tests call the threshold,
 * multiplier and template helpers of phpdetail on their own. The last test repeats the analysis on
 * several threads and compares it with results computed beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/engine/php/php.h"
#include "internal/engine/php/php_internal.h"

namespace quarn::engine {
namespace {

using namespace std::string_literals;
using Signals = std::vector<std::string>;

// The policy comes second here, ahead of method and route, so a test can set it without spelling
// out the others.
PHPSemanticResult analyze(std::string_view in, const PHPSemanticPolicy* policy = nullptr,
                          std::string_view method = "", std::string_view route = "",
                          std::string_view location = "payload") {
  return AnalyzePHPSemantic(in, method, route, location, policy);
}

// Keeps the order and the duplicates of the evidence: two records of one signal give two entries.
Signals signalsOf(const PHPSemanticResult& r) {
  Signals s;
  for (const auto& e : r.Evidence) s.push_back(e.Signal);
  return s;
}

// Signals in collection order are not visible after the sort; compare as sets.
Signals sorted(Signals s) {
  // Duplicates survive the sort, so two lists are equal only if each signal also occurs equally
  // often.
  std::sort(s.begin(), s.end());
  return s;
}

// Thresholds are left to the caller, because they differ between texts without a finding: 0 if the
// analysis ended early, 3.0 and 1.5 by default once it got past the gate.
void expectNoFinding(const PHPSemanticResult& r) {
  EXPECT_TRUE(r.Evidence.empty());
  EXPECT_EQ(r.Score, 0);
  EXPECT_EQ(r.Severity, "");
  EXPECT_EQ(r.TopSignal, "");
  EXPECT_FALSE(r.BlockHit);
  EXPECT_FALSE(r.SoftHit);
}

TEST(PHPDetector, EarlyResults) {
  for (std::string in : {""s, "   \t\n"s, "\xE2\x80\x83"s /* em space */}) {
    auto r = analyze(in);
    EXPECT_EQ(r.Raw, in);
    EXPECT_EQ(r.Normalized, "");
    expectNoFinding(r);
    EXPECT_EQ(r.BlockThreshold, 0);
    EXPECT_EQ(r.SoftThreshold, 0);
  }
  // This text is normalized but stops at the gate, so the thresholds are still 0.
  auto r = analyze("hello world");
  EXPECT_EQ(r.Normalized, "hello world");
  expectNoFinding(r);
  EXPECT_EQ(r.BlockThreshold, 0);
  EXPECT_EQ(r.SoftThreshold, 0);
}

TEST(PHPDetector, ProseMentionsDoNotHit) {
  for (const char* in : {"The system() function is disabled on this host",
                         "Calling eval() is a security risk and exec() should never be used",
                         "See the docs: unserialize() may be unsafe, phpinfo() was removed"}) {
    auto r = analyze(in);
    expectNoFinding(r);
    EXPECT_EQ(r.BlockThreshold, 3.0) << in;  // passed the gate, thresholds resolved
    EXPECT_EQ(r.SoftThreshold, 1.5) << in;
  }
}

TEST(PHPDetector, EncodedOpenTagAttack) {
  // One URL decoding pass is enough: %3C%3F gives "<?", %24 gives "$", and %5B and %5D give the
  // brackets.
  auto r = analyze("%3C%3Fphp%20system(%24_GET%5Bc%5D)%3B");
  EXPECT_EQ(r.Normalized, "<?php system($_GET[c]);");
  // Not passed through sorted, so the order is checked too. The parentheses around the braced list
  // keep the macro from splitting its arguments at the commas.
  EXPECT_EQ(signalsOf(r),
            (Signals{"command_execution", "php_open_tag", "superglobal_access", "php_tag_with_superglobal"}));
  EXPECT_DOUBLE_EQ(r.Score, 8.0);
  // Severity follows the score divided by the block threshold, here 8.0 / 3.0, about 2.67.
  EXPECT_EQ(r.Severity, "critical");
  EXPECT_TRUE(r.BlockHit);
  EXPECT_TRUE(r.SoftHit);
  EXPECT_EQ(r.TopSignal, "command_execution");
  EXPECT_EQ(phpSignalToMatchDetail(r.TopSignal), "php_command_execution");
}

TEST(PHPDetector, ScoresAndSeverity) {
  // 3.5 / 3.0 is about 1.17, past the block threshold and rated high.
  auto r = analyze("system('id')");
  EXPECT_DOUBLE_EQ(r.Score, 3.5);
  EXPECT_EQ(r.Severity, "high");
  EXPECT_TRUE(r.BlockHit);

  // 2.5 lies between the default thresholds 1.5 and 3.0: a soft hit without a block, and a ratio
  // of about 0.83.
  r = analyze("include $file;");
  EXPECT_EQ(signalsOf(r), Signals{"dynamic_inclusion"});
  EXPECT_DOUBLE_EQ(r.Score, 2.5);
  EXPECT_EQ(r.Severity, "medium");
  EXPECT_FALSE(r.BlockHit);
  EXPECT_TRUE(r.SoftHit);

  // Twenty-five calls keep twenty records; one signal counts once.
  std::string many;
  for (int i = 0; i < 25; ++i) many += "system(1);";
  r = analyze(many);
  ASSERT_EQ(r.Evidence.size(), 20u);
  EXPECT_DOUBLE_EQ(r.Score, 3.5);

  // The highest weight of a signal counts: eval 3.5, assert 3.0.
  r = analyze("assert(1); eval(1);");
  // assert comes first in the text, yet the heavier eval record leads the evidence. The score is
  // 3.5, not the sum 6.5.
  EXPECT_EQ(signalsOf(r), (Signals{"code_execution", "code_execution"}));
  EXPECT_EQ(r.Evidence[0].Weight, 3.5);
  EXPECT_DOUBLE_EQ(r.Score, 3.5);

  // Low: a lone short tag.
  r = analyze("<? x");
  EXPECT_EQ(signalsOf(r), Signals{"php_short_tag"});
  EXPECT_EQ(r.Severity, "low");
  EXPECT_TRUE(r.SoftHit);
}

TEST(PHPDetector, PolicyResolution) {
  PHPSemanticPolicy p;
  p.BlockThreshold = 10;
  p.SoftThreshold = 20;
  // A soft threshold above the block threshold is lowered to it, so 20 becomes 10, and 3.5 reaches
  // neither.
  auto r = analyze("system('id')", &p);
  EXPECT_EQ(r.BlockThreshold, 10);
  EXPECT_EQ(r.SoftThreshold, 10);
  EXPECT_FALSE(r.SoftHit);

  PHPSemanticPolicy empty;  // from a rule map without "method_risk": no multipliers
  // Zero thresholds in a policy fall back to the defaults. An empty policy still differs from a
  // null one: it switches off the built-in POST multiplier used in the next case.
  r = analyze("system('id')", &empty, "POST");
  EXPECT_DOUBLE_EQ(r.Score, 3.5);
  EXPECT_EQ(r.BlockThreshold, 3.0);
  EXPECT_EQ(r.SoftThreshold, 1.5);

  // The method is matched despite its blanks and lower case, giving 3.5 * 1.15 = 4.025.
  r = analyze("system('id')", nullptr, " post ");  // built-in POST multiplier
  EXPECT_DOUBLE_EQ(r.Score, 3.5 * 1.15);

  PHPSemanticPolicy m;
  m.MethodThreshold[""] = {5, 0};
  m.MethodThreshold["POST"] = {50, 0};
  // No method is passed, so the limit of 50 for POST does not apply. 3.5 stays below 5 but still
  // reaches the soft threshold.
  r = analyze("system('id')", &m);
  EXPECT_EQ(r.BlockThreshold, 5);
  EXPECT_FALSE(r.BlockHit);
  EXPECT_TRUE(r.SoftHit);
  EXPECT_EQ(r.Severity, "medium");  // 3.5 / 5 = 0.7

  using phpdetail::resolvePHPThresholds;
  std::map<std::string, PHPSemanticThresholds> none, routes{{"V1", {7, 2}}};
  std::map<std::string, double> risk;
  // The key "V1" is found within the route whatever the case of either. "/api/v2" in the next
  // check does not contain it and gets the defaults.
  EXPECT_EQ(resolvePHPThresholds(none, routes, risk, "", " /API/v1/items ", 0, 0), std::make_pair(7.0, 2.0));
  EXPECT_EQ(resolvePHPThresholds(none, routes, risk, "", "/api/v2", 0, 0), std::make_pair(3.0, 1.5));
  std::map<std::string, PHPSemanticThresholds> anyRoute{{"", {4, 0}}};
  // Zero and negative values count as unset: the block threshold 4 comes from the route entry, the
  // soft one from the default.
  EXPECT_EQ(resolvePHPThresholds(none, anyRoute, risk, "", "/x", -1, -1), std::make_pair(4.0, 1.5));
  EXPECT_EQ(resolvePHPThresholds(none, anyRoute, risk, "", "", -1, -1), std::make_pair(3.0, 1.5));
  std::map<std::string, double> lower{{"post", 2.0}, {"GET", -1}};
  // Keys of the risk map are matched as written, so "post" does not serve POST. The negative GET
  // entry is not used as a multiplier either; both results are the neutral 1.0.
  EXPECT_EQ(phpdetail::resolvePHPRiskMultiplier(none, none, lower, "POST"), 1.0);
  EXPECT_EQ(phpdetail::resolvePHPRiskMultiplier(none, none, lower, "get"), 1.0);
}

TEST(PHPDetector, SerializedObjects) {
  struct Case {
    const char* in;
    Signals want;
  };
  // An object nested in another adds pop_chain, while the two object headers still give one
  // serialized_object record. Class names are compared with case: the lower-case spelling of the
  // gadget class counts as a plain object.
  const Case cases[] = {
      {R"(O:8:"stdClass":0:{})", {"serialized_object"}},
      {R"(a:1:{i:0;s:1:"x";})", {"serialized_array"}},
      {R"(O:1:"A":1:{s:1:"b";O:1:"B":0:{}})", {"pop_chain", "serialized_object"}},
      {R"(O:1:"A":1:{s:10:"__destruct";})", {"magic_method_in_serialized", "serialized_object"}},
      {R"(O:32:"Monolog\Handler\SyslogUdpHandler":1:{})", {"gadget_chain_class", "serialized_object"}},
      {R"(O:32:"monolog\handler\SyslogUdpHandler":1:{})", {"serialized_object"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(signalsOf(analyze(c.in))), sorted(c.want)) << c.in;

  auto r = analyze(R"(x O:32:"Monolog\Handler\SyslogUdpHandler":1:{})");
  ASSERT_FALSE(r.Evidence.empty());
  EXPECT_EQ(r.TopSignal, "gadget_chain_class");
  // The context holds the class name alone, not the whole serialized text.
  EXPECT_EQ(r.Evidence[0].Context, R"(Monolog\Handler\SyslogUdpHandler)");
}

TEST(PHPDetector, Templates) {
  struct Case {
    const char* in;
    Signals want;
  };
  // A harmless expression gives template_expression; member access or a filter gives
  // template_injection_active instead, even if just one of several expressions has it.
  const Case cases[] = {
      {"{{7*7}}", {"ssti_payload"}},
      {"{{ name }}", {"template_expression"}},
      {"{{ user.name }}", {"template_injection_active"}},
      {"{{ a }} and {{ b|upper }}", {"template_injection_active"}},
      {"{% if x %}ok{% endif %}", {"twig_block_tag"}},
      {"{{ x }} @php {!! $y !!} {PHP} {literal}",
       {"template_expression", "blade_php_directive", "blade_raw_output", "smarty_php_tag", "smarty_literal"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(signalsOf(analyze(c.in))), sorted(c.want)) << c.in;
  // An expression without its closing "}}" does not count, nor do parentheses and dots outside the
  // braces. The search goes on past a harmless first expression, so "b[0]" is found.
  EXPECT_FALSE(phpdetail::phpTemplateHasDangerousExpr("{{ a }"));
  EXPECT_FALSE(phpdetail::phpTemplateHasDangerousExpr("(x) {{ a }} ."));
  EXPECT_TRUE(phpdetail::phpTemplateHasDangerousExpr("{{ a }} {{ b[0] }}"));
}

TEST(PHPDetector, DecodingFacts) {
  struct Case {
    std::string in;
    Signals want;
  };
  // The s suffix keeps the text after the NUL, where a plain literal would end. Doubled
  // backslashes leave the escapes for the decoder: octal 145, 166, 141, 154 are 101, 118, 97, 108,
  // or "eval". "%2565" needs two passes, first to "%65", then to "e", hence multi_encoding. The
  // last chain spells just "sy", so no function is resolved.
  const Case cases[] = {
      {"ev\0al($x)"s, {"code_execution", "null_byte_evasion"}},
      {"\\x65\\x76\\x61\\x6c($x)", {"code_execution", "hex_encoding"}},
      {"\\145\\166\\141\\154($x)", {"code_execution", "octal_encoding"}},
      {"\\u{65}val($x)", {"code_execution", "unicode_escape"}},
      {"%2565val($x)", {"code_execution", "multi_encoding"}},
      {"chr(115).chr(121)", {"chr_chain_obfuscation"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(signalsOf(analyze(c.in))), sorted(c.want)) << c.in;

  // The codes 115, 121, 115, 116, 101, 109 spell "system", which adds the resolved signal to the
  // one for the chain.
  auto r = analyze("chr(115).chr(121).chr(115).chr(116).chr(101).chr(109)");
  EXPECT_EQ(sorted(signalsOf(r)), (Signals{"chr_chain_obfuscation", "chr_resolved_command_execution"}));
  EXPECT_EQ(r.Evidence[0].Signal, "chr_resolved_command_execution");
  // The three escaped bytes are the UTF-8 form of a right arrow. The last escape ends before "s",
  // which is no hex digit.
  EXPECT_EQ(r.Evidence[0].Context, "chr_chain\xE2\x86\x92system");
  EXPECT_EQ(r.Evidence[0].Weight, 3.0);
  EXPECT_EQ(phpSignalToMatchDetail(r.TopSignal), "php_chr_resolved");
}

TEST(PHPDetector, Base64Payload) {
  auto r = analyze("base64_decode('c3lzdGVtKCdpZCcpOw==')", nullptr, "", "", "body");
  ASSERT_EQ(signalsOf(r), (Signals{"decoded_command_execution", "obfuscation_decode"}));
  // Evidence from the decoded text, "system('id');", has "_decoded" added to its location. Its
  // context still quotes the base64_decode call as it stood in the input.
  EXPECT_EQ(r.Evidence[0].Location, "body_decoded");
  EXPECT_EQ(r.Evidence[1].Location, "body");
  EXPECT_EQ(r.Evidence[0].Context, "base64_decode('c3lzdGVtKCdpZCcpOw==')");
  EXPECT_DOUBLE_EQ(r.Score, 4.5);
  EXPECT_EQ(phpSignalToMatchDetail(r.TopSignal), "php_decoded_command_execution");

  // Decoded open tag with a superglobal, behind URL encoding: every decoded signal is prefixed.
  r = analyze("eval(base64_decode(%22PD9waHAgJF9HRVRbJ2MnXTs%3D%22))");
  EXPECT_EQ(sorted(signalsOf(r)), sorted({"code_execution", "eval_obfuscated", "obfuscation_decode",
                                          "decoded_php_open_tag", "decoded_superglobal_access",
                                          "decoded_php_tag_with_superglobal"}));

  // A literal that decodes to control bytes is not examined; the location defaults to "payload".
  r = analyze("base64_decode('AGV2YWwoJHgpOw==')", nullptr, "", "", "");
  EXPECT_EQ(signalsOf(r), Signals{"obfuscation_decode"});
  EXPECT_EQ(r.Evidence[0].Location, "payload");
}

TEST(PHPDetector, FallbackPatterns) {
  struct Case {
    const char* in;
    const char* signal;
  };
  const Case cases[] = {
      {R"(<script language="php">echo 1;</script>)", "php_script_tag"},
      {R"(preg_replace('/.*/e', $_GET['x'], ''))", "preg_replace_eval"},
      {R"(<?php $f = 'sys' . 'tem'; $f('id');)", "concat_evasion_function"},
      {R"(<?php $f = "ex".'ec';)", "concat_evasion_function"},
      {R"(${system('id')})", "complex_variable_interpolation"},
      {"phar://uploads/x.jpg", "phar_wrapper"},
      {"expect://id", "expect_wrapper"},
      {"data://text/plain;base64,PD9waHA=", "data_wrapper_php"},
      {"php://filter/convert.base64-encode/resource=index.php", "php_filter_chain"},
      {"php://input", "php_input_wrapper"},
  };
  // Looks for the one expected signal and allows others beside it, since several inputs can match
  // more than one rule.
  for (const Case& c : cases) {
    Signals got = signalsOf(analyze(c.in));
    EXPECT_NE(std::find(got.begin(), got.end(), c.signal), got.end()) << c.in;
  }
  // The pieces join to "foobar", which names no listed function: concatenation alone is not
  // reported.
  Signals got = signalsOf(analyze(R"(<?php $a = 'foo' . 'bar';)"));
  EXPECT_EQ(std::find(got.begin(), got.end(), "concat_evasion_function"), got.end());
}

TEST(PHPDetector, InputCutAndRawKept) {
  // 70000 blanks exceed kPHPMaxInput, so the cut removes the call before anything looks for it.
  std::string in = std::string(70000, ' ') + "system('id')";
  auto r = analyze(in);
  EXPECT_EQ(r.Raw, in);  // Raw is not cut
  expectNoFinding(r);    // the call lies beyond the examined prefix (blank)
  EXPECT_EQ(r.BlockThreshold, 0);
}

TEST(PHPDetector, MatchDetail) {
  // Related signals share one detail name, and a name that already starts with "php_" is not
  // prefixed twice. "decoded_" signals keep their full name, even before "chr_resolved_", whereas
  // a plain "chr_resolved_" signal loses its ending. Matching respects case, so "Code_execution"
  // is merely prefixed.
  const std::pair<const char*, const char*> cases[] = {
      {"code_execution_regex", "php_code_execution"},
      {"file_enum", "php_file_operation"},
      {"php_short_tag", "php_code_tag"},
      {"twig_block_tag", "php_template_injection"},
      {"php_filter_chain", "php_filter_chain"},
      {"hex_encoding", "php_hex_encoding"},
      {"dangerous_callback_command_execution", "php_dangerous_callback_command_execution"},
      {"decoded_code_execution", "php_decoded_code_execution"},
      {"decoded_chr_resolved_x", "php_decoded_chr_resolved_x"},
      {"chr_resolved_command_execution", "php_chr_resolved"},
      {"Code_execution", "php_Code_execution"},
      {"", "php_"},
      {"decoded_", "php_decoded_"},
  };
  for (auto [sig, want] : cases) EXPECT_EQ(phpSignalToMatchDetail(sig), want) << sig;
}

TEST(PHPDetector, ConcurrentCallsAgree) {
  const std::vector<std::string> inputs = {"%3C%3Fphp%20system(%24_GET%5Bc%5D)%3B", "hello world",
                                           "base64_decode('c3lzdGVtKCdpZCcpOw==')", R"(O:1:"A":0:{})"};
  std::vector<PHPSemanticResult> serial;
  for (const auto& in : inputs) serial.push_back(analyze(in));
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k)
        for (size_t i = 0; i < inputs.size(); ++i) {
          auto r = analyze(inputs[i]);
          if (r.Score != serial[i].Score || signalsOf(r) != signalsOf(serial[i])) ++mismatches[t];
        }
    });
  }
  // The counters may be read only after every thread has finished.
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace quarn::engine
