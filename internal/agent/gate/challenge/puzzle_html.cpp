/*
 * Builds the HTML of a click puzzle, as a fragment with its own style and script or as a whole
 * page, and places generated HTML into a custom page. Each build first asks the signer for a fresh
 * puzzle and returns the signer's error before making markup. The form carries the token and
 * signature in hidden fields, and the script adds the chosen cell indexes on submit, so the post
 * holds what Signer::ValidateClickPuzzleToken takes besides the secret. The helpers append to a
 * string owned by their caller.
 */
#include "internal/agent/gate/challenge/puzzle_html.h"

#include "internal/agent/gate/challenge/page_frame.h"
#include "internal/base/html.h"
#include "internal/base/text.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::gate::challenge {
namespace {

// The puzzle's rules, scoped under .quarn-puzzle; cell and shape sizes in px.
void appendPuzzleStyle(std::string& out, std::string_view cell, std::string_view svg) {
  out +=
      ".quarn-puzzle{text-align:center}"
      ".quarn-puzzle .err{background:rgba(239,68,68,.12);border:1px solid rgba(239,68,68,.4);color:#fca5a5;"
      "border-radius:8px;padding:10px 12px;margin-bottom:14px;font-size:14px}"
      ".quarn-puzzle .inst{font-size:15px;color:#e2e8f0;margin-bottom:14px}"
      ".quarn-puzzle .inst strong{color:#14b8a6;font-weight:700}"
      ".quarn-puzzle .grid{display:inline-grid;grid-template-columns:repeat(3,";
  // Sizes come as bare digits because the literal that follows supplies the unit: "86" gives
  // repeat(3,86px). The same value serves as width and height, which keeps the cells square.
  out += cell;
  out +=
      "px);gap:8px;margin-bottom:16px}"
      ".quarn-puzzle .cell{position:relative;width:";
  out += cell;
  out += "px;height:";
  out += cell;
  out +=
      "px;background:#0f0f1f;border:2px solid rgba(255,255,255,.08);border-radius:10px;cursor:pointer;"
      "display:flex;align-items:center;justify-content:center;transition:border-color .15s,background .15s}"
      ".quarn-puzzle .cell:hover{border-color:#14b8a6}"
      ".quarn-puzzle .cell.sel{border-color:#14b8a6;background:rgba(20,184,166,.15)}"
      ".quarn-puzzle .cell svg{width:";
  out += svg;
  out += "px;height:";
  out += svg;
  out +=
      "px;pointer-events:none}"
      ".quarn-puzzle .ck{display:none;position:absolute;top:4px;right:4px;width:20px;height:20px;"
      "border-radius:50%;background:#14b8a6;color:#fff;font-size:12px;line-height:20px;text-align:center}"
      ".quarn-puzzle .cell.sel .ck{display:block}"
      ".quarn-puzzle .btn{display:block;width:100%;padding:12px;border:0;border-radius:10px;background:#14b8a6;"
      "color:#04201d;font-size:15px;font-weight:700;cursor:pointer}"
      ".quarn-puzzle .btn:hover{background:#0d9488}";
}

// The selected indexes are kept in a set; on submit they go into "clicked"
// in ascending numeric order.
constexpr std::string_view kPuzzleScript =
    "<script>\n(function(){var sel={};var cells=document.querySelectorAll(\".cell\");"
    "for(var i=0;i<cells.length;i++){(function(c){c.addEventListener(\"click\",function(){"
    "var k=c.getAttribute(\"data-idx\");if(sel[k]){delete sel[k];}else{sel[k]=true;}"
    "c.classList.toggle(\"sel\");});})(cells[i]);}"
    "document.getElementById(\"f\").addEventListener(\"submit\",function(){"
    "var a=Object.keys(sel).map(Number).sort(function(x,y){return x-y;});"
    "document.getElementById(\"cl\").value=a.join(\",\");});})();\n</script>\n";

// The div.quarn-puzzle: error box, instruction, grid and form.
void appendPuzzleBody(std::string& out, const ClickPuzzle& p, std::string_view redirect, std::string_view errorMessage,
                      std::string_view extraFields) {
  // The script finds its elements by the class "cell", the attribute data-idx and the ids "f" and
  // "cl", so a change to one of these here needs the same change in kPuzzleScript.
  out += "<div class=\"quarn-puzzle\">\n";
  if (!errorMessage.empty()) {
    out += "<div class=\"err\">";
    out += errorMessage;
    out += "</div>\n";
  }
  out += "<p class=\"inst\">Select all <strong>";
  base::AppendHTMLEscaped(out, p.label);
  out += "</strong></p>\n<div class=\"grid\">\n";
  // The position in p.cells is also the bit number in the signed mask. Numbering or ordering the
  // cells differently here would turn right clicks into wrong answers.
  for (size_t i = 0; i < p.cells.size(); ++i) {
    out += "<div class=\"cell\" data-idx=\"";
    // One character is enough because the signer numbers its cells 0 to 8; an index above 9 would
    // not come out as a digit.
    out.push_back(static_cast<char>('0' + i));
    out += "\">";
    AppendShapeSVG(out, p.cells[i]);
    // The check mark, as UTF-8 bytes, is in each cell from the start; the style hides it until the
    // script sets the class "sel".
    out += "<div class=\"ck\">\xE2\x9C\x93</div></div>\n";
  }
  out += "</div>\n<form id=\"f\" method=\"POST\" action=\"";
  out += kVerifyPath;
  out += "\">\n<input type=\"hidden\" name=\"token\" value=\"";
  base::AppendHTMLEscaped(out, p.token);
  out += "\">\n<input type=\"hidden\" name=\"sig\" value=\"";
  base::AppendHTMLEscaped(out, p.sig);
  // The field starts empty and is filled by the submit handler. Without the script an empty answer
  // is posted, which validation accepts only for a mask of 0, and the generator sets at least one
  // bit.
  out +=
      "\">\n<input type=\"hidden\" name=\"clicked\" id=\"cl\" value=\"\">\n"
      "<input type=\"hidden\" name=\"redirect\" value=\"";
  base::AppendHTMLEscaped(out, redirect);
  out += "\">\n";
  // Must stay inside the form, or the browser would not post these inputs with the answer.
  out += extraFields;
  out += "<button type=\"submit\" class=\"btn\" id=\"sb\">Verify \xE2\x86\x92</button>\n</form>\n</div>\n";
}

base::Result<std::string> buildPage(const Signer& signer, std::string_view secret, std::string_view redirect,
                                    std::string_view errorMessage, std::string_view extraFields) {
  auto p = signer.GenerateClickPuzzleToken(secret);
  if (!p.ok()) return p.error();
  std::string style;
  appendPuzzleStyle(style, "86", "52");
  std::string card =
      "<h1>Security Check</h1>\n<p class=\"sub\">Select the images matching the description below to continue."
      "</p>\n<div class=\"divider\"></div>\n";
  appendPuzzleBody(card, *p, redirect, errorMessage, extraFields);
  std::string out;
  AppendBuiltinPage(out, {.title = "Security Check \xE2\x80\x94 Quarn",
                          .accent = Accent::teal,
                          .style = style,
                          .card = card,
                          .afterCard = kPuzzleScript});
  return out;
}

// ASCII case-insensitive search for the last "</body>".
size_t lastBodyClose(std::string_view page) {
  constexpr std::string_view kTag = "</body>";
  // Keeps the unsigned subtraction below from wrapping on a page shorter than the tag.
  if (page.size() < kTag.size()) return std::string_view::npos;
  // The test runs before the decrement, so i goes from the last possible start down to 0 without
  // wrapping. For "<p></body>", 10 bytes long, the loop starts at 4 and first compares at 3, where
  // the tag is found.
  for (size_t i = page.size() - kTag.size() + 1; i-- > 0;) {
    bool same = true;
    for (size_t j = 0; j < kTag.size() && same; ++j) {
      char c = page[i + j];
      // Only the page's letter is folded, so kTag itself has to stay in lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kTag[j];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

}  // namespace

void AppendShapeSVG(std::string& out, const ClickCell& cell) {
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 60 60\">";
  std::string_view fill = engine::puzzleColorCSS(cell.Color);
  if (cell.Shape == "circle") {
    out += "<circle cx=\"30\" cy=\"30\" r=\"22\"";
  } else if (cell.Shape == "square") {
    out += "<rect x=\"9\" y=\"9\" width=\"42\" height=\"42\" rx=\"5\"";
  } else if (cell.Shape == "triangle") {
    out += "<polygon points=\"30,6 54,54 6,54\"";
  } else {
    // Any shape name other than the three above is drawn as a five-pointed star.
    out += "<polygon points=\"30,5 36,22 54,22 40,33 45,50 30,40 15,50 20,33 6,22 24,22\"";
  }
  // Each branch leaves its element open, so the fill and the closing "/>" are written once for all
  // shapes.
  out += " fill=\"";
  out += fill;
  out += "\"/></svg>";
}

base::Result<std::string> BuildClickPuzzleWidget(const Signer& signer, std::string_view secret,
                                                 std::string_view redirect, std::string_view errorMessage,
                                                 std::string_view extraFields) {
  auto p = signer.GenerateClickPuzzleToken(secret);
  if (!p.ok()) return p.error();
  std::string out;
  // A starting capacity that saves regrowth, not a limit on the size.
  out.reserve(6144);
  out += "<style>";
  appendPuzzleStyle(out, "82", "50");
  out += "</style>\n";
  appendPuzzleBody(out, *p, redirect, errorMessage, extraFields);
  // The script looks up the cells and the form as soon as it runs, so it has to come after the
  // markup.
  out += kPuzzleScript;
  return out;
}

base::Result<std::string> BuildClickChallengePage(const Signer& signer, std::string_view secret,
                                                  std::string_view redirect, std::string_view errorMessage) {
  return buildPage(signer, secret, redirect, errorMessage, {});
}

base::Result<std::string> BuildAdaptiveClickChallengePage(const Signer& signer, std::string_view secret,
                                                          std::string_view redirect, std::string_view errorMessage) {
  return buildPage(signer, secret, redirect, errorMessage, kAdaptiveFields);
}

std::string InjectCustomPage(std::string_view page, std::string_view placeholder, std::string_view generated) {
  // An empty placeholder would be found at position 0 of any page, so it is ruled out first and
  // the page is handled as one without a placeholder.
  if (!placeholder.empty() && page.find(placeholder) != std::string_view::npos) {
    return base::ReplaceAll(page, placeholder, generated);
  }
  std::string out;
  out.reserve(page.size() + generated.size() + 1);
  size_t body = lastBodyClose(page);
  if (body != std::string_view::npos) {
    out.append(page.substr(0, body));
    out.append(generated);
    out.push_back('\n');
    // The tag is copied from the page and keeps its letter case: "a</BODY>" with "G" becomes "aG",
    // a line break and "</BODY>".
    out.append(page.substr(body));
    return out;
  }
  out.append(page);
  out.push_back('\n');
  out.append(generated);
  return out;
}

}  // namespace quarn::agent::gate::challenge
