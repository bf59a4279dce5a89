/*
 * Feeds short request texts to the Java detector and checks the signals, their order, confidences,
 * weights, score and thresholds in the result. The tests go through one small wrapper around
 * AnalyzeJavaSemantic and look records up by signal name with the helpers above them. One test
 * instead compares the gate pattern's answer on a text with its answer on the normalised text,
 * because the detector may turn a text away before normalising it. Exact numbers are pinned, so a
 * change of weight or evidence order in the tables shows up here.
 */
#include "internal/engine/java/java_detector.h"
#include "internal/engine/java/java_normalize.h"
#include "internal/engine/java/java_tables.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quarn::engine {
namespace {

// Keeps the order of the evidence list, so a test can compare the whole vector and pin the order
// as well as the names.
std::vector<std::string> signals(const JavaSemanticResult& r) {
  std::vector<std::string> s;
  for (const auto& e : r.Evidence) s.push_back(e.Signal);
  return s;
}
bool has(const JavaSemanticResult& r, const std::string& sig) {
  auto s = signals(r);
  return std::find(s.begin(), s.end(), sig) != s.end();
}
// The pointer aims into r.Evidence, so the result must be kept in a named variable for as long as
// the pointer is used; it is null when the signal is absent.
const JavaSemanticEvidence* find(const JavaSemanticResult& r, const std::string& sig) {
  for (const auto& e : r.Evidence)
    if (e.Signal == sig) return &e;
  return nullptr;
}
// The defaults mean no policy, no method and no route, so a plain call shows the built-in
// thresholds and an unscaled score.
JavaSemanticResult analyze(std::string_view in, const JavaSemanticPolicy* p = nullptr, std::string_view method = "",
                           std::string_view route = "") {
  return AnalyzeJavaSemantic(in, method, route, "payload", p);
}

TEST(JavaDetector, TablesBuild) { EXPECT_TRUE(InitJavaTables().ok()) << InitJavaTables().message(); }

TEST(JavaDetector, EarlyResults) {
  // Input of white space alone still gets its raw text and the default thresholds, but no
  // normalised text and no severity.
  auto blank = analyze("   ");
  EXPECT_EQ(blank.Raw, "   ");
  EXPECT_EQ(blank.BlockThreshold, 3.0);
  EXPECT_EQ(blank.SoftThreshold, 1.5);
  EXPECT_TRUE(blank.Normalized.empty());
  EXPECT_TRUE(blank.Severity.empty());

  // An empty Normalized shows that the detector returned before it kept a normal form, which is
  // how these tests tell an early exit from a full run without findings.
  auto prose = analyze("the quick brown fox jumps over the lazy dog");
  EXPECT_TRUE(prose.Normalized.empty());
  EXPECT_TRUE(prose.Evidence.empty());
  EXPECT_FALSE(prose.SoftHit);

  auto encoded = analyze("%52untime.getRuntime%28%29");  // only visible after decoding
  EXPECT_FALSE(encoded.Normalized.empty());
  EXPECT_TRUE(has(encoded, "java_class_runtime"));

  // The call put in is exactly 30 bytes long, so the text stays at 70000 bytes, above the 64 KB
  // cut, with its finding inside the part that is kept.
  std::string big(70000, 'a');
  big.replace(0, 30, "Runtime.getRuntime().exec(\"x\")");
  auto cut = analyze(big);
  // Raw holds the whole input even when the analysis is cut, while the normalised text stays
  // within 65536 bytes.
  EXPECT_EQ(cut.Raw.size(), 70000u);
  EXPECT_LE(cut.Normalized.size(), 65536u);
}

// A text that normalisation changes only in its white space is refused on
// the gate's answer for the text itself: that answer must be the one for its
// normal form. Gate phrases with white space of every kind around and inside
// them, where the gate reads \s or ".".
TEST(JavaDetector, GateAnswerSurvivesWhiteSpaceCollapse) {
  const auto& gate = javatables::get().gate;
  const char* const phrases[] = {
      "jndi:ldap", "${x jndi}", "T(java.lang)", "java .lang", "javax . naming", "aced 0005", "Class . forName",
      "forName (", "invoke (", "#set (", "#include (", "eval (", "new char [", "new byte [", "xmlns : xsl",
      "!! javax", "!! Runtime", "!! ProcessBuilder", "plain words only", "th: x", "< @", "$ {",
  };
  // The last two contain a vertical tab, which normalisation collapses but \s does not match;
  // texts holding one are passed over by the condition below.
  const char* const blanks[] = {" ", "\n", "\r\n", "\t", "\f", "  \n\t ", "\v", "\x0b\n"};
  size_t changed = 0;
  for (std::string_view phrase : phrases) {
    for (std::string_view ws : blanks) {
      std::string t;
      for (char c : phrase) {
        // Each blank in a phrase marks a slot for the white space under test: "aced 0005" with a
        // tab becomes "aced", tab, "0005".
        if (c == ' ') {
          t += ws;
        } else {
          t.push_back(c);
        }
      }
      // Three placings: the phrase alone, with white space at both ends so that trimming is
      // covered, and behind a letter so that the start of the phrase is not the start of the text.
      for (const std::string& text : {t, std::string(ws) + t + std::string(ws), "a" + std::string(ws) + t}) {
        SCOPED_TRACE(text);
        const std::string norm = normalizeJavaInput(text);
        // The condition under which the gate's answer on the raw text may stand for the normal
        // form. Texts with "!!" are left out because a line break behind it changes the answer, as
        // the checks at the end of this test show.
        const bool skipped = onlyJavaBlanksToCollapse(text) && text.find("!!") == std::string::npos;
        if (!skipped) continue;
        // Counts the texts that normalisation really altered; without it the test could pass by
        // comparing identical strings only.
        changed += norm != text;
        EXPECT_EQ(gate.Match(text), gate.Match(norm));
      }
    }
  }
  EXPECT_GT(changed, 0u);  // the table does reach texts that normalisation changes
  // Where white space does change the answer, the shortcut stands aside.
  for (std::string_view text : {"!!\njavax", "jndi\v:x", "%20Runtime", "a\\u0020Runtime"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(onlyJavaBlanksToCollapse(text) && text.find("!!") == std::string_view::npos);
  }
  // The raw text fails the gate, but its normal form "!! javax" passes it, so a refusal based on
  // the raw text would lose the input. The analysis below must therefore get as far as a normal
  // form.
  EXPECT_FALSE(gate.Match("!!\njavax"));
  EXPECT_TRUE(gate.Match(normalizeJavaInput("!!\njavax")));
  EXPECT_FALSE(analyze("!!\njavax").Normalized.empty());
  EXPECT_FALSE(analyze("jndi\v:ldap").Normalized.empty());
}

TEST(JavaDetector, RuntimeExecChain) {
  auto r = analyze(R"(Runtime.getRuntime().exec("id"))");
  // The whole vector is compared because the order matters: the class comes first, then the chain,
  // then the two methods, and the regex finding from the last phase at the end.
  ASSERT_EQ(signals(r), (std::vector<std::string>{"java_class_runtime", "java_chain_getruntime_exec",
                                                  "java_method_getruntime", "java_method_exec", "regex_runtime_exec"}));
  EXPECT_EQ(r.Evidence[0].Context, "class_invoke");
  EXPECT_EQ(r.Evidence[0].Confidence, 0.75);
  EXPECT_EQ(r.Evidence[2].Context, "method_call");
  EXPECT_NEAR(r.Score, 7.67, 1e-9);
  EXPECT_EQ(r.Severity, "critical");
  EXPECT_TRUE(r.BlockHit);
  EXPECT_TRUE(r.SoftHit);
  EXPECT_EQ(r.TopSignal, "java_class_runtime");
  // The prefix "java_class_" shrinks to "java_", while a signal without one of the listed prefixes
  // passes through unchanged.
  EXPECT_EQ(javaSignalToMatchDetail(r.TopSignal), "java_runtime");
  EXPECT_EQ(javaSignalToMatchDetail("jndi_lookup"), "jndi_lookup");
}

TEST(JavaDetector, DuplicateSignalKeepsPlaceTakesStrongerRecord) {
  // The bare "exec" is met first and the real call later: the later record replaces the content,
  // but the position of the first mention stays.
  auto r = analyze("exec; Runtime x.exec(1)");
  const auto* e = find(r, "java_method_exec");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Context, "method_call");
  EXPECT_EQ(r.Evidence[0].Signal, "java_method_exec");  // first mention's place
  // In the reverse order the weaker bare mention must not overwrite the call already recorded.
  auto rev = analyze("Runtime x.exec(1); exec;");
  EXPECT_EQ(find(rev, "java_method_exec")->Context, "method_call");
}

TEST(JavaDetector, PolicyAndThresholds) {
  // A default-constructed policy must act like no policy at all: same score, and the block
  // threshold still 3.0.
  JavaSemanticPolicy zero;
  auto a = analyze("Runtime.getRuntime()", &zero);
  auto b = analyze("Runtime.getRuntime()");
  EXPECT_EQ(a.Score, b.Score);
  EXPECT_EQ(a.BlockThreshold, 3.0);

  const std::string text = "Runtime.getRuntime()";
  double base = analyze(text).Score;
  // The method is matched without regard to case and raises the score by 15 percent, but it is not
  // trimmed: " post" with a leading blank gets no increase.
  EXPECT_NEAR(analyze(text, nullptr, "post").Score, base * 1.15, 1e-9);
  EXPECT_NEAR(analyze(text, nullptr, " post").Score, base, 1e-9);

  JavaSemanticPolicy p;
  // A zero entered for a method is a real threshold, unlike the unset values of an empty policy.
  // The key "POST" is found although the caller passes "post".
  p.MethodThreshold["POST"] = {0, 0};
  auto z = analyze("java.io.File x", &p, "post");
  EXPECT_EQ(z.BlockThreshold, 0);
  EXPECT_EQ(z.Severity, "critical");

  JavaSemanticPolicy route;
  route.RouteThreshold["/api"] = {100, 50};
  EXPECT_EQ(analyze(text, &route, "", "/api").BlockThreshold, 100);
  EXPECT_EQ(analyze(text, &route, "", "/api/x").BlockThreshold, 3.0);  // exact route only
}

TEST(JavaDetector, QualifiedNamesAndChains) {
  auto r = analyze("java.lang.Runtime.getRuntime");
  EXPECT_TRUE(has(r, "java_fqcn_java_lang_runtime_getruntime"));
  // The name is longer than 40 characters, so the part behind the ten-character prefix
  // "java_fqcn_" must be cut to 40.
  auto longName = analyze("java.lang.reflect.Method.invoke.something.longer.than.forty");
  for (const auto& e : longName.Evidence)
    if (e.Signal.rfind("java_fqcn_", 0) == 0) EXPECT_LE(e.Signal.size(), 10u + 40u);
  // The two calls that form the chain need not be neighbours: foo() and bar() between them are
  // stepped over.
  auto chain = analyze("x.forName(\"a\").foo().bar().newInstance()");
  EXPECT_TRUE(has(chain, "java_chain_forname_newinstance"));
  // The dot and the dollar sign become underscores, while the two bytes of the non-ASCII letter,
  // the digit and the underscore are kept.
  EXPECT_EQ(sanitizeSignal("a.b$c\xC3\xA9_1"), "a_b_c\xC3\xA9_1");
}

TEST(JavaDetector, PhaseFindings) {
  // Every row is one input with signals that must appear and signals that must not. Some rows form
  // pairs around one condition: "jndi:rmi" without "${" raises none of the JNDI signals, and the
  // characters "exec" count in a char array but not in a byte array. In the row with both rmi and
  // ldap, only ldap is reported although rmi stands first in the text.
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"${jndi:ldap://host/a}", {"jndi_lookup", "jndi_bare_protocol", "jndi_protocol_ldap"}, {}},
      {"jndi:rmi", {}, {"jndi_lookup", "jndi_bare_protocol", "jndi_protocol_rmi"}},
      {"${${lower:j}ndi:x}", {"log4shell_obfuscated", "log4j_nested_lookup"}, {}},
      {"${ a rmi://x ldap://y", {"jndi_protocol_ldap"}, {"jndi_protocol_rmi"}},
      {"T(java.lang.Runtime)", {"spel_type_access"}, {}},
      {"%{#a=@java.lang.Runtime@getRuntime().exec('id')}", {"ognl_exec", "ognl_static_access"}, {}},
      {"ACED0005 java.", {"java_serial_hex"}, {}},
      {R"({"@type":"com.sun.rowset.JdbcRowSetImpl"} enableDefaultTyping)",
       {"fastjson_type_attack", "fastjson_autotype", "jackson_default_typing", "jackson_polymorph_rce"}, {}},
      {"Mozilla Chrome java.x", {"gadget_chain_class"}, {}},
      {"x.getMethod(\"a\"); y.setAccessible(true)", {"reflect_invoke", "reflect_setaccessible"}, {}},
      {"new char[]{'e','x','e','c'}", {"obfuscation_chararray_exec"}, {}},
      {"new byte[]{'e','x','e','c'}", {}, {"obfuscation_chararray_exec"}},
      {R"("Run" + "time" java.)", {"obfuscation_concat_runtime"}, {}},
      {"<!ENTITY a SYSTEM \"file:///x\"><!ENTITY b SYSTEM \"y\">", {"xxe_entity", "xxe_entity_chain"}, {}},
      {"<!ENTITY a><!ENTITY b><!ENTITY c>", {"xml_entity_expansion"}, {}},
      {"<xi:include href=\"x\"/>", {"xinclude"}, {}},
      {"__${T(x)}__", {"template_thymeleaf"}, {}},
      {"new ProcessBuilder(new String[]{})", {"regex_runtime_exec"}, {}},
  };
  for (const auto& c : cases) {
    auto r = analyze(c.in);
    // Further signals are allowed; a row fails only on a missing wanted one or a present unwanted
    // one.
    for (const auto& w : c.want) EXPECT_TRUE(has(r, w)) << c.in << " lacks " << w;
    for (const auto& w : c.absent) EXPECT_FALSE(has(r, w)) << c.in << " has " << w;
  }
}

TEST(JavaDetector, ConfidenceVariants) {
  // The weight grows with the number of "${" openers: two give 1.5 here and four give 2.5 below.
  auto nested2 = analyze("${a} ${lower:x}");
  const auto* n2 = find(nested2, "log4j_nested_lookup");
  ASSERT_NE(n2, nullptr);
  EXPECT_NEAR(n2->Confidence, 0.8, 1e-9);
  EXPECT_NEAR(n2->Weight, 1.5, 1e-9);
  auto nested4 = analyze("${a}${b}${c}${lower:x}");
  EXPECT_NEAR(find(nested4, "log4j_nested_lookup")->Weight, 2.5, 1e-9);

  auto weak = analyze("x.getMethod(\"a\")");
  EXPECT_NEAR(find(weak, "reflect_invoke")->Confidence, 0.7, 1e-9);

  // Naming the decoder alone gives 0.8; a literal beside it that decodes to a class name raises
  // the confidence to 0.95.
  auto b64weak = analyze("Base64.getDecoder()");
  EXPECT_NEAR(find(b64weak, "obfuscation_base64")->Confidence, 0.8, 1e-9);
  // "java.lang.Runtime!!" in base64
  auto b64strong = analyze("Base64.getDecoder().decode(\"amF2YS5sYW5nLlJ1bnRpbWUhIQ==\")");
  EXPECT_NEAR(find(b64strong, "obfuscation_base64")->Confidence, 0.95, 1e-9);
}

TEST(JavaDetector, EncodedPayloads) {
  // Serialized-object prefix followed by base64 of text naming Runtime.
  auto r = analyze("rO0ABXNyABFqYXZhLmxhbmcuUnVudGltZQ==");
  // This has to be an assertion that ends the test: if the signal were missing, the iterator below
  // would be the end and could not be advanced.
  ASSERT_TRUE(has(r, "java_serial_base64"));
  auto s = signals(r);
  auto it = std::find(s.begin(), s.end(), "java_serial_base64");
  ASSERT_NE(it + 1, s.end());
  // What the payload names is recorded directly behind the record for the serialized prefix.
  EXPECT_EQ(*(it + 1), "serial_payload_runtime");

  std::string hex;
  for (unsigned char c : std::string("java.lang.Runtime exec payload here")) {
    static const char* d = "0123456789abcdef";
    // The high half of each byte goes first, so "j" (0x6a) is written as "6a"; the 35 characters
    // give 70 digits.
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  EXPECT_TRUE(has(analyze("java. " + hex), "obfuscation_hex_class"));
  // One more digit makes 71, an odd count that does not split into whole bytes, and the finding
  // must vanish.
  EXPECT_FALSE(has(analyze("java. " + hex + "a"), "obfuscation_hex_class") && hex.size() + 1 < 200);

  // The escape stands for "R", so the name exists only after decoding. When the plain word is also
  // in the input, as in the second check, the signal is not raised.
  auto uni = analyze("\\u0052untime");
  EXPECT_TRUE(has(uni, "obfuscation_unicode_runtime"));
  EXPECT_FALSE(has(analyze("\\u0052untime Runtime"), "obfuscation_unicode_runtime"));
}

TEST(JavaDetector, CapSortsByProduct) {
  // Packs triggers of many phases into one text so that more than 28 records compete for the 28
  // places.
  std::string many =
      "${jndi:ldap://a} T(java.x) %{#a.exec} rO0ABCDEFGH aced0005 enableDefaultTyping {\"@type\":\"Runtime\"} "
      "<sorted-set> !!javax.lang.X CommonsCollections ObjectInputStream. x.forName('a') .setAccessible(true) "
      ".getMethod( defineClass( theUnsafe MethodHandles. StringBuilder().append ScriptEngineManager. nashorn polyglot "
      "GroovyShell. methodMissing bsh.Interpreter KotlinScript XMLDecoder. <xsl:x <xi:include href= <#assign x "
      "#set($a) Runtime.getRuntime().exec jdbc:mysql: agentmain import java.io.File";
  auto r = analyze(many);
  ASSERT_EQ(r.Evidence.size(), 28u);
  // Only the first place is checked: no kept record may have a larger product of confidence and
  // weight than the one in front.
  double top = r.Evidence[0].Confidence * r.Evidence[0].Weight;
  for (const auto& e : r.Evidence) EXPECT_LE(e.Confidence * e.Weight, top);
}

}  // namespace
}  // namespace quarn::engine
