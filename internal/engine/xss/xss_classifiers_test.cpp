/*
 * Pins the URI, script and style classifiers by calling them directly, without a markup parse in
 * between. Most tests run a table of inputs against the exact signal or flags expected, so an
 * extra finding fails as surely as a missing one. The rest fix size limits, deep nesting, and the
 * cases where a parser gives way to a plain text search. All of them rely on the process-wide
 * tables that the fixture builds before the first test.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.h"
#include "internal/engine/xss/xss.h"
#include "internal/engine/xss/xss_internal.h"

namespace quarn::engine {
namespace {

class XSSClassifiers : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The second call only fetches the error text, which works
  // because building the tables is idempotent.
  static void SetUpTestSuite() { ASSERT_TRUE(InitXSSTables().ok()) << InitXSSTables().message(); }
};

TEST_F(XSSClassifiers, URISignals) {
  std::string scriptB64 = base::Base64StdEncode("<script>alert(1)</script>");
  std::string svgB64 = base::Base64StdEncode("<svg onload=alert(1)>");
  // The text has 13 bytes, one more than a multiple of three, so its encoding ends in two padding
  // characters. Dropping them checks that unpadded payloads are decoded too.
  std::string unpadded = base::Base64StdEncode("<b onerror=x>");
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, base::Base64StdEncode("<b onerror=x>"));  // the case needs padding to drop
  // 50008 bytes encode to 66680 characters, and the 22-character prefix brings the URI to 66702.
  // The script tag sits at the very end of a payload over 65536 characters, and the expected
  // signal is the plain data_html, not the base64 one.
  std::string huge = "data:text/html;base64," + base::Base64StdEncode(std::string(50000, 'a') + "<script>");
  ASSERT_GT(huge.size(), 65536u + 22);

  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"   JaVa\tScRiPt:alert(1)", "javascript_uri"},
      {"java\\script:alert(1)", "javascript_uri"},
      {"j a v a s c r i p t:x", "javascript_uri"},
      {"VBScript:msgbox", "vbscript_uri"},
      {"data:text/html,<b>x</b>", "data_html"},
      {"data:text/html;base64," + scriptB64, "data_html_base64_xss"},
      {"data:text/html;base64," + unpadded, "data_html_base64_xss"},
      {"data:text/html;base64,!!!notbase64", "data_html"},
      {huge, "data_html"},
      {"data:text/javascript,alert(1)", "data_javascript"},
      {"data:application/javascript;base64,YWxlcnQoMSk=", "data_javascript"},
      {"data:image/svg+xml,<svg onload=alert(1)>", ""},
      {"data:image/svg+xml;base64," + svgB64, "data_svg_xss"},
      {"data:image/png;base64,iVBORw0KGgo=", ""},
      {"https://example.com/a?b=javascript:", ""},
      {"", ""},
      {" \t ", ""},
      {"javascript", ""},
  };
  // A scheme counts only at the start and with its colon: the bare word javascript gives nothing,
  // nor does javascript: inside the query of an https address. Blanks, tabs and backslashes within
  // the scheme do not hide it.
  for (const auto& c : cases) EXPECT_EQ(xssDangerousURISignal(c.in), c.want) << c.in;
}

TEST_F(XSSClassifiers, DataURIBase64) {
  EXPECT_EQ(decodeDataURIBase64("data:text/html;base64,PGI+"), "<b>");
  EXPECT_EQ(decodeDataURIBase64("data:text/html;BASE64,PG I+\n"), "<b>");  // blanks leave the payload
  EXPECT_EQ(decodeDataURIBase64("data:text/html,PGI+"), "");                // not base64
  EXPECT_EQ(decodeDataURIBase64("data:text/html;base64"), "");              // no comma
  EXPECT_EQ(decodeDataURIBase64("data:;base64,PGI\f+"), "");                // form feeds stay, and fail
  // Unlike the base64 payload above, a protocol string loses its form feeds as well. The second
  // variant differs only in keeping case, which matters for data such as base64, where lowering a
  // letter changes the decoded bytes.
  EXPECT_EQ(compactProtocolString(" Ja\\va\fSc ript: X"), "javascript:x");
  EXPECT_EQ(compactProtocolStringPreserveCase(" Ja\\va\fSc ript: X"), "JavaScript:X");
}

// The flags in each row follow the order call, sink, constructor, import, template. Parentheses
// around a callee are seen through, but a comma expression is not reduced to its last name. A
// literal property or method name from the watched lists sets the call flag, even for a sink name
// such as innerHTML, and a bare location differs from window.location.
TEST_F(XSSClassifiers, ScriptFlags) {
  struct Case {
    const char* script;
    bool call, sink, ctor, import, tmpl;
  } cases[] = {
      {"eval(x)", true, false, false, false, false},
      {"window.eval(x)", true, false, false, false, false},
      {"(eval)(x)", true, false, false, false, false},
      {"(0, eval)(x)", false, false, false, false, false},
      {"document.write('<b>')", true, false, false, false, false},
      {"el.innerHTML = x", false, true, false, false, false},
      {"el.innerHTML += x", false, true, false, false, false},
      {"document.cookie = x", false, true, false, false, false},
      {"location = x", false, false, false, false, false},
      {"window.location = x", false, true, false, false, false},
      {"el.innerText = x", false, false, false, false, false},
      {"el.insertAdjacentHTML('beforeend', x)", false, true, false, false, false},
      {"({alert: 1})", true, false, false, false, false},
      {"({'innerHTML': 1})", true, false, false, false, false},
      {"class A { prompt() {} }", true, false, false, false, false},
      {"({[alert]: 1})", false, false, false, false, false},  // computed key: no literal name
      {"new Function('a')", false, false, true, false, false},
      {"new (Function)('a')", false, false, true, false, false},
      {"Function('a')()", false, false, false, false, false},
      {"import('x')", false, false, false, true, false},
      {"`a${x}b`", false, false, false, false, true},
      {"`plain`", false, false, false, false, false},
      {"eval (x", true, false, false, false, false},          // unparsable: text search
      {"x.innerText = 1; (", false, false, false, false, false},
      {"a = <div onclick={alert}/>", false, false, false, false, false},  // JSX is a failed parse
      {"x.innerHTML = `${1}`; eval(a); new Function(); import('m')", true, true, true, true, true},
      {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    jsASTResult r = analyzeJSAST(c.script);
    EXPECT_EQ(r.hasDangerousCall, c.call) << c.script;
    EXPECT_EQ(r.hasSink, c.sink) << c.script;
    EXPECT_EQ(r.hasConstructor, c.ctor) << c.script;
    EXPECT_EQ(r.hasDynamicImport, c.import) << c.script;
    EXPECT_EQ(r.hasTemplateLiteral, c.tmpl) << c.script;
  }
}

TEST_F(XSSClassifiers, ScriptFragmentSearch) {
  // Names match in any letter case, and a sink may be named in brackets with either quote style.
  // The unclosed import shows that this search needs no valid syntax.
  jsASTResult r = analyzeJSFragment("x['innerhtml'] y[\"SRC\"] NEW ASYNCFUNCTION import (");
  EXPECT_FALSE(r.hasDangerousCall);
  EXPECT_TRUE(r.hasSink);
  EXPECT_TRUE(r.hasConstructor);
  EXPECT_TRUE(r.hasDynamicImport);
  EXPECT_FALSE(r.hasTemplateLiteral);
  // A single blank before the parenthesis is still accepted.
  EXPECT_TRUE(analyzeJSFragment("PROMPT (1").hasDangerousCall);
  EXPECT_FALSE(analyzeJSFragment("prompt  (1").hasDangerousCall);  // two blanks
}

TEST_F(XSSClassifiers, ScriptBoundsAndDepth) {
  std::string big(262145, ' ');
  big.replace(1000, 7, "eval(1)");
  // The argument is 262148 bytes long, yet everything around the call is blank, so only the 7
  // bytes of eval(1) remain after trimming.
  EXPECT_TRUE(analyzeJSAST("  " + big.substr(0, 262144) + "  ").hasDangerousCall);  // trimmed length counts
  // With no blanks to trim, these 262152 bytes exceed the limit of 262144. The call stands at the
  // very front, so a false flag shows that an oversized script is skipped whole, not cut to size.
  std::string over = "eval(1);" + std::string(262144, 'x');
  EXPECT_FALSE(analyzeJSAST(over).hasDangerousCall);
  // Deep nesting neither overflows the stack nor fails.
  std::string deep = std::string(10000, '(') + "eval" + std::string(10000, ')') + "(1)";
  // In the source, eval is followed by a closing parenthesis, so the call appears only once all
  // 10000 pairs are peeled off the callee.
  EXPECT_TRUE(analyzeJSAST(deep).hasDangerousCall);
  // Scripts beyond what the parser runtime handles safely take the text search.
  for (const char* unit : {"(", "a(", "[", "x=>"}) {
    // About 200000 bytes keep each script under the 262144 limit, so the size check cannot be what
    // decides the outcome.
    std::string s;
    while (s.size() < 200000) s += unit;
    EXPECT_FALSE(analyzeJSAST(s + "eval(1)").hasTemplateLiteral);
    EXPECT_TRUE(analyzeJSAST(s + "eval(1)").hasDangerousCall) << unit;
  }
  // This is valid script of 40023 bytes with a substitution in its template, so a parse would set
  // the template flag. Finding the sink without that flag proves which route was taken.
  std::string longValid = "x.innerHTML = `${a}`;" + std::string(40000, ' ') + ";1";
  jsASTResult viaText = analyzeJSAST(longValid);
  EXPECT_TRUE(viaText.hasSink);
  EXPECT_FALSE(viaText.hasTemplateLiteral);  // the text search never sets it
  std::string parts = "a";
  for (int i = 0; i < 200; ++i) parts += ".b";
  EXPECT_TRUE(analyzeJSAST(parts + ".innerHTML = 1").hasSink);  // only the last parts of a long chain count
  EXPECT_TRUE(analyzeJSAST(parts + ".insertAdjacentHTML(1)").hasSink);
  std::string chain = "x";
  // The chain grows to 80001 bytes of nested calls with no watched name; the test is that it
  // finishes and reports no sink.
  for (int i = 0; i < 20000; ++i) chain += ".a()";
  EXPECT_FALSE(analyzeJSAST(chain).hasSink);
  EXPECT_EQ(stripParens("(( eval ))"), "eval");
  // Peeling looks at the first and last characters, not at whether they pair up, so the ends go
  // even though they belong to different groups.
  EXPECT_EQ(stripParens("(a)(b)"), "a)(b");
  EXPECT_EQ(stripParens("()"), "");
}

TEST_F(XSSClassifiers, CSSSignals) {
  struct Case {
    std::string css;
    std::string want;
  } cases[] = {
      {"background:url(javascript:alert(1))", "css_javascript_url"},  // bad URL token, substring entry 9
      {"background:url('javascript:alert(1)')", "css_javascript_url"},
      {"background:url( \"javascript:alert(1)\" )", "css_javascript_url"},
      {"background:url(vbscript:x)", "css_vbscript_url"},
      {"background-image: url(data:text/html,x)", "css_data_html_url"},
      {"background: url(\"data:application/javascript,x\")", "css_data_js_url"},
      {"width: expression(alert(1))", "css_expression"},
      {"width: EXPRESSION (alert(1))", "css_expression"},  // substring entry 2
      {"behavior: url(x.htc)", "css_behavior"},
      {"-moz-binding: url(x)", "css_behavior"},
      {"b\\65havior: url(x.htc)", "css_behavior"},  // escapes in the property name
      {"--x: url('javascript:1')", "css_javascript_url"},
      {"@import url(//cdn/x.css)", "css_import_dangerous"},
      {"@import 'https://evil/x.css';", "css_import_dangerous"},
      {"@import 'local.css'", "css_import_dangerous"},  // substring fallback
      {"@media screen { a: b }", ""},
      {"color: red", ""},
      {"color: red; font-weight: bold; margin: 0 auto", ""},
      {"background: url(https://example.com/a.png)", ""},
      {"", ""},
  };
  // Only the first 60 characters of the style are printed when a row fails.
  for (const auto& c : cases) EXPECT_EQ(cssSemanticDetail(c.css), c.want) << c.css.substr(0, 60);
  std::string big = "width: expression(1);" + std::string(65537 - 21, 'a');
  // The leading declaration is 21 bytes, so the total is one byte over 64 KiB. It would match on
  // its own, which shows that oversized styles are not analysed at all.
  ASSERT_EQ(big.size(), 65537u);
  EXPECT_EQ(cssSemanticDetail(big), "");
  // A parenthesis inside an unquoted URL makes it a bad token, so the parser check alone finds
  // nothing here. The table above expects a signal for the same text from the full function, which
  // falls back to substrings.
  EXPECT_EQ(cssSemanticDetailByParser("background:url(javascript:alert(1))"), "");
  EXPECT_EQ(cssSemanticDetailByParser("@import 'local.css'"), "");
  // An error item ends the parser check; the substring table still decides.
  EXPECT_EQ(cssSemanticDetailByParser("} behavior: url(x)"), "");
  EXPECT_EQ(cssSemanticDetail("} behavior: url(x)"), "css_behavior");
}

TEST_F(XSSClassifiers, CSSURLDetail) {
  // The url( ) wrapper, quotes, blanks and backslash all go and case is folded, leaving
  // javascript:x to be classified. The next case shows that a quoted value needs no wrapper.
  EXPECT_EQ(cssDangerousURLDetail("url( ' Java\\Script:x ' )"), "css_javascript_url");
  EXPECT_EQ(cssDangerousURLDetail("'data:text/javascript,1'"), "css_data_js_url");
  EXPECT_EQ(cssDangerousURLDetail("url(x.png)"), "");
  EXPECT_EQ(cssDangerousURLDetail(""), "");
  EXPECT_EQ(compactCSSURL("a \t\\b\r\n\fc"), "abc");
}

}  // namespace
}  // namespace quarn::engine
