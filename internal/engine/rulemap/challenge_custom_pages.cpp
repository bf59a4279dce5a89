// The default custom challenge pages: what the rule-map reader fills into a
// challenge section that brings no page of its own. Each is a complete page on
// a dark diagonal gradient; the gate places its generated HTML at
// {{QUARN_INJECT}} and the address at {{QUARN_IP}}. They carry no script and,
// unlike the built-in check page, no "st"/"ok" status lines.
#include <string>
#include <string_view>

#include "internal/engine/rulemap/policy_sections.h"

namespace quarn::engine {
namespace {

// Rules shared by the three pages. Each page's own rules are appended after these, so at equal
// specificity the page wins. The icon's svg has no fill, and its stroke colour comes only from the
// teal, amber or red class, so an icon without one of them would not be visible.
constexpr std::string_view kCustomStyle =
    "*{box-sizing:border-box;margin:0;padding:0}"
    "body{min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;color:#e2e8f0;"
    "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif;"
    "background:linear-gradient(135deg,#0b0b17 0%,#0f1a2b 55%,#0b0b17 100%)}"
    "body.danger{background:linear-gradient(135deg,#1c0a10 0%,#0b0b17 55%,#2a0c12 100%)}"
    ".card{width:100%;max-width:440px;background:rgba(19,19,37,.88);border:1px solid rgba(20,184,166,.22);"
    "border-radius:18px;padding:36px 30px;text-align:center;box-shadow:0 20px 60px rgba(0,0,0,.55)}"
    "body.danger .card{background:#131325;border-color:rgba(239,68,68,.3)}"
    ".logo{width:140px;display:block;margin:0 auto 22px}"
    ".icon{width:64px;height:64px;border-radius:50%;margin:0 auto 18px;display:flex;align-items:center;"
    "justify-content:center}"
    ".icon svg{width:32px;height:32px;fill:none;stroke-width:2;stroke-linecap:round;stroke-linejoin:round}"
    ".icon.teal{background:rgba(20,184,166,.14);border:1px solid rgba(20,184,166,.4)}"
    ".icon.teal svg{stroke:#14b8a6}"
    ".icon.amber{background:rgba(245,158,11,.14);border:1px solid rgba(245,158,11,.4)}"
    ".icon.amber svg{stroke:#f59e0b}"
    ".icon.red{background:rgba(239,68,68,.14);border:1px solid rgba(239,68,68,.4)}"
    ".icon.red svg{stroke:#ef4444}"
    "h1{font-size:22px;font-weight:700;margin-bottom:10px}"
    ".sub{font-size:15px;line-height:1.6;color:#94a3b8;margin-bottom:18px}"
    ".footer{margin-top:22px;font-size:12px;color:#64748b}"
    ".footer a{color:#14b8a6;text-decoration:none;font-weight:600}"
    "body.danger .footer a{color:#f87171}";

// An outline drawn for a 24 by 24 viewBox. It is only the path element, so the caller supplies the
// svg around it and can add further shapes before closing it.
constexpr std::string_view kShield = "<path d=\"M12 2l8 3v6c0 5-3.4 9.4-8 11-4.6-1.6-8-6-8-11V5z\"/>";

// Puts the pieces together as they are, without escaping. The title, style and body therefore have
// to be finished HTML and CSS, and placeholders in the body pass through unchanged for the gate to
// fill later.
std::string customPage(std::string_view title, bool danger, std::string_view style, std::string_view body) {
  std::string out;
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>";
  out += title;
  out += "</title>\n<style>";
  out += kCustomStyle;
  // The page's style follows the shared one so that it can override it, as the puzzle page does to
  // remove the margin under .sub.
  out += style;
  out += "</style>\n</head>\n<body";
  // The class switches the background, card border and footer link to their red variants; the
  // markup is otherwise the same.
  if (danger) out += " class=\"danger\"";
  out += ">\n";
  out += body;
  out += "</body>\n</html>\n";
  return out;
}

std::string logo() {
  std::string out = "<img class=\"logo\" src=\"";
  out += kProductLogoURL;
  out += "\" alt=\"Quarn\">\n";
  return out;
}

// The escaped bytes are a long dash in UTF-8, which displays correctly because customPage declares
// that charset. The block is meant to go inside the page's outer div, so callers add it before
// closing that div.
std::string footer() {
  std::string out = "<div class=\"footer\">Protected by <a href=\"";
  out += kProductSiteURL;
  out += "\">Quarn</a> \xE2\x80\x94 Web Application Firewall</div>\n";
  return out;
}

}  // namespace

// The text is built on the first call and kept until the program ends, so the returned reference
// stays valid and later calls cost nothing. C++ makes the initialisation of a local static
// thread-safe: callers that arrive at the same time wait for the first one.
const std::string& DefaultJSChallengeHTML() {
  static const std::string html = [] {
    std::string body = "<div class=\"card\">\n" + logo();
    body += "<div class=\"icon teal\"><svg viewBox=\"0 0 24 24\">";
    body += kShield;
    body +=
        "</svg></div>\n<h1>Checking Your Browser</h1>\n"
        "<p class=\"sub\">Please wait while we verify your browser is safe.<br>"
        "This usually takes just a moment.</p>\n"
        "<div class=\"checks\"><span class=\"dots\"><i></i><i></i><i></i></span>Running security checks..."
        "</div>\n{{QUARN_INJECT}}\n";
    body += footer();
    body += "</div>\n";
    // The three dots run the same 1.2 second animation, started 0, 0.2 and 0.4 seconds in, which
    // makes the pulse travel from left to right without a script.
    return customPage("Security Check | Quarn", false,
                      ".checks{display:flex;align-items:center;justify-content:center;gap:12px;padding:12px 16px;"
                      "border-radius:10px;background:rgba(20,184,166,.1);border:1px solid rgba(20,184,166,.25);"
                      "color:#5eead4;font-size:14px}"
                      ".dots{display:inline-flex;gap:5px}"
                      ".dots i{width:7px;height:7px;border-radius:50%;background:#14b8a6;"
                      "animation:pulse 1.2s infinite ease-in-out}"
                      ".dots i:nth-child(2){animation-delay:.2s}.dots i:nth-child(3){animation-delay:.4s}"
                      "@keyframes pulse{0%,80%,100%{opacity:.25;transform:scale(.8)}40%{opacity:1;"
                      "transform:scale(1)}}",
                      body);
  }();
  return html;
}

// Uses two stacked panels in a column instead of the shared card. The upper one drops its bottom
// border and lower corners and the lower one its upper corners, so they look like a single box.
// The generated puzzle goes into the lower panel.
const std::string& DefaultClickPuzzleHTML() {
  static const std::string html = [] {
    std::string body = "<div class=\"column\">\n<div class=\"panel top\">\n" + logo();
    body += "<div class=\"icon amber\"><svg viewBox=\"0 0 24 24\">";
    body += kShield;
    // The check mark is drawn into the same svg as the shield, so this literal has to begin with
    // its path before the svg is closed. It also closes the upper panel that was opened together
    // with the logo.
    body +=
        "<path d=\"M8.5 12l2.5 2.5 4.5-5\"/></svg></div>\n<h1>Verification Required</h1>\n"
        "<p class=\"sub\">Complete the puzzle below to confirm you're human.</p>\n</div>\n"
        "<div class=\"panel bottom\">{{QUARN_INJECT}}</div>\n";
    body += footer();
    body += "</div>\n";
    return customPage("Security Check | Quarn", false,
                      ".column{width:100%;max-width:440px}"
                      ".panel{text-align:center;padding:30px 26px}"
                      ".panel.top{background:rgba(19,19,37,.92);border:1px solid rgba(245,158,11,.35);"
                      "border-bottom:0;border-radius:18px 18px 0 0}"
                      ".panel.top .sub{margin-bottom:0}"
                      ".panel.bottom{background:#0f0f1f;border:1px solid rgba(245,158,11,.2);"
                      "border-radius:0 0 18px 18px}",
                      body);
  }();
  return html;
}

// The visitor is refused here and has nothing to solve, so this page has a place for the address
// but none for injected HTML.
const std::string& DefaultIPRepBlockHTML() {
  static const std::string html = [] {
    std::string body = "<div class=\"card\">\n" + logo();
    body +=
        "<div class=\"icon red\"><svg viewBox=\"0 0 24 24\"><circle cx=\"12\" cy=\"12\" r=\"9\"/>"
        "<path d=\"M5.6 5.6l12.8 12.8\"/></svg></div>\n<h1>Access Blocked</h1>\n"
        "<p class=\"sub\">Your IP address has been flagged by our<br>threat intelligence system. Access to this"
        "<br>resource has been denied.</p>\n"
        "<div class=\"box\"><div class=\"k\">Your IP Address</div><div class=\"ip\">{{QUARN_IP}}</div></div>\n"
        "<div class=\"box note\">If you believe this is an error, contact the site administrator and provide "
        "this page as reference.</div>\n";
    body += footer();
    body += "</div>\n";
    // Passing true selects the red frame. The .box rules exist only in this page's style, so
    // moving that markup to another page means taking them along.
    return customPage("Access Blocked | Quarn", true,
                      ".box{margin-top:14px;padding:14px 16px;border-radius:10px;background:rgba(0,0,0,.25);"
                      "border:1px solid rgba(239,68,68,.25);text-align:left}"
                      ".box .k{font-size:11px;font-weight:700;letter-spacing:.06em;text-transform:uppercase;"
                      "color:#94a3b8;margin-bottom:6px}"
                      ".box .ip{font-size:18px;color:#f87171;"
                      "font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}"
                      ".box.note{font-size:13px;line-height:1.55;color:#cbd5e1}",
                      body);
  }();
  return html;
}

}  // namespace quarn::engine
