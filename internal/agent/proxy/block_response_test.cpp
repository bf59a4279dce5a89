#include "internal/agent/proxy/block_response.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace quarn::agent::proxy {
namespace {

const std::string kDash = "\xE2\x80\x94";

TEST(BlockResponse, KindsFormatsAndContentTypes) {
  engine::ChallengeConfig cfg;
  cfg.PolicyBlockFormat = "json";
  cfg.GeoBlockFormat = "xml";
  cfg.WAFBlockFormat = "XML";  // exact case only: HTML
  // The same message with angle brackets goes through each row, so for the JSON and XML rows
  // mustHold proves the escaper as well as the template. The last row differs from "policy" only
  // in case and must fall back to the WAF page.
  struct {
    const engine::ChallengeConfig* cfg;
    std::string method;
    std::string_view type;
    std::string mustHold;
  } cases[] = {
      {nullptr, "semantic", "text/html; charset=utf-8", "Potential Threat Detected"},
      {nullptr, "policy", "text/html; charset=utf-8", "Access Temporarily Suspended"},
      {nullptr, "geo", "text/html; charset=utf-8", "Region Access Restricted"},
      {&cfg, "semantic", "text/html; charset=utf-8", "Potential Threat Detected"},
      {&cfg, "policy", "application/json; charset=utf-8", "\"message\": \"Too many \\u003cblocks\\u003e\""},
      {&cfg, "geo", "application/xml; charset=utf-8", "<message>Too many &lt;blocks&gt;</message>"},
      {&cfg, "Policy", "text/html; charset=utf-8", "Potential Threat Detected"},
  };
  for (const auto& c : cases) {
    auto r = buildBlockResponse(10, {}, c.method, "", c.cfg, "", "Too many <blocks>");
    EXPECT_EQ(r.contentType, c.type) << c.method;
    EXPECT_NE(r.body.find(c.mustHold), std::string::npos) << c.method << "\n" << r.body;
    // No built-in template may carry a placeholder that its page kind doesn't fill, since it would
    // reach the client as text.
    EXPECT_EQ(r.body.find("{{QUARN_"), std::string::npos) << c.method;
  }
  // The policy JSON page is the 72-byte built-in with the escaped message.
  auto p = buildBlockResponse(1, {}, "policy", "", &cfg, "", "say \"hi\" <b>");
  // Compares the whole body: the quotes around the message come from the template, and the escaper
  // adds none of its own.
  EXPECT_EQ(p.body, "{\n  \"blocked\": true,\n  \"status\": 403,\n  \"message\": \"say \\\"hi\\\" \\u003cb\\u003e\"\n}");
}

TEST(BlockResponse, WAFJSONAndXMLValues) {
  engine::ChallengeConfig cfg;
  cfg.WAFBlockFormat = "json";
  auto j = buildBlockResponse(175, {}, "", "", &cfg, "", "");
  ASSERT_EQ(j.contentType, "application/json; charset=utf-8");
  auto doc = base::ParseJSON(j.body);
  ASSERT_TRUE(doc.ok()) << j.body;
  // The score must stand unquoted in the template; in quotes it would parse as a string and fail
  // here.
  EXPECT_TRUE((*doc)["threat_score"].is_number_integer());
  EXPECT_EQ((*doc)["threat_score"], 175);
  EXPECT_EQ((*doc)["categories"], kDash);
  EXPECT_EQ((*doc)["method"], kDash);
  EXPECT_EQ((*doc)["detail"], kDash);
  EXPECT_EQ((*doc)["cwe"], kDash);
  EXPECT_EQ((*doc)["message"], "Request blocked by WAF.");

  cfg.WAFBlockFormat = "xml";
  auto x = buildBlockResponse(200, {"SQLI", "XSS"}, "semantic", "sql_union 'x'", &cfg, "CWE-89", "a&b");
  EXPECT_EQ(x.contentType, "application/xml; charset=utf-8");
  // One fragment spans six elements, which pins their order and indentation too. The apostrophe
  // becomes a named entity in XML, while the HTML test below expects a numeric one.
  EXPECT_NE(x.body.find("<threat_score>200</threat_score>\n  <categories>SQLI, XSS</categories>\n"
                        "  <method>semantic</method>\n  <detail>sql_union &apos;x&apos;</detail>\n"
                        "  <cwe>CWE-89</cwe>\n  <message>a&amp;b</message>"),
            std::string::npos)
      << x.body;
}

TEST(BlockResponse, HTMLPagesEscapeAndDefaults) {
  auto waf = buildBlockResponse(150, {"XSS"}, "semantic", "<script>", nullptr, "CWE-79", "it's \"bad\" & <odd>");
  EXPECT_NE(waf.body.find("<div class=\"v\">150</div>"), std::string::npos);
  EXPECT_NE(waf.body.find("<div class=\"v\">&lt;script&gt;</div>"), std::string::npos);
  EXPECT_NE(waf.body.find("it&#39;s &#34;bad&#34; &amp; &lt;odd&gt;"), std::string::npos);
  // Empty values in every kind.
  for (std::string method : {"", "policy", "geo"}) {
    // The message has its own default sentence instead of the dash, whichever page kind is built.
    auto r = buildBlockResponse(0, {}, method, "", nullptr, "", "");
    EXPECT_NE(r.body.find("Request blocked by WAF."), std::string::npos) << method;
  }
  auto empty = buildBlockResponse(0, {}, "", "", nullptr, "", "");
  // Categories, method, detail and CWE show the dash.
  size_t dashes = 0;
  // Stepping on by one byte can't count a cell twice, because two matches of this text can't
  // overlap.
  for (size_t at = empty.body.find("<div class=\"v\">" + kDash + "</div>"); at != std::string::npos;
       at = empty.body.find("<div class=\"v\">" + kDash + "</div>", at + 1)) {
    ++dashes;
  }
  // The score isn't among them: zero is printed as "0", and the empty message becomes the default
  // sentence.
  EXPECT_EQ(dashes, 4u);
}

TEST(BlockResponse, CustomTemplates) {
  engine::ChallengeConfig cfg;
  cfg.CustomBlockHTML = "<p>static page, no placeholders</p>";
  // With nothing to replace, the template must come back byte for byte and the values are dropped.
  EXPECT_EQ(buildBlockResponse(99, {"A"}, "semantic", "d", &cfg, "c", "m").body, cfg.CustomBlockHTML);

  // Replacement runs placeholder by placeholder over the text left by the
  // earlier ones: a detail holding a later placeholder gets it filled.
  cfg.CustomBlockHTML = "[{{QUARN_SCORE}}|{{QUARN_DETAIL}}|{{QUARN_CWE}}|{{QUARN_SCORE}}]";
  // The score pass fills both ends with 7. The detail pass inserts the escaped detail, whose
  // braces survive escaping, and the CWE pass then fills that placeholder and the template's own.
  // "C&" is escaped once, before insertion, so its ampersand isn't escaped again.
  EXPECT_EQ(buildBlockResponse(7, {}, "x", "{{QUARN_CWE}}<", &cfg, "C&", "").body, "[7|C&amp;&lt;|C&amp;|7]");

  // The custom HTML set above stays in cfg but isn't read, since geo pages use their own format
  // and template fields.
  cfg.GeoBlockFormat = "json";
  cfg.CustomGeoBlockJSON = R"({"geo":"{{QUARN_MESSAGE}}","again":"{{QUARN_MESSAGE}}","s":"{{QUARN_SCORE}}"})";
  // In the raw string the expected \n is a backslash and a letter: the newline was escaped, at
  // both occurrences. The score placeholder remains because a geo page fills the message alone.
  EXPECT_EQ(buildBlockResponse(5, {}, "geo", "", &cfg, "", "no\n").body,
            R"({"geo":"no\n","again":"no\n","s":"{{QUARN_SCORE}}"})");
}

}  // namespace
}  // namespace quarn::agent::proxy
