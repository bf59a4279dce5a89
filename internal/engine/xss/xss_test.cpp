/*
 * Checks the XSS analysis stage by stage: entity replacement, normalisation, the evidence
 * collected from markup, and the final score with its thresholds. Tests that go through analyze()
 * cover the whole path from raw text to result, while tests that call collectXSSDOMEvidence skip
 * normalisation and scoring and can pin the exact list of records. Other tests hold the limits on
 * size, depth, record count and script parsing, and check that shortcuts and parallel calls leave
 * the outcome unchanged. All of them rely on the shared tables, which the fixture builds before
 * the first test runs.
 */
#include "internal/engine/xss/xss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/engine/xss/xss_internal.h"

namespace quarn::engine {
namespace {

// The anonymous namespace blocks further down reopen the same unnamed namespace, so their tests
// use this fixture and its set-up too.
class XSS : public ::testing::Test {
 protected:
  // Built once for the suite, not for each test; a failed build is reported here instead of as odd
  // results in the tests.
  static void SetUpTestSuite() { ASSERT_TRUE(InitXSSTables().ok()); }
};

// Keeps order and duplicates, so comparing with this list also checks the order in which records
// were added and how often a signal occurs.
std::vector<std::string> signals(const std::vector<SemanticEvidence>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) out.push_back(e.Signal);
  return out;
}

// Returns the first record with the signal, as a pointer into the given vector. Callers that pass
// a temporary may only compare the pointer with null in the same expression; to read the record,
// the vector must be kept in a variable.
const SemanticEvidence* find(const std::vector<SemanticEvidence>& ev, const std::string& signal) {
  for (const auto& e : ev) {
    if (e.Signal == signal) return &e;
  }
  return nullptr;
}

// Runs the analysis with an empty method and location and no policy. The tests below see this as
// block threshold 3.2, soft threshold 1.8 and location "payload".
XSSSemanticResult analyze(std::string_view in) { return AnalyzeXSSSemantic(in, "", "", "", nullptr); }

// The expected text is lower case even where the reference names a capital: "&#x41;" is the code
// of "A" but yields "a", and "&#x4c;" yields "l".
TEST_F(XSS, EntityReplacer) {
  EXPECT_EQ(replaceXSSEntities("&#x6a;&#x6A;&#106;&#x41;&#x4c;&#58;&lt;&gt;&amp;&quot;&#9;&#x0a;&#13;"),
            "jjjal:<>&\"\t\n\r");
  // Other forms are left to the HTML parser.
  EXPECT_EQ(replaceXSSEntities("&#x4A;&#X6a;&#0106;&#106&LT;&apos;&"), "&#x4A;&#X6a;&#0106;&#106&LT;&apos;&");
  // What was written is not scanned again in the same pass.
  EXPECT_EQ(replaceXSSEntities("&amp;lt;"), "&lt;");
  // A "&" that starts no known reference is copied and matching goes on at the next byte, so
  // "&&lt;" still finds "&lt;". The second ";" belongs to no reference and stays.
  EXPECT_EQ(replaceXSSEntities("&&lt;;&"), "&<;&");
}

TEST_F(XSS, EveryReplacedReferenceIsAnEntityMatch) {
  // The normalisation replaces nothing in a text without an entity match;
  // that holds only while each key is such a match, alone and inside text.
  const XSSTables& t = xssTables();
  // With an empty table the loop below would pass without checking a single key.
  ASSERT_FALSE(t.entityReplacer.empty());
  for (const auto& [key, replacement] : t.entityReplacer) {
    EXPECT_TRUE(xssEntityIn(t, key)) << key;
    EXPECT_TRUE(xssEntityIn(t, "ab " + std::string(key) + " cd")) << key;
  }
}

// Each case gives the resulting text, the number of decoding passes that took effect and the three
// flags. Entities are replaced repeatedly: "&amp;lt;" becomes "&lt;" and then "<", although one
// run of the replacer stops at "&lt;".
TEST_F(XSS, Normalisation) {
  struct Case {
    std::string in;
    // A std::string because some results hold a NUL byte, where a plain C string would end and
    // hide the rest from the comparison.
    std::string text;
    // Counts successful URL decoding passes, at most three. "%25253Cb" goes to "%253Cb", "%3Cb"
    // and "<b", which makes 3. A malformed escape fails the whole pass: "a%2500%25zz" decodes once
    // to "a%00%zz", then "%zz" stops the second pass and the count stays 1.
    int passes;
    // The flags tell what was seen, not what was changed: "&#x4A;" sets the entity flag although
    // its text stays as it is. A broken-up "java script:" sets the last flag, but not in the case
    // where the intact "javascript:" is also present.
    bool entity, nul, spaced;
  } cases[] = {
      {"", "", 0, false, false, false},
      {"%20", "", 1, false, false, false},
      {"%253Cscript%253E", "<script>", 2, false, false, false},
      {"%25253Cb%25253E", "<b>", 3, false, false, false},
      {"%2525253Cb", "%3Cb", 3, false, false, false},  // never a fourth pass
      {"%zz<script>", "%zz<script>", 0, false, false, false},
      {"a+b", "a b", 1, false, false, false},
      {"&#x6A;avascript:alert(1)", "javascript:alert(1)", 0, true, false, false},
      {"&amp;lt;img&amp;gt;", "<img>", 0, true, false, false},
      {"&#x4A;", "&#x4A;", 0, true, false, false},
      {"&#x41;", "a", 0, true, false, false},
      {"q=1&lang=en&x=&", "q=1&lang=en&x=&", 0, false, false, false},  // "&" without a reference
      {"java script:", "java script:", 0, false, false, true},
      {"javascript: java script:", "javascript: java script:", 0, false, false, false},
      {"DA TA:x", "DA TA:x", 0, false, false, true},
      {"a%00b", std::string("a\0b", 3), 1, false, true, false},
      {"a%2500b", std::string("a\0b", 3), 2, false, true, false},
      {"a%2500%25zz", "a%00%zz", 1, false, true, false},  // "%00" left by a failed pass
      {"  \xef\xbc\x9c" "script\xef\xbc\x9e  ", "<script>", 0, false, false, false},  // fullwidth, NFKC
  };
  for (const auto& c : cases) {
    XSSNormalized n = normalizeXSSForSemantic(c.in);
    EXPECT_EQ(n.text, c.text) << c.in;
    EXPECT_EQ(n.passes, c.passes) << c.in;
    EXPECT_EQ(n.sawEntity, c.entity) << c.in;
    EXPECT_EQ(n.sawNul, c.nul) << c.in;
    EXPECT_EQ(n.spacedProtocol, c.spaced) << c.in;
  }
}

// The input is not empty itself; "%20" decodes to a blank that is trimmed away. Raw still keeps
// the text as it was received.
TEST_F(XSS, EmptyAfterNormalisationIsEarlyResult) {
  XSSSemanticResult r = analyze("%20");
  EXPECT_EQ(r.Raw, "%20");
  EXPECT_EQ(r.Normalized, "");
  EXPECT_EQ(r.Severity, "low");
  // Both thresholds are 0 here, where a full analysis without a policy reports 3.2 and 1.8, so the
  // two kinds of result can be told apart.
  EXPECT_EQ(r.BlockThreshold, 0);
  EXPECT_EQ(r.SoftThreshold, 0);
  EXPECT_TRUE(r.Evidence.empty());
}

// Two passes turn "%253C" into "%3C" and then "<". The tag gives the first two records, and the
// repeated decoding adds the third.
TEST_F(XSS, DoubleEncodedScriptScoresAsSpecified) {
  XSSSemanticResult r = analyze("%253Cscript%253E");
  EXPECT_EQ(r.Normalized, "<script>");
  // A fatal check, because the records are read by index further down.
  ASSERT_EQ(r.Evidence.size(), 3u);
  EXPECT_EQ(signals(r.Evidence), (std::vector<std::string>{"script_tag", "dangerous_tag", "multi_decode_evasion"}));
  EXPECT_NEAR(r.Score, 5.641, 1e-9);
  EXPECT_TRUE(r.BlockHit);
  EXPECT_TRUE(r.SoftHit);
  EXPECT_EQ(r.Severity, "critical");
  EXPECT_EQ(r.TopSignal, "script_tag");
  EXPECT_EQ(xssSignalToMatchDetail(r.TopSignal), "script_tag");
  EXPECT_EQ(r.BlockThreshold, 3.2);
  EXPECT_EQ(r.SoftThreshold, 1.8);
  // The evasion record quotes the raw input, since the normalised text no longer shows the double
  // encoding.
  EXPECT_EQ(r.Evidence[2].Context, "%253Cscript%253E");
  EXPECT_EQ(r.Evidence[0].Location, "payload");
}

// Neither input contains a tag, so the records come from normalisation alone, even though the
// first one turns into "javascript:alert(1)".
TEST_F(XSS, EvasionRecordsAlone) {
  XSSSemanticResult r = analyze("&#x6A;avascript:alert(1)");
  EXPECT_EQ(signals(r.Evidence), std::vector<std::string>{"entity_obfuscation"});
  EXPECT_FALSE(r.SoftHit);  // 1.152 < 1.8

  r = AnalyzeXSSSemantic("java script:x%00", "POST", "", "body", nullptr);
  EXPECT_EQ(signals(r.Evidence), (std::vector<std::string>{"protocol_obfuscation", "nullbyte_evasion"}));
  // The two records add 1.743 and 1.72, which is 3.463; the factor 1.12 is applied to the sum and
  // gives about 3.879.
  EXPECT_NEAR(r.Score, (0.83 * 2.1 + 0.86 * 2.0) * 1.12, 1e-9);
  EXPECT_TRUE(r.BlockHit);
  EXPECT_EQ(r.Evidence[0].Location, "body");
}

// The soft threshold of 3.0 is first lowered to the block threshold of 2.0, and only then does the
// POST entry raise the block threshold to 5.0. In the reverse order the soft threshold would stay
// at 3.0.
TEST_F(XSS, PolicyClampsSoftThresholdBeforeOverrides) {
  XSSSemanticPolicy p;
  p.BlockThreshold = 2.0;
  p.SoftThreshold = 3.0;
  // The 0 in the second place means no override for the soft threshold, which therefore keeps its
  // clamped value.
  p.MethodThreshold["POST"] = {5.0, 0};
  // The method is matched without regard to case and surrounding blanks: " post " finds the entry
  // for "POST".
  XSSSemanticResult r = AnalyzeXSSSemantic("<b onclick=x()>", " post ", "", "", &p);
  EXPECT_EQ(r.BlockThreshold, 5.0);
  EXPECT_EQ(r.SoftThreshold, 2.0);
  // A rule-map policy without multipliers scores a POST with 1.0.
  EXPECT_NEAR(r.Score, 0.86 * 2.1, 1e-9);
}

// The wanted signals are a subset: a case still passes when the analysis reports further records.
// Exact lists are checked in the test after this table.
struct MarkupCase {
  const char* in;
  std::vector<std::string> want;  // signals that must be present
  // Null skips the context check. Otherwise the first record with this signal is the one compared.
  const char* contextOf = nullptr;  // signal whose context is checked
  const char* context = nullptr;
};

TEST_F(XSS, MarkupCases) {
  // The context is the element name for tag records and the attribute name for attribute records.
  // The body and frameset cases expect "structural_element" instead, because a fragment parse does
  // not keep those elements.
  const MarkupCase cases[] = {
      {"<body onload=alert(1)>", {"event_handler"}, "event_handler", "structural_element"},
      {"<frameset background=\"javascript:x\">", {"javascript_uri"}, "javascript_uri", "structural_element"},
      {"<img src=x onerror=alert(1)>", {"event_handler_dangerous_js"}, "event_handler_dangerous_js", "onerror"},
      {"<img src=x onerror=foo()>", {"event_handler"}, "event_handler", "onerror"},
      {"<img src=x onerror=\"this.src=alert(1)\">", {"event_handler_sink_and_call"}},
      {"<a href='javascript:alert(1)'>x</a>", {"javascript_uri"}, "javascript_uri", "href"},
      {"<a href=\"javascript:alert(1)\">x</a>", {"javascript_uri"}, "javascript_uri", "href"},
      {"<a href=javascript:alert(1)>x</a>", {"javascript_uri"}, "javascript_uri", "href"},
      {"<a href=\"jav&#x09;ascript:alert(1)\">x</a>", {"javascript_uri", "entity_obfuscation"}},
      {"<a href=\"&#X6A;avascript&colon;alert(1)\">x</a>", {"javascript_uri", "entity_obfuscation"}},
      {"<form><button formaction=javascript:alert(1)>", {"dangerous_attribute", "javascript_uri"}},
      {"<form onsubmit=x()>", {"dangerous_tag", "event_handler"}, "dangerous_tag", "form"},
      {"<svg><animate attributeName=href values=javascript:alert(1)></svg>",
       {"dangerous_tag", "svg_animate_event_injection"},
       "svg_animate_event_injection",
       "href"},
      {"<svg><set attributeName=x to=' javascript:alert(1)'></svg>", {"svg_animate_event_injection"}},
      {"<svg><a xlink:href=\"javascript:alert(1)\">x</a></svg>",
       {"dangerous_tag", "dangerous_attribute", "javascript_uri"},
       "dangerous_attribute",
       "xlink:href"},
      {"<iframe srcdoc='<script>alert(1)</script>'>",
       {"dangerous_tag", "dangerous_attribute", "script_dangerous_js"}},
      {"<script>alert(document.cookie)</script>", {"script_dangerous_js", "dangerous_tag"}},
      {"<script>document.body.innerHTML = x; eval(y)</script>", {"script_sink_and_call"}},
      {"<script>location.href = u</script>", {"script_sink_assignment"}},
      {"<script>new Function(a)</script>", {"script_dangerous_constructor"}},
      {"<script>import('//evil/x.js')</script>", {"script_dynamic_import"}},
      {"<script>`${a}`</script>", {"script_template_injection"}},
      {"<script src=//evil/x.js></script>", {"script_tag"}, "script_tag", "script"},
      {"<style>body{background:url(javascript:alert(1))}</style>", {"css_javascript_url"}},
      {"<div style=\"width: expression(alert(1))\">", {"css_expression"}, "css_expression", "style"},
      {"<div style=\"background:url('javascript:alert(1)')\">", {"css_javascript_url"}},
      {"<object data=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">",
       {"dangerous_tag", "data_html_base64_xss"}},
      {"<meta http-equiv=refresh content=\"javascript:alert(1)\">", {"dangerous_tag", "javascript_uri"}},
      {"<div contenteditable onfocus=alert(1) autofocus>", {"dangerous_attribute", "event_handler_dangerous_js"}},
      {"<math><maction xlink:href=vbscript:x>", {"dangerous_tag", "vbscript_uri"}},
      {"<template><img onerror=alert(1)></template>", {"dangerous_tag", "event_handler_dangerous_js"}},
      {"&lt;img src=x onerror=alert(1)&gt;", {"entity_obfuscation", "event_handler_dangerous_js"}},
      {"&amp;lt;img src=x onerror=alert(1)&amp;gt;", {"entity_obfuscation", "event_handler_dangerous_js"}},
      {"%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", {"event_handler_dangerous_js"}},
      {"<IMG SRC=x OnErRoR=alert(1)>", {"event_handler_dangerous_js"}},
      {"<img src=x onerror\x0c=alert(1)>", {"event_handler_dangerous_js"}},
  };
  for (const auto& c : cases) {
    XSSSemanticResult r = analyze(c.in);
    for (const auto& s : c.want) EXPECT_NE(find(r.Evidence, s), nullptr) << c.in << " lacks " << s;
    // Besides the named signals, each case must score high enough to reach the soft threshold, so
    // lowering a weight can fail here too.
    EXPECT_TRUE(r.SoftHit) << c.in;
    if (c.contextOf != nullptr) {
      const SemanticEvidence* e = find(r.Evidence, c.contextOf);
      // Fatal because the next line reads through the pointer; a failure ends the test and leaves
      // the later cases unchecked.
      ASSERT_NE(e, nullptr) << c.in;
      EXPECT_EQ(e->Context, c.context) << c.in;
    }
  }
}

// Calls the markup analysis directly, so no evasion records or scores mix in and the complete list
// can be compared.
TEST_F(XSS, MarkupDetailsOfTheWalk) {
  // The form itself carries no qualifying attribute, so no dangerous_tag.
  auto ev = collectXSSDOMEvidence("<form><button formaction=javascript:alert(1)>", "p");
  EXPECT_EQ(signals(ev), (std::vector<std::string>{"dangerous_attribute", "javascript_uri"}));

  // Both animation records are decided once, after the attributes.
  ev = collectXSSDOMEvidence("<svg><animate attributeName=href values=javascript:alert(1)></svg>", "p");
  // The svg element gives the first dangerous_tag and the animate element the second. Fatal, since
  // the records are then read by index.
  ASSERT_EQ(signals(ev), (std::vector<std::string>{"dangerous_tag", "dangerous_tag", "svg_animate_event_injection"}));
  EXPECT_DOUBLE_EQ(ev[2].Confidence, 0.92);
  EXPECT_EQ(ev[1].Context, "animate");

  ev = collectXSSDOMEvidence("<iframe srcdoc='<script>alert(1)</script>'>", "p");
  // The srcdoc value is parsed as a document of its own. The first two records belong to the
  // iframe and its attribute, the last two to the script inside the value.
  EXPECT_EQ(signals(ev),
            (std::vector<std::string>{"dangerous_tag", "dangerous_attribute", "dangerous_tag", "script_dangerous_js"}));

  // The page-level element is dropped by the fragment parse.
  ev = collectXSSDOMEvidence("<body onload=alert(1)>", "p");
  EXPECT_EQ(signals(ev), std::vector<std::string>{"event_handler"});

  // A "+" never survives the URL decoding of the whole text, so the SVG case
  // is checked on the markup analysis itself.
  ev = collectXSSDOMEvidence("<embed src=\"data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+\">", "p");
  EXPECT_NE(find(ev, "data_svg_xss"), nullptr);

  // Script text is cut to 8 KiB before the script analysis.
  std::string script = "<script>" + std::string(8190, ' ') + "/*" + "*/eval(1)</script>";
  ev = collectXSSDOMEvidence(script, "p");
  EXPECT_NE(find(ev, "script_tag"), nullptr);
  script = "<script>" + std::string(8000, ' ') + "eval(1)</script>";
  ev = collectXSSDOMEvidence(script, "p");
  // Here the call ends at byte 8007, inside the 8192 that are kept, so it is found.
  EXPECT_NE(find(ev, "script_dangerous_js"), nullptr);
}

TEST_F(XSS, RecordCapAndDepthLimit) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "<iframe></iframe>";
  auto ev = collectXSSDOMEvidence(many, "p");
  // Each iframe would give one record, so the forty elements are cut off at 32.
  EXPECT_EQ(ev.size(), 32u);
  // Additions of one element ignore the cap: the list can end above 32.
  many.clear();
  // The embeds give 31 records, one below the cap, so the script is still examined and adds its
  // two together. That makes 33, and the embed after it adds nothing.
  for (int i = 0; i < 31; ++i) many += "<embed>";
  many += "<script>eval(1)</script><embed>";
  ev = collectXSSDOMEvidence(many, "p");
  EXPECT_EQ(ev.size(), 33u);

  // Thirteen levels are examined, the fourteenth is not.
  std::string nest13, nest14;
  // The iframe itself counts as a level: after twelve div elements it is the thirteenth, and after
  // thirteen it is the fourteenth.
  for (int i = 0; i < 12; ++i) nest13 += "<div>";
  nest14 = nest13 + "<div>";
  EXPECT_NE(find(collectXSSDOMEvidence(nest13 + "<iframe>", "p"), "dangerous_tag"), nullptr);
  EXPECT_TRUE(collectXSSDOMEvidence(nest14 + "<iframe>", "p").empty());
}

TEST_F(XSS, SizeGate) {
  // The img tag is 28 bytes long, so the filling brings the text to 524289 bytes, one above the
  // limit of 512 KiB.
  std::string big = "<img src=x onerror=alert(1)>" + std::string(524289 - 28, 'a');
  ASSERT_EQ(big.size(), 524289u);
  EXPECT_TRUE(collectXSSDOMEvidence(big, "p").empty());
  // Size stops only the markup analysis. Normalisation still runs on the large text and reports
  // the NUL byte.
  XSSSemanticResult r = analyze("%00" + big);  // only the evasion record
  EXPECT_EQ(signals(r.Evidence), std::vector<std::string>{"nullbyte_evasion"});
  // Exactly 524288 bytes are still examined, so the limit is inclusive.
  std::string fits = "<img src=x onerror=alert(1)>" + std::string(524288 - 28, 'a');
  EXPECT_FALSE(collectXSSDOMEvidence(fits, "p").empty());
}

// There is no timer in this test: losing a bound would show as a very long run, not as a failed
// expectation.
TEST_F(XSS, HostileNestingIsBounded) {
  // Each of these makes an unguarded HTML5 tree builder take seconds to
  // minutes; bounded, they finish quickly and still see what they hide.
  const char* units[] = {"<div>", "<b>", "<ul><li>", "<svg>", "<i><b>", "<b></p>", "<table><tr><td>"};
  for (const char* u : units) {
    // The img comes before the nesting, so its record must survive however the deep part is cut
    // short.
    std::string s = "<img src=x onerror=alert(1)>";
    while (s.size() < 200000) s += u;
    s += "<iframe srcdoc=x>";
    auto ev = collectXSSDOMEvidence(s, "p");
    EXPECT_NE(find(ev, "event_handler_dangerous_js"), nullptr) << u;
  }
}

// Wraps a document in the given number of iframe elements. Only "&" and the double quote are
// escaped, which is enough inside a double-quoted value. An inner quote goes from "&quot;" to
// "&amp;quot;" to "&amp;amp;quot;", four bytes more for each level, so even 40 levels stay far
// below the size limit.
std::string nestInSrcdoc(std::string doc, int levels) {
  for (int i = 0; i < levels; ++i) {
    std::string esc;
    for (char c : doc) {
      if (c == '&') {
        esc += "&amp;";
      } else if (c == '"') {
        esc += "&quot;";
      } else {
        esc += c;
      }
    }
    doc = "<iframe srcdoc=\"" + esc + "\"></iframe>";
  }
  return doc;
}

TEST_F(XSS, SrcdocNestingIsBounded) {
  const std::string inner = "<img src=x onerror=alert(1)>";
  EXPECT_NE(find(collectXSSDOMEvidence(nestInSrcdoc(inner, 4), "p"), "event_handler_dangerous_js"), nullptr);
  auto deep = collectXSSDOMEvidence(nestInSrcdoc(inner, 40), "p");
  // The nesting limit must be what hides the handler, as the same handler is found through 4
  // levels.
  EXPECT_EQ(find(deep, "event_handler_dangerous_js"), nullptr);
  // Stopping at the limit keeps the records already collected from the outer levels.
  EXPECT_NE(find(deep, "dangerous_attribute"), nullptr);
}

TEST_F(XSS, BenignMarkupDoesNotHit) {
  // Besides ordinary tags, styles and links, the list has text that only resembles markup or
  // encoding: "1 < 2" opens no tag, and the "%" in "100% off" starts no valid escape.
  const char* benign[] = {
      "<b>bold</b> and <i>italic</i>, <u>u</u> <em>e</em> <strong>s</strong>",
      "<p>Hello <br> world</p><ul><li>one</li><li>two</li></ul>",
      "<a href=\"https://example.com/page?a=1&amp;b=2\">link</a>",
      "<a href='/relative/path'>x</a> <a href=\"#top\">top</a> <a href=\"mailto:a@b.c\">m</a>",
      "<img src=\"https://cdn.example.com/x.png\" alt=\"pic\" width=10>",
      "<span style=\"color: red; font-weight: bold\">red</span>",
      "<div style=\"margin:0 auto;padding:1em;border:1px solid #ccc\">box</div>",
      "<table><tr><td>1</td><td>2</td></tr></table>",
      "<blockquote cite=\"https://example.com\">quote</blockquote>",
      "<h1>Title</h1><h2>Sub</h2><pre><code>x &lt; y</code></pre>",
      "1 < 2 and 3 > 2",
      "Tom & Jerry &amp; friends",
      "price: 100% off",
      "a+b=c",
      "<!-- a comment --><p>x</p>",
  };
  for (const char* b : benign) {
    XSSSemanticResult r = analyze(b);
    EXPECT_FALSE(r.SoftHit) << b << " top=" << r.TopSignal;
    // A named or numeric reference is noted, and stays below the soft threshold.
    for (const auto& e : r.Evidence) EXPECT_EQ(e.Signal, "entity_obfuscation") << b;
  }
}

// Several signals share one detail, so the detail is coarser than the signal. The lookup trims and
// ignores case, and a blank signal gives an empty detail.
TEST_F(XSS, MatchDetail) {
  struct Case {
    const char* signal;
    const char* detail;
  } cases[] = {
      {"script_tag", "script_tag"},
      {"dangerous_tag", "script_tag"},
      {"dangerous_attribute", "event_handler"},
      {"data_svg_xss", "data_html"},
      {"script_dynamic_import", "script_dangerous_js"},
      {"event_handler_sink_and_call", "event_handler_dangerous_js"},
      {"css_import_dangerous", "style_dangerous_css"},
      {"css_dangerous_pattern", "style_dangerous_css"},
      {"  Multi_Decode_Evasion ", "multi_decode_evasion"},
      {"svg_animate_event_injection", "svg_animate_event_injection"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xssSignalToMatchDetail(c.signal), c.detail) << c.signal;
}

TEST_F(XSS, ConcurrentCallsAgree) {
  const std::string in = "<svg onload=\"eval(atob('x'))\"><script>document.write(1)</script>";
  // The reference is computed before the threads start, so they only read it.
  const XSSSemanticResult want = analyze(in);
  std::vector<std::thread> threads;
  // One counter for each thread, so no two threads write the same element and no lock is needed.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        XSSSemanticResult r = analyze(in);
        // Exact comparison of the scores is intended: the same input must take the same arithmetic
        // steps, so even a tiny difference means that calls influence each other.
        if (r.Score != want.Score || r.TopSignal != want.TopSignal) ++bad[t];
      }
    });
  }
  // The counters may be read only after all threads have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(bad.begin(), bad.end(), 0), 8);
}

}  // namespace
}  // namespace quarn::engine

namespace quarn::engine {
namespace {

// The parse is skipped when no tag or attribute of the source could yield a
// record; with and without that shortcut the records are the same.
TEST_F(XSS, SkippingTheParseChangesNothing) {
  // These are inputs where a plain scan of the source could disagree with the parser: references
  // inside values, unusual bytes in names, a ">" inside quotes, a comment that closes at once, and
  // elements whose content is text in HTML but markup inside svg.
  const char* cases[] = {
      "<a href=\"https://x\">x</a>",
      "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
      "<a href=\"&#X6A;avascript&colon;x\">x</a>",
      "<p style=\"color:red\">x</p>",
      "<p style=\"b&#101;havior:url(x)\">x</p>",
      "<p style=\"behavior:url(x)\">x</p>",
      "<P \xc2\xa0onclick=x>y",
      "<\xc4\xb0frame>",
      "<textarea><img onerror=x></textarea>",
      "<svg><title><img onerror=x></title></svg>",
      "<svg><style><img onerror=x></style></svg>",
      "<!--><img onerror=x>-->",
      "<b x=\"a>\" onclick=y>",
      "<math><mi><style>a</style></mi></math>",
      "<isindex action=javascript:x>",
      "<image src=javascript:x>",
      "<table><td><a href=x>",
      "<svg><a xlink:href=x>",
      "<div id=a onmouseover=''>",
      "<img src='a' srcset='b'>",
      "<style\x0b\">@import url(//x)</style\x0b\">",
      "<script\x0b>alert(1)</script>",
  };
  // The parser drops a NUL inside a name or value; such texts are always parsed.
  const std::string withNul[] = {std::string("<b \0onclick=x>", 14), std::string("<a href=\"java\0script:x\">", 24),
                                 std::string("<scr\0ipt>", 10)};
  for (const char* c : cases) {
    auto fast = collectXSSDOMEvidence(c, "p");
    // This variant parses in every case and so serves as the reference.
    auto full = collectXSSDOMEvidenceAlwaysParsing(c, "p");
    EXPECT_EQ(signals(fast), signals(full)) << c;
  }
  for (const std::string& c : withNul) {
    EXPECT_EQ(signals(collectXSSDOMEvidence(c, "p")), signals(collectXSSDOMEvidenceAlwaysParsing(c, "p")));
  }
  // Makes sure that at least one comparison above was not between two empty lists.
  EXPECT_FALSE(collectXSSDOMEvidence(withNul[0], "p").empty());
}

}  // namespace
}  // namespace quarn::engine

namespace quarn::engine {
namespace {

// The budget is shared by all handlers of one document, not granted anew to each. Each body has
// 30010 bytes, so the first two use 60020 and the third no longer fits.
TEST_F(XSS, ScriptParseBudgetSpansTheWalk) {
  // A tagged template is a call only to the parser. Of three 30 KB handlers
  // the first two are parsed; the third takes the text search.
  std::string body = "alert`1`;" + std::string(30000, ' ') + "1";
  std::string in;
  for (int i = 0; i < 3; ++i) in += "<b onclick=\"" + body + "\" title=" + std::to_string(i) + ">";
  auto ev = collectXSSDOMEvidence(in, "p");
  // Past the budget a handler is still reported, but only as the weaker event_handler, since the
  // text search does not take the tagged template for a call.
  EXPECT_EQ(signals(ev), (std::vector<std::string>{"event_handler_dangerous_js", "event_handler_dangerous_js",
                                                   "event_handler"}));
  // Parsed alone, the same body does show the dangerous call, so the weaker third record comes
  // from the budget and not from the text.
  EXPECT_TRUE(analyzeJSAST(body).hasDangerousCall);
}

}  // namespace
}  // namespace quarn::engine
