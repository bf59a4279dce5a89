/*
 * Calls the serve functions with a BufferedResponse and examines what they stored, mostly by
 * parsing the body as HTML and reading elements and attributes as a browser would. Nonces and
 * puzzle tokens found in a page are handed back to the signer that made them, which shows that
 * they survived escaping and injection intact. The helpers at the top hold the checks shared by
 * several pages, and each test sets the configuration fields that select the page it wants. Exact
 * text is compared only where the bytes themselves matter, such as where a fragment was inserted.
 */
#include "internal/agent/gate/challenge/pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/gate/challenge/html_query_test.h"
#include "internal/agent/gate/challenge/puzzle_html.h"
#include "internal/base/json.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::gate::challenge {
namespace {

using testing::HTMLDoc;

// Every read fails, so a Signer built on it can create neither a nonce nor a puzzle. This drives
// the error returns of the challenge functions.
class FailingRandom final : public RandomSource {
 public:
  base::Error Read(std::span<uint8_t>) const override { return base::Error("entropy gone"); }
};

// A signer and a minimal configuration for one test. The clock is declared before the signer
// because members are initialised in declaration order and the signer takes the clock. The tests
// validate with the same secret that is set here.
struct Fixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Signer signer{clock};
  engine::ChallengeConfig cfg = [] {
    engine::ChallengeConfig c;
    c.SecretKey = "page-secret";
    return c;
  }();
};

// Header gives a pointer that is null for a header that was not set, so each value is read only
// after a null check. A failed ASSERT leaves only this helper; the calling test goes on.
void expectChallengeHeaders(const BufferedResponse& w) {
  EXPECT_EQ(w.status(), 200);
  ASSERT_NE(w.Header("Content-Type"), nullptr);
  EXPECT_EQ(*w.Header("Content-Type"), "text/html; charset=utf-8");
  ASSERT_NE(w.Header("Cache-Control"), nullptr);
  EXPECT_EQ(*w.Header("Cache-Control"), "no-store, no-cache, must-revalidate");
  ASSERT_NE(w.Header("X-Content-Type-Options"), nullptr);
  EXPECT_EQ(*w.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Header("X-Quarn-Mitigated"), nullptr);  // the gate sets it
}

// Checks what the built-in pages and the default custom pages have in common, so a change to the
// page frame or to a default template shows up here. Only the title differs from page to page.
void expectCommonPage(const HTMLDoc& doc, std::string_view title) {
  auto html = doc.ByTag("html");
  ASSERT_EQ(html.size(), 1u);
  EXPECT_EQ(HTMLDoc::Attr(html[0], "lang"), "en");
  auto titles = doc.ByTag("title");
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(HTMLDoc::Text(titles[0]), title);
  auto metas = doc.ByTag("meta");
  // The lambda returns the optional attribute itself, so this asks whether a charset is present
  // and not what it says.
  EXPECT_TRUE(std::any_of(metas.begin(), metas.end(), [](GumboNode* n) { return HTMLDoc::Attr(n, "charset"); }));
  EXPECT_TRUE(
      std::any_of(metas.begin(), metas.end(), [](GumboNode* n) { return HTMLDoc::Attr(n, "name") == "viewport"; }));
  auto imgs = doc.ByTag("img");
  ASSERT_FALSE(imgs.empty());
  // Looks at the first image only, which means the logo must come before any other image in a
  // page.
  EXPECT_EQ(HTMLDoc::Attr(imgs[0], "src"), std::string(engine::kProductLogoURL));
  std::string all = HTMLDoc::Text(doc.root());
  EXPECT_NE(all.find("Protected by"), std::string::npos);
  EXPECT_NE(all.find("Web Application Firewall"), std::string::npos);
  auto links = doc.ByTag("a");
  // The address and the text must belong to the same link; two links that each match in one
  // respect would not do.
  EXPECT_TRUE(std::any_of(links.begin(), links.end(), [](GumboNode* n) {
    return HTMLDoc::Attr(n, "href") == std::string(engine::kProductSiteURL) && HTMLDoc::Text(n) == "Quarn";
  }));
}

// The verification form: id "f", POST to the verification path.
GumboNode* verifyForm(const HTMLDoc& doc) {
  GumboNode* f = doc.ByID("f");
  // A missing form is returned as null without a failure of its own, so callers assert on the
  // result. Wrong attributes are reported here, yet the form is still returned so that the test
  // can continue.
  if (f == nullptr) return nullptr;
  EXPECT_EQ(HTMLDoc::TagName(f), "form");
  EXPECT_EQ(HTMLDoc::Attr(f, "method"), "POST");
  EXPECT_EQ(HTMLDoc::Attr(f, "action"), std::string(kVerifyPath));
  return f;
}

// Joins the text of all scripts in document order. An external script with only a src contributes
// nothing.
std::string scriptText(const HTMLDoc& doc) {
  std::string all;
  for (GumboNode* s : doc.ByTag("script")) all += HTMLDoc::Text(s);
  return all;
}

// The nonce as the check script holds it: the JSON string after "var n=".
std::string scriptNonce(const HTMLDoc& doc) {
  std::string s = scriptText(doc);
  size_t at = s.find("var n=");
  if (at == std::string::npos) return {};
  // The nonce literal ends at the comma before h. For var n="ab",h=false the marker is at 0 and
  // the comma at 10, so the 4 characters from position 6 are taken: the quoted ab, which then
  // parses as JSON. A missing marker or a value that is no JSON string gives an empty result.
  size_t end = s.find(',', at);
  auto j = base::ParseJSON(s.substr(at + 6, end - at - 6));
  return j.ok() && j->is_string() ? j->get<std::string>() : std::string();
}

// Follows the plain check page from headers to nonce. The ids tk, hl, st and ok are tested because
// the script finds its elements by them.
TEST(ChallengePages, BuiltinJSCheck) {
  Fixture f;
  f.cfg.CustomJSChallengeHTML.clear();
  BufferedResponse w;
  ASSERT_TRUE(serveJSChallenge(w, f.signer, f.cfg, "/shop?q=a&b=c").ok());
  expectChallengeHeaders(w);
  // The redirect target stays raw text in the attribute and parses back exactly.
  EXPECT_NE(w.body().find("value=\"/shop?q=a&amp;b=c\""), std::string::npos);
  HTMLDoc doc(w.body());
  expectCommonPage(doc, "Security Check \xE2\x80\x94 Quarn");
  GumboNode* form = verifyForm(doc);
  ASSERT_NE(form, nullptr);
  GumboNode* tk = doc.Input(form, "token");
  ASSERT_NE(tk, nullptr);
  EXPECT_EQ(HTMLDoc::Attr(tk, "id"), "tk");
  // The token must be empty as served, since it is the browser's script that fills it.
  EXPECT_EQ(HTMLDoc::Attr(tk, "value"), "");
  EXPECT_EQ(HTMLDoc::Attr(doc.Input(form, "redirect"), "value"), "/shop?q=a&b=c");
  GumboNode* hl = doc.Input(form, "hless");
  ASSERT_NE(hl, nullptr);
  EXPECT_EQ(HTMLDoc::Attr(hl, "id"), "hl");
  EXPECT_EQ(HTMLDoc::Attr(hl, "value"), "0");
  // The ct field belongs to the adaptive challenge, so the plain check must not send it.
  EXPECT_EQ(doc.Input(form, "ct"), nullptr);
  ASSERT_NE(doc.ByID("st"), nullptr);
  ASSERT_NE(doc.ByID("ok"), nullptr);
  EXPECT_EQ(HTMLDoc::Text(doc.ByID("st")), "Checking browser environment\xE2\x80\xA6");
  EXPECT_EQ(HTMLDoc::Text(doc.ByID("ok")), "\xE2\x9C\x93 Verified \xE2\x80\x94 redirecting you now\xE2\x80\xA6");
  std::string text = HTMLDoc::Text(doc.root());
  for (std::string_view t : {"Verifying your browser", "Security Check",
                             "Please wait while we verify your browser environment. This process is automatic and "
                             "usually takes less than a second."}) {
    EXPECT_NE(text.find(t), std::string::npos) << t;
  }
  // Proves that the nonce inside the script is the signed one, unchanged by its way through the
  // JSON string.
  EXPECT_TRUE(f.signer.ValidateChallengeNonce("page-secret", scriptNonce(doc)));
}

// The target closes the attribute and opens a script and an input of its own if it is not escaped.
// Counting elements after parsing shows whether any of it became markup, and comparing the
// attribute shows that nothing was lost.
TEST(ChallengePages, HostileRedirectStaysInItsAttribute) {
  Fixture f;
  const std::string hostile = "/x\"><script>alert(1)</script><input name=\"token\" value='y";
  for (bool custom : {false, true}) {
    f.cfg.CustomJSChallengeHTML = custom ? engine::DefaultJSChallengeHTML() : "";
    BufferedResponse w;
    ASSERT_TRUE(serveJSChallenge(w, f.signer, f.cfg, hostile).ok());
    HTMLDoc doc(w.body());
    GumboNode* form = verifyForm(doc);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(HTMLDoc::Attr(doc.Input(form, "redirect"), "value"), hostile);
    // The one script is the check itself and the three inputs are token, redirect and hless. An
    // unescaped target would raise both counts.
    EXPECT_EQ(doc.ByTag("script").size(), 1u);
    EXPECT_EQ(doc.ByTag("input").size(), 3u);
  }
  BufferedResponse w;
  f.cfg.CustomClickPuzzleHTML.clear();
  ASSERT_TRUE(serveClickPuzzleChallenge(w, f.signer, f.cfg, hostile).ok());
  HTMLDoc doc(w.body());
  EXPECT_EQ(HTMLDoc::Attr(doc.Input(verifyForm(doc), "redirect"), "value"), hostile);
  EXPECT_EQ(doc.ByTag("script").size(), 1u);
  BufferedResponse sim;
  serveSimulationSuccess(sim, hostile);
  HTMLDoc simDoc(sim.body());
  // The simulation page has no script of its own, so a single one found here could only stem from
  // the link target.
  EXPECT_EQ(simDoc.ByTag("script").size(), 0u);
}

// Covers the three places where the fragment can go in a custom page, beginning with the default
// template, which contains the placeholder.
TEST(ChallengePages, CustomJSPages) {
  Fixture f;
  f.cfg.CustomJSChallengeHTML = engine::DefaultJSChallengeHTML();
  BufferedResponse w;
  ASSERT_TRUE(serveJSChallenge(w, f.signer, f.cfg, "/a").ok());
  expectChallengeHeaders(w);
  EXPECT_EQ(w.body().find(std::string(kInjectPlaceholder)), std::string::npos);
  HTMLDoc doc(w.body());
  expectCommonPage(doc, "Security Check | Quarn");
  // The default custom page has neither status line, which is the case for which the check script
  // tests both elements before using them.
  EXPECT_EQ(doc.ByID("st"), nullptr);
  EXPECT_EQ(doc.ByID("ok"), nullptr);
  GumboNode* form = verifyForm(doc);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(HTMLDoc::Attr(doc.Input(form, "redirect"), "value"), "/a");
  // The fragment sits inside the card, where the placeholder was.
  auto cards = doc.ByClass("card");
  ASSERT_EQ(cards.size(), 1u);
  std::string cardText = HTMLDoc::Text(cards[0]);
  EXPECT_NE(cardText.find("Running security checks..."), std::string::npos);
  EXPECT_NE(cardText.find("tk"), std::string::npos);  // the script is inside the card
  EXPECT_TRUE(f.signer.ValidateChallengeNonce("page-secret", scriptNonce(doc)));

  // Without the placeholder: before the last </body>, or appended.
  f.cfg.CustomJSChallengeHTML = "<html><body><h1>Mine</h1></BODY></html>";
  BufferedResponse w2;
  ASSERT_TRUE(serveJSChallenge(w2, f.signer, f.cfg, "/a").ok());
  // The closing tag is in capitals here, so the search for it must ignore case. Nothing is put
  // between the existing content and the form.
  EXPECT_TRUE(w2.body().starts_with("<html><body><h1>Mine</h1><form id=\"f\"")) << w2.body();
  // The fragment ends with one newline of its own; the second one is added by the injection in
  // front of the closing tag.
  EXPECT_TRUE(w2.body().ends_with("</script>\n\n</BODY></html>"));
  f.cfg.CustomJSChallengeHTML = "<p>no body</p>";
  BufferedResponse w3;
  ASSERT_TRUE(serveJSChallenge(w3, f.signer, f.cfg, "/a").ok());
  // With no closing body tag the fragment is appended after a newline.
  EXPECT_TRUE(w3.body().starts_with("<p>no body</p>\n<form id=\"f\""));
}

// The built-in page must announce the adaptive flow through ct and the other success line, while
// its nonce is validated just like that of the plain check.
TEST(ChallengePages, AdaptiveFirstStage) {
  Fixture f;
  f.cfg.CustomJSChallengeHTML.clear();
  BufferedResponse w;
  ASSERT_TRUE(serveAdaptiveChallenge(w, f.signer, f.cfg, "/next").ok());
  expectChallengeHeaders(w);
  HTMLDoc doc(w.body());
  GumboNode* form = verifyForm(doc);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(HTMLDoc::Attr(doc.Input(form, "ct"), "value"), "adaptive");
  EXPECT_EQ(HTMLDoc::Text(doc.ByID("ok")), "\xE2\x9C\x93 Verified \xE2\x80\x94 loading challenge\xE2\x80\xA6");
  EXPECT_TRUE(f.signer.ValidateChallengeNonce("page-secret", scriptNonce(doc)));

  // With a custom page it is exactly the JavaScript check: no ct.
  f.cfg.CustomJSChallengeHTML = engine::DefaultJSChallengeHTML();
  // The two responses are made from the same configuration and target, which leaves the freshly
  // generated nonce as the only permitted difference.
  BufferedResponse a, j;
  ASSERT_TRUE(serveAdaptiveChallenge(a, f.signer, f.cfg, "/next").ok());
  ASSERT_TRUE(serveJSChallenge(j, f.signer, f.cfg, "/next").ok());
  HTMLDoc ad(a.body());
  EXPECT_EQ(ad.Input(verifyForm(ad), "ct"), nullptr);
  // Same page but for the nonce.
  auto strip = [](const std::string& body, const std::string& nonce) {
    std::string s = body;
    // Replaces the first occurrence only, which is enough because the fragment contains the nonce
    // once. The nonce must be present in the body, since replace throws for a position that was
    // not found.
    s.replace(s.find(nonce), nonce.size(), "N");
    return s;
  };
  HTMLDoc jd(j.body());
  EXPECT_EQ(strip(a.body(), scriptNonce(ad)), strip(j.body(), scriptNonce(jd)));
}

// Reads the puzzle the way a person does: the label, and each cell's shape
// and fill from its SVG. Returns the indexes of the cells that match.
std::vector<int> targetsFromSVG(const HTMLDoc& doc) {
  std::vector<int> targets;
  auto insts = doc.ByClass("inst");
  EXPECT_EQ(insts.size(), 1u);
  if (insts.empty()) return targets;
  std::string inst = HTMLDoc::Text(insts[0]);
  EXPECT_TRUE(inst.starts_with("Select all "));
  // Drops the 11 characters of "Select all ", leaving the colour name, a space and the plural of
  // the shape.
  std::string label = inst.substr(11);
  auto cells = doc.ByClass("cell");
  EXPECT_EQ(cells.size(), 9u);
  for (GumboNode* cell : cells) {
    // Collects the nodes whose direct parent is an svg element and which lie somewhere below this
    // cell. The inner loop climbs from the svg towards the root until it meets the cell or runs
    // out of parents.
    auto svgKids = doc.All([&](GumboNode* n) {
      if (n->parent == nullptr || HTMLDoc::TagName(n->parent) != "svg") return false;
      for (GumboNode* p = n->parent; p != nullptr; p = p->parent) {
        if (p == cell) return true;
      }
      return false;
    });
    EXPECT_EQ(svgKids.size(), 1u);
    // The failure is already recorded above; skipping the cell avoids reading a first element that
    // may not exist.
    if (svgKids.size() != 1) continue;
    GumboNode* svg = svgKids[0]->parent;
    EXPECT_EQ(svg->v.element.tag_namespace, GUMBO_NAMESPACE_SVG);
    // Accepts the attribute name in either spelling, so the result does not depend on how the
    // parser treats its letter case.
    EXPECT_EQ(HTMLDoc::Attr(svg, "viewBox").value_or(HTMLDoc::Attr(svg, "viewbox").value_or("")), "0 0 60 60");
    std::string tag = HTMLDoc::TagName(svgKids[0]);
    std::string shape;
    if (tag == "circle") shape = "circle";
    if (tag == "rect") shape = "square";
    if (tag == "polygon") {
      auto points = HTMLDoc::Attr(svgKids[0], "points").value_or("");
      // Points are separated by spaces, so three points contain two of them: 10,50 30,10 50,50 is
      // a triangle. Any other number is taken as a star.
      shape = std::count(points.begin(), points.end(), ' ') == 2 ? "triangle" : "star";
    }
    std::string color;
    // Translates the fill value back into the name used in the label. A colour that is not in the
    // table leaves the name empty, which the check below reports together with the tag.
    for (const auto& c : engine::puzzleColors) {
      if (HTMLDoc::Attr(svgKids[0], "fill") == std::string(c.css)) color = c.name;
    }
    EXPECT_FALSE(shape.empty() || color.empty()) << tag;
    if (color + " " + std::string(engine::puzzleShapePlural(shape)) == label) {
      // A cell without data-idx yields -1, which is not the index of a cell, so the answer built
      // from it does not describe a real selection.
      targets.push_back(std::stoi(HTMLDoc::Attr(cell, "data-idx").value_or("-1")));
    }
    // The check mark must be a direct child of its cell, one for each, whether or not the cell is
    // a target.
    auto ck = doc.All([&](GumboNode* n) { return n->parent == cell && HTMLDoc::HasClass(n, "ck"); });
    EXPECT_EQ(ck.size(), 1u);
    if (!ck.empty()) {
      EXPECT_EQ(HTMLDoc::Text(ck[0]), "\xE2\x9C\x93");
    }
  }
  return targets;
}

// Writes the answer in the form the clicked field carries: 0, 4 and 7 become 0,4,7. The comma is
// added only when something precedes it, so an empty list gives an empty string.
std::string joinInts(const std::vector<int>& v) {
  std::string s;
  for (int i : v) s += (s.empty() ? "" : ",") + std::to_string(i);
  return s;
}

// Solves the puzzle from its pictures and checks that the signer accepts exactly that selection.
// One cell too many and one too few are then tried with the same token and signature, so a
// validator that accepted supersets or partial answers would fail.
void expectSolvable(const Fixture& f, const HTMLDoc& doc) {
  GumboNode* form = verifyForm(doc);
  ASSERT_NE(form, nullptr);
  std::string token = HTMLDoc::Attr(doc.Input(form, "token"), "value").value_or("");
  std::string sig = HTMLDoc::Attr(doc.Input(form, "sig"), "value").value_or("");
  GumboNode* cl = doc.Input(form, "clicked");
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(HTMLDoc::Attr(cl, "id"), "cl");
  EXPECT_EQ(HTMLDoc::Attr(cl, "value"), "");
  GumboNode* sb = doc.ByID("sb");
  ASSERT_NE(sb, nullptr);
  EXPECT_TRUE(HTMLDoc::HasClass(sb, "btn"));
  EXPECT_EQ(HTMLDoc::Text(sb), "Verify \xE2\x86\x92");

  std::vector<int> targets = targetsFromSVG(doc);
  ASSERT_GE(targets.size(), 1u);
  // With at most three of nine cells as targets, the loop below is certain to find a cell that is
  // not one.
  ASSERT_LE(targets.size(), 3u);
  EXPECT_TRUE(f.signer.ValidateClickPuzzleToken(f.cfg.SecretKey, token, sig, joinInts(targets)));
  // Takes the lowest index that is not a target and tries just that one. Targets 0 and 1 give
  // 0,1,2, while targets 3 and 5 give 3,5,0, with the extra index at the end.
  for (int extra = 0; extra < 9; ++extra) {
    if (std::find(targets.begin(), targets.end(), extra) != targets.end()) continue;
    auto more = targets;
    more.push_back(extra);
    EXPECT_FALSE(f.signer.ValidateClickPuzzleToken(f.cfg.SecretKey, token, sig, joinInts(more)));
    break;
  }
  auto fewer = targets;
  // There is an element to remove because at least one target was asserted above. With a single
  // target the answer becomes empty, and that must be refused too.
  fewer.pop_back();
  EXPECT_FALSE(f.signer.ValidateClickPuzzleToken(f.cfg.SecretKey, token, sig, joinInts(fewer)));
}

TEST(ChallengePages, ClickPuzzleStandAloneAndCustom) {
  Fixture f;
  // Every call creates a new puzzle, so repeating the test covers many combinations of shape,
  // colour and position instead of one.
  for (int round = 0; round < 20; ++round) {
    f.cfg.CustomClickPuzzleHTML.clear();
    BufferedResponse w;
    ASSERT_TRUE(serveClickPuzzleChallenge(w, f.signer, f.cfg, "/p?x=1&y=2").ok());
    expectChallengeHeaders(w);
    HTMLDoc doc(w.body());
    expectCommonPage(doc, "Security Check \xE2\x80\x94 Quarn");
    EXPECT_EQ(HTMLDoc::Attr(doc.Input(verifyForm(doc), "redirect"), "value"), "/p?x=1&y=2");
    EXPECT_EQ(doc.Input(verifyForm(doc), "ct"), nullptr);
    // A first showing passes no error text, and then the page must not contain an empty error
    // element either.
    EXPECT_TRUE(doc.ByClass("err").empty());
    std::string text = HTMLDoc::Text(doc.root());
    EXPECT_NE(text.find("Select the images matching the description below to continue."), std::string::npos);
    expectSolvable(f, doc);

    f.cfg.CustomClickPuzzleHTML = engine::DefaultClickPuzzleHTML();
    BufferedResponse c;
    ASSERT_TRUE(serveClickPuzzleChallenge(c, f.signer, f.cfg, "/p").ok());
    expectChallengeHeaders(c);
    HTMLDoc cdoc(c.body());
    expectCommonPage(cdoc, "Security Check | Quarn");
    // The widget fills the lower panel.
    auto panels = cdoc.ByClass("panel");
    ASSERT_EQ(panels.size(), 2u);
    auto widgets = cdoc.ByClass("quarn-puzzle");
    ASSERT_EQ(widgets.size(), 1u);
    // The placeholder of the default template is in the second of its two panels; the parent check
    // shows that the widget landed directly inside that panel.
    EXPECT_EQ(widgets[0]->parent, panels[1]);
    expectSolvable(f, cdoc);
  }
}

// Calls the puzzle builders directly, because the serve functions pass neither an error text nor
// extra fields. The style must be confined to the widget, as it is placed in custom pages whose
// own elements it must not restyle.
TEST(ChallengePages, WidgetStyleScopeAndExtraFields) {
  Fixture f;
  auto widget = BuildClickPuzzleWidget(f.signer, "k", "/r", "Incorrect selection \xE2\x80\x94 please try again.",
                                       "<input type=\"hidden\" name=\"extra\" value=\"1\">\n");
  ASSERT_TRUE(widget.ok());
  HTMLDoc doc(*widget);
  auto styles = doc.ByTag("style");
  ASSERT_EQ(styles.size(), 1u);
  std::string css = HTMLDoc::Text(styles[0]);
  // Every rule's selector starts with .quarn-puzzle.
  size_t rules = 0;
  // Walks the style text rule by rule: what lies before an opening brace is the selector, and the
  // next rule starts right after the closing brace. This relies on rules that are neither nested
  // nor separated by white space, so an at-rule or a line break between rules would be reported as
  // a wrong selector.
  for (size_t pos = 0; pos < css.size();) {
    size_t open = css.find('{', pos);
    if (open == std::string::npos) break;
    std::string selector = css.substr(pos, open - pos);
    EXPECT_TRUE(selector.starts_with(".quarn-puzzle")) << selector;
    ++rules;
    pos = css.find('}', open) + 1;
  }
  // Guards against a loop that saw little or nothing: at least nine rules must have been checked.
  EXPECT_GT(rules, 8u);
  EXPECT_NE(css.find("repeat(3,82px)"), std::string::npos);
  auto errs = doc.ByClass("err");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(HTMLDoc::Text(errs[0]), "Incorrect selection \xE2\x80\x94 please try again.");
  GumboNode* form = verifyForm(doc);
  ASSERT_NE(form, nullptr);
  // Field order: token, sig, clicked, redirect, extra fields, then the button.
  std::vector<std::string> names;
  for (GumboNode* in : doc.ByTag("input")) names.push_back(HTMLDoc::Attr(in, "name").value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"token", "sig", "clicked", "redirect", "extra"}));
  auto cells = doc.ByClass("cell");
  ASSERT_EQ(cells.size(), 9u);
  // Cells must be numbered from 0 to 8 in document order.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(HTMLDoc::Attr(cells[static_cast<size_t>(i)], "data-idx"), std::to_string(i));

  // The second adaptive stage is a complete page and not a widget. Its form carries both ct and
  // stage, and its grid uses 86px columns where the widget has 82px.
  auto adaptive = BuildAdaptiveClickChallengePage(f.signer, "k", "/r", "");
  ASSERT_TRUE(adaptive.ok());
  HTMLDoc ad(*adaptive);
  GumboNode* af = verifyForm(ad);
  EXPECT_EQ(HTMLDoc::Attr(ad.Input(af, "ct"), "value"), "adaptive");
  EXPECT_EQ(HTMLDoc::Attr(ad.Input(af, "stage"), "value"), "2");
  EXPECT_NE(adaptive->find("repeat(3,86px)"), std::string::npos);
}

// Both services share one page builder, so they run through the same checks and differ only in
// script address and container class.
TEST(ChallengePages, CaptchaPages) {
  struct Kind {
    // A plain function pointer suffices because the serve functions have the same signature.
    base::Error (*serve)(ResponseWriter&, const Signer&, const engine::ChallengeConfig&, std::string_view);
    std::string_view script, container;
  } kinds[] = {
      {serveTurnstileChallenge, kTurnstileScriptURL, "cf-turnstile"},
      {serveHCaptchaChallenge, kHCaptchaScriptURL, "h-captcha"},
  };
  for (const auto& k : kinds) {
    Fixture f;
    // Contains a quote and angle brackets, so the page is correct only if the key is escaped.
    // Parsing must give back the same text.
    f.cfg.SiteKey = "site\"key<1>";
    f.cfg.CustomJSChallengeHTML = "{{QUARN_INJECT}}";  // does not apply
    BufferedResponse w;
    ASSERT_TRUE(k.serve(w, f.signer, f.cfg, "/shop?q=a&b=c").ok());
    expectChallengeHeaders(w);
    HTMLDoc doc(w.body());
    expectCommonPage(doc, "Security Check \xE2\x80\x94 Quarn");
    auto scripts = doc.ByTag("script");
    // The first script is the service's and sits in the head; the second defines the callback
    // after the footer.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(HTMLDoc::Attr(scripts[0], "src"), std::string(k.script));
    // These attributes have no value, so only their presence is tested.
    EXPECT_TRUE(HTMLDoc::Attr(scripts[0], "async"));
    EXPECT_TRUE(HTMLDoc::Attr(scripts[0], "defer"));
    EXPECT_NE(HTMLDoc::Text(scripts[1]).find("function onVerify("), std::string::npos);
    auto boxes = doc.ByClass(k.container);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(HTMLDoc::TagName(boxes[0]), "div");
    EXPECT_EQ(HTMLDoc::Attr(boxes[0], "data-sitekey"), "site\"key<1>");
    EXPECT_EQ(HTMLDoc::Attr(boxes[0], "data-callback"), "onVerify");
    EXPECT_EQ(HTMLDoc::Attr(boxes[0], "data-theme"), "dark");
    GumboNode* form = verifyForm(doc);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(HTMLDoc::Attr(doc.Input(form, "token"), "id"), "tk");
    EXPECT_EQ(HTMLDoc::Attr(doc.Input(form, "redirect"), "value"), "/shop?q=a&b=c");
    // Here the nonce is read from its own form field, not from a script as in the JavaScript
    // check.
    auto nonce = HTMLDoc::Attr(doc.Input(form, "nonce"), "value");
    ASSERT_TRUE(nonce);
    EXPECT_TRUE(f.signer.ValidateChallengeNonce("page-secret", *nonce));
    std::string text = HTMLDoc::Text(doc.root());
    EXPECT_NE(text.find("Please complete the CAPTCHA below to verify you're a human and continue to this resource."),
              std::string::npos);
  }
}

TEST(ChallengePages, SimulationPage) {
  // The empty target covers the fallback to the site root.
  for (std::string_view target : {"/done?a=1&b=2", ""}) {
    BufferedResponse w;
    serveSimulationSuccess(w, target);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(*w.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(*w.Header("Cache-Control"), "no-store, no-cache, must-revalidate");
    // The missing header is intended for this page, in contrast to the challenge pages.
    EXPECT_EQ(w.Header("X-Content-Type-Options"), nullptr);
    HTMLDoc doc(w.body());
    expectCommonPage(doc, "Simulation \xE2\x80\x94 Quarn");
    std::string text = HTMLDoc::Text(doc.root());
    for (std::string_view t :
         {"Challenge Passed", "Simulation Mode", "The visitor successfully completed the security challenge.",
          "What happens in production?", "Why am I seeing this page?"}) {
      EXPECT_NE(text.find(t), std::string::npos) << t;
    }
    // Compares the complete text of an element, so enclosing elements, which contain more text, do
    // not match and just the link remains.
    auto links = doc.All([](GumboNode* n) { return HTMLDoc::Text(n) == "Try Again \xE2\x86\x92"; });
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(HTMLDoc::Attr(links[0], "href"), target.empty() ? "/" : std::string(target));
  }
}

// Each case sets the configured format and names the content type it must lead to. The name JSON
// in capitals and the empty name both lead to HTML, as formats are matched exactly.
TEST(IPRepBlock, Formats) {
  engine::ChallengeConfig cfg;
  engine::applyChallengeDefaults(cfg);  // as the rule-map reader leaves it
  const auto peer = geo::ParseIP("203.0.113.9");
  struct Case {
    std::string format;
    std::string contentType;
  } cases[] = {
      {"xml", "application/xml; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"JSON", "text/html; charset=utf-8"},
      {"", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    cfg.IPRepBlockFormat = c.format;
    BufferedResponse w;
    serveIPRepBlockPage(w, &cfg, peer);
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(*w.Header("Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(*w.Header("Content-Type"), c.contentType) << c.format;
    EXPECT_EQ(w.Header("X-Content-Type-Options"), nullptr);
    // Together with the next check this shows that the placeholder was replaced by the address and
    // not merely removed, in the default template of each format.
    EXPECT_EQ(w.body().find("{{QUARN_IP}}"), std::string::npos);
    EXPECT_NE(w.body().find("203.0.113.9"), std::string::npos) << c.format;
  }

  cfg.IPRepBlockFormat = "xml";
  BufferedResponse x;
  serveIPRepBlockPage(x, &cfg, peer);
  // The whole default XML document is compared, so any change to that template has to be made here
  // as well.
  EXPECT_EQ(x.body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<block>\n  <status>403</status>\n  <blocked>true</blocked>\n"
            "  <ip>203.0.113.9</ip>\n  <message>Access denied: your IP address has been flagged by the Quarn threat "
            "intelligence system.</message>\n</block>");

  // An empty JSON template falls back to the default; an IPv6 peer; a peer that is not TCP.
  cfg.IPRepBlockFormat = "json";
  cfg.CustomIPRepBlockJSON.clear();
  for (const auto& [addr, shown] : std::vector<std::pair<std::optional<geo::IP>, std::string>>{
           {geo::ParseIP("2001:db8::7"), "2001:db8::7"}, {std::nullopt, "0.0.0.0"}}) {
    BufferedResponse j;
    serveIPRepBlockPage(j, &cfg, addr);
    auto doc = base::ParseJSON(j.body());
    ASSERT_TRUE(doc.ok()) << j.body();
    EXPECT_EQ((*doc)["blocked"], true);
    EXPECT_EQ((*doc)["status"], 403);
    EXPECT_EQ((*doc)["ip"], shown);
    // Parsing ignores layout and field order, so the beginning of the text is compared separately
    // to fix both.
    EXPECT_TRUE(j.body().starts_with("{\n  \"blocked\": true,\n  \"status\": 403,\n  \"ip\": \""));
  }

  // Custom HTML: the address unescaped at every placeholder; without one, unchanged.
  cfg.IPRepBlockFormat = "html";
  cfg.CustomIPRepBlockHTML = "<p>{{QUARN_IP}} / {{QUARN_IP}}</p>";
  BufferedResponse h;
  serveIPRepBlockPage(h, &cfg, peer);
  // The placeholder occurs twice in the template to show that replacement does not stop at the
  // first.
  EXPECT_EQ(h.body(), "<p>203.0.113.9 / 203.0.113.9</p>");
  cfg.CustomIPRepBlockHTML = "<p>blocked</p>";
  BufferedResponse u;
  serveIPRepBlockPage(u, &cfg, peer);
  EXPECT_EQ(u.body(), "<p>blocked</p>");
}

TEST(IPRepBlock, BuiltinPage) {
  // A null configuration and one with empty templates must give the same built-in page. The first
  // run also covers the path on which no field of the configuration may be read.
  for (bool withConfig : {false, true}) {
    engine::ChallengeConfig cfg;  // empty templates: the built-in page
    cfg.IPRepBlockFormat = "html";
    BufferedResponse w;
    serveIPRepBlockPage(w, withConfig ? &cfg : nullptr, geo::ParseIP("203.0.113.9"));
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(*w.Header("Content-Type"), "text/html; charset=utf-8");
    HTMLDoc doc(w.body());
    expectCommonPage(doc, "Access Denied \xE2\x80\x94 Quarn");
    std::string text = HTMLDoc::Text(doc.root());
    EXPECT_EQ(text.find("203.0.113.9"), std::string::npos);  // no placeholder in the built-in page
    for (std::string_view t :
         {"\xE2\x9B\x94 Access Denied", "Your Access Has Been Blocked",
          "Your IP address has been identified in threat intelligence databases as a source of malicious activity.",
          "Reason", "What can you do?"}) {
      EXPECT_NE(text.find(t), std::string::npos) << t;
    }
  }
}

TEST(IPRepBlock, DefaultCustomPage) {
  engine::ChallengeConfig cfg;
  // Fills in the default templates, which makes the HTML answer come from a template with a
  // placeholder and not from the built-in page.
  engine::applyChallengeDefaults(cfg);
  BufferedResponse w;
  serveIPRepBlockPage(w, &cfg, geo::ParseIP("198.51.100.4"));
  HTMLDoc doc(w.body());
  expectCommonPage(doc, "Access Blocked | Quarn");
  auto boxes = doc.ByClass("box");
  ASSERT_EQ(boxes.size(), 2u);
  // The text of nested elements is joined without a separator, so the label and the address run
  // together here.
  EXPECT_EQ(HTMLDoc::Text(boxes[0]), "Your IP Address198.51.100.4");
  EXPECT_EQ(HTMLDoc::Text(boxes[1]),
            "If you believe this is an error, contact the site administrator and provide this page as reference.");
  EXPECT_EQ(doc.ByTag("br").size(), 2u);  // the three lines of text
  // The footer is inside the card.
  auto cards = doc.ByClass("card");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_NE(HTMLDoc::Text(cards[0]).find("Protected by Quarn \xE2\x80\x94 Web Application Firewall"),
            std::string::npos);
}

// Runs the five challenge functions with a signer that cannot generate anything, each with and
// without custom pages. They must return the error before their first write to the response.
TEST(ChallengePages, FailingRandomWritesNothing) {
  Fixture f;
  // Shares the fixture's clock and differs from its signer only in the random source.
  Signer broken(f.clock, std::make_shared<FailingRandom>());
  using Serve = base::Error (*)(ResponseWriter&, const Signer&, const engine::ChallengeConfig&, std::string_view);
  for (Serve serve : {serveJSChallenge, serveAdaptiveChallenge, serveClickPuzzleChallenge, serveTurnstileChallenge,
                      serveHCaptchaChallenge}) {
    for (bool custom : {false, true}) {
      // Both templates are set on every pass although each function reads at most one; the CAPTCHA
      // functions read neither, so their two passes take the same path.
      f.cfg.CustomJSChallengeHTML = custom ? engine::DefaultJSChallengeHTML() : "";
      f.cfg.CustomClickPuzzleHTML = custom ? engine::DefaultClickPuzzleHTML() : "";
      BufferedResponse w;
      EXPECT_FALSE(serve(w, broken, f.cfg, "/").ok());
      // Stricter than checking the status: the response must not have been written to at all, so
      // that the caller can still answer in its own way.
      EXPECT_FALSE(w.touched());
    }
  }
}

}  // namespace
}  // namespace quarn::agent::gate::challenge
