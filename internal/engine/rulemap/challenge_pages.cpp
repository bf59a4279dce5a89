// Built-in block pages and answer templates of the request gate. The gate
// fills the {{QUARN_...}} placeholders; the pages carry no script. The default
// custom challenge pages are in challenge_custom_pages.cpp.
#include <string>
#include <string_view>

#include "internal/engine/rulemap/policy_sections.h"

namespace quarn::engine {
namespace {

constexpr std::string_view kLogoURL = kProductLogoURL;
constexpr std::string_view kSiteURL = kProductSiteURL;

// The three block pages share a frame of their own: a dark page lit from the
// top by a faint glow of the page's accent colour, one card with the logo, an
// upper-case badge, the heading, a sub text and a box of label/value rows.
struct BlockAccent {
  std::string_view glow;   // rgba() components of the glow, without alpha
  std::string_view value;  // row values
  std::string_view badge;  // badge text
};

// A template for the style, not finished CSS: blockPage replaces GLOW, VALUE and BADGE before use.
// GLOW stands inside rgba() beside different alpha values, which is why an accent gives bare
// components such as 239,68,68 and not a hex colour.
constexpr std::string_view kBlockStyle = R"(
*{box-sizing:border-box;margin:0;padding:0}
body{min-height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;background:#0b0b17;background-image:radial-gradient(ellipse 80% 50% at 50% 0%,rgba({{GLOW}},.18),transparent 70%);color:#e5e7eb;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;padding:24px}
.card{width:100%;max-width:560px;background:rgba(17,17,34,.92);border:1px solid rgba({{GLOW}},.25);border-radius:16px;padding:40px 36px;text-align:center;box-shadow:0 0 60px rgba({{GLOW}},.08),0 20px 50px rgba(0,0,0,.5)}
.logo{width:160px;margin-bottom:24px}
.globe{font-size:56px;line-height:1;margin-bottom:14px}
.badge{display:inline-block;font-size:12px;font-weight:700;letter-spacing:.08em;text-transform:uppercase;padding:6px 14px;border-radius:999px;margin-bottom:18px;color:{{BADGE}};background:rgba({{GLOW}},.12);border:1px solid rgba({{GLOW}},.35)}
h1{font-size:24px;font-weight:700;margin-bottom:12px;color:#f9fafb}
.sub{font-size:15px;line-height:1.6;color:#9ca3af;margin-bottom:24px}
.details{text-align:left;background:rgba(0,0,0,.25);border:1px solid rgba(255,255,255,.06);border-radius:12px;padding:6px 18px}
.row{display:flex;justify-content:space-between;gap:16px;padding:11px 0;border-bottom:1px solid rgba(255,255,255,.06);font-size:14px}
.row:last-child{border-bottom:none}
.row .k{flex:0 0 auto;color:#6b7280;font-size:12px;font-weight:600;letter-spacing:.06em;text-transform:uppercase;padding-top:2px}
.row .v{text-align:right;word-break:break-word;color:{{VALUE}};font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
.footer{margin-top:24px;font-size:12px;color:#6b7280}
.footer a{color:{{VALUE}};text-decoration:none;font-weight:600}
)";

// Works on its own copy of s and returns it. The text to find must not be empty, since an empty
// string matches at every position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. Turning a into aa in "aba" gives "aaba", resumes at index 2, and ends
  // with "aabaa".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Fills the accent colours into the style and wraps the card in the common frame. Only the style
// goes through replaceAll; the card is added as it is, so its {{QUARN_...}} placeholders survive
// for the gate. Title and card are not escaped and have to be ready HTML.
std::string blockPage(std::string_view title, const BlockAccent& accent, std::string_view card) {
  std::string style = replaceAll(std::string(kBlockStyle), "{{GLOW}}", accent.glow);
  style = replaceAll(std::move(style), "{{VALUE}}", accent.value);
  style = replaceAll(std::move(style), "{{BADGE}}", accent.badge);
  std::string out;
  // The extra 1024 bytes are an allowance for the fixed markup, the title and the two addresses.
  // It only saves reallocations; a longer page would still be built correctly.
  out.reserve(style.size() + card.size() + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>";
  out += title;
  out += "</title>\n<style>";
  out += style;
  out += "</style>\n</head>\n<body>\n<div class=\"card\">\n<img class=\"logo\" src=\"";
  out += kLogoURL;
  out += "\" alt=\"Quarn\">\n";
  out += card;
  // The first closing tag ends the card, so the footer stands below it and not inside, unlike on
  // the custom challenge pages. The body's column layout stacks the two.
  out += "</div>\n<div class=\"footer\">Protected by <a href=\"";
  out += kSiteURL;
  out += "\" target=\"_blank\" rel=\"noopener noreferrer\">Quarn</a> Web Application Firewall</div>\n";
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace

// The page is built once, on the first call, and the reference stays valid for the life of the
// program. It is the only one of the three block pages that shows the details of a detection; the
// other two have a single reason row.
const std::string& DefaultWAFBlockHTML() {
  // The accent's values are given by position: glow, row value, badge text. The badge line is an
  // ordinary literal because a raw string would not turn the \x escapes into the bytes of the
  // symbol; the compiler joins it with the raw string after it.
  static const std::string html = blockPage("Request Blocked \xE2\x80\x94 Quarn", {"239,68,68", "#f87171", "#fca5a5"},
                                            "<div class=\"badge\">\xF0\x9F\x94\xB4 Request Blocked</div>\n"
                                            R"(<h1>Potential Threat Detected</h1>
<p class="sub">Quarn has detected suspicious patterns in your request and blocked it to protect this resource.</p>
<div class="details">
<div class="row"><div class="k">Threat Score</div><div class="v">{{QUARN_SCORE}}</div></div>
<div class="row"><div class="k">Categories</div><div class="v">{{QUARN_CATEGORIES}}</div></div>
<div class="row"><div class="k">Detection Method</div><div class="v">{{QUARN_METHOD}}</div></div>
<div class="row"><div class="k">Match Detail</div><div class="v">{{QUARN_DETAIL}}</div></div>
<div class="row"><div class="k">CWE</div><div class="v">{{QUARN_CWE}}</div></div>
<div class="row"><div class="k">Message</div><div class="v">{{QUARN_MESSAGE}}</div></div>
</div>
)");
  return html;
}

// Shows the gate's message under the label Reason. The last three escaped bytes of the symbol are
// a variation selector, which asks for the warning sign in its coloured form.
const std::string& DefaultPolicyBlockHTML() {
  static const std::string html =
      blockPage("Access Temporarily Suspended \xE2\x80\x94 Quarn", {"245,158,11", "#fbbf24", "#fcd34d"},
                "<div class=\"badge\">\xE2\x9A\xA0\xEF\xB8\x8F Access Suspended</div>\n"
                R"(<h1>Access Temporarily Suspended</h1>
<p class="sub">Your access to this resource has been temporarily suspended due to a block policy violation. Please wait and try again later.</p>
<div class="details">
<div class="row"><div class="k">Reason</div><div class="v">{{QUARN_MESSAGE}}</div></div>
</div>
)");
  return html;
}

// The globe comes before the badge as a separate block, and this is the only page that uses the
// .globe rule of the shared style.
const std::string& DefaultGeoBlockHTML() {
  static const std::string html =
      blockPage("Region Access Restricted \xE2\x80\x94 Quarn", {"59,130,246", "#60a5fa", "#93c5fd"},
                "<div class=\"globe\">\xF0\x9F\x8C\x8D</div>\n"
                "<div class=\"badge\">\xF0\x9F\x9A\xAB Region Restricted</div>\n"
                R"(<h1>Region Access Restricted</h1>
<p class="sub">Access to this resource is not available in your region. This restriction is enforced by the site's geographic access policy.</p>
<div class="details">
<div class="row"><div class="k">Reason</div><div class="v">{{QUARN_MESSAGE}}</div></div>
</div>
)");
  return html;
}

// The score stands outside quotes, so the text filled in has to be a bare number for the answer to
// parse. The other values stand inside quotes, where a quotation mark, backslash or line break
// must arrive already escaped.
const std::string_view kDefaultWAFBlockJSON = R"({
  "blocked": true,
  "status": 403,
  "threat_score": {{QUARN_SCORE}},
  "categories": "{{QUARN_CATEGORIES}}",
  "method": "{{QUARN_METHOD}}",
  "detail": "{{QUARN_DETAIL}}",
  "cwe": "{{QUARN_CWE}}",
  "message": "{{QUARN_MESSAGE}}"
})";

// The counterpart of the pages that give only a reason: it leaves out the score and categories,
// which have no value there.
const std::string_view kDefaultMessageBlockJSON = R"({
  "blocked": true,
  "status": 403,
  "message": "{{QUARN_MESSAGE}}"
})";

// The message is fixed text, so the address is the only value to fill in.
const std::string_view kDefaultIPRepBlockJSON = R"({
  "blocked": true,
  "status": 403,
  "ip": "{{QUARN_IP}}",
  "message": "Access denied: your IP address has been flagged by the Quarn threat intelligence system."
})";

// The text has to start directly after the opening delimiter, because an XML declaration is
// allowed only at the very beginning of a document. Values become element content, so an ampersand
// or a less-than sign in them must arrive escaped.
const std::string_view kDefaultWAFBlockXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<block>
  <status>403</status>
  <blocked>true</blocked>
  <threat_score>{{QUARN_SCORE}}</threat_score>
  <categories>{{QUARN_CATEGORIES}}</categories>
  <method>{{QUARN_METHOD}}</method>
  <detail>{{QUARN_DETAIL}}</detail>
  <cwe>{{QUARN_CWE}}</cwe>
  <message>{{QUARN_MESSAGE}}</message>
</block>)";

// Carries the same fields as the JSON message answer, so a new field belongs in both.
const std::string_view kDefaultMessageBlockXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<block>
  <status>403</status>
  <blocked>true</blocked>
  <message>{{QUARN_MESSAGE}}</message>
</block>)";

// The wording repeats that of the JSON answer by hand; a change to one has to be made in the other
// to keep them alike.
const std::string_view kDefaultIPRepBlockXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<block>
  <status>403</status>
  <blocked>true</blocked>
  <ip>{{QUARN_IP}}</ip>
  <message>Access denied: your IP address has been flagged by the Quarn threat intelligence system.</message>
</block>)";

}  // namespace quarn::engine
