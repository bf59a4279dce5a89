/*
 * Assembles a whole HTML document by appending fixed markup and the caller's pieces to one string,
 * in the order a browser reads them. The accent becomes a class on the body, and the common style
 * rules key their colours on that class. Nothing is escaped here and nothing can be refused, so
 * each piece must arrive as finished HTML or CSS.
 */
#include "internal/agent/gate/challenge/page_frame.h"

#include "internal/engine/rulemap/policy_sections.h"

namespace quarn::agent::gate::challenge {
namespace {

// The teal and red looks differ only through the body class. The rules under body.red are more
// specific than a plain .card rule, so a page's own .card border or background takes effect on a
// teal page but loses on a red one.
constexpr std::string_view kCommonStyle =
    "*{box-sizing:border-box;margin:0;padding:0}"
    "body{min-height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;"
    "padding:24px;background:#0b0b17;color:#e2e8f0;"
    "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif}"
    "body.teal{background:radial-gradient(ellipse at top,rgba(20,184,166,.14),transparent 60%),#0b0b17}"
    "body.red{background:radial-gradient(ellipse at top,rgba(239,68,68,.14),transparent 60%),#0b0b17}"
    ".card{width:100%;max-width:480px;background:#131325;border:1px solid rgba(255,255,255,.07);"
    "border-radius:16px;padding:36px 32px;text-align:center;box-shadow:0 18px 50px rgba(0,0,0,.5)}"
    "body.red .card{border-color:rgba(239,68,68,.35);background:linear-gradient(180deg,rgba(239,68,68,.06),"
    "transparent 40%),#131325}"
    ".logo{width:160px;margin:0 auto 24px;display:block}"
    "h1{font-size:22px;font-weight:700;margin-bottom:12px}"
    ".sub{font-size:15px;line-height:1.6;color:#94a3b8;margin-bottom:18px}"
    ".divider{width:48px;height:3px;border-radius:2px;background:#14b8a6;margin:0 auto 20px}"
    ".footer{margin-top:22px;font-size:12px;color:#64748b;text-align:center}"
    ".footer a{color:#14b8a6;text-decoration:none;font-weight:600}"
    "body.red .footer a{color:#f87171}";

}  // namespace

void AppendBuiltinPage(std::string& out, const PageSpec& spec) {
  // The existing length is counted because the page is appended to what the string already holds.
  // The 1024 is room for the fixed markup, title and URLs; it is a hint and not a limit.
  out.reserve(out.size() + kCommonStyle.size() + spec.style.size() + spec.card.size() + spec.afterCard.size() +
              spec.headExtra.size() + 1024);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>";
  out += spec.title;
  out += "</title>\n";
  out += spec.headExtra;
  out += "<style>";
  out += kCommonStyle;
  // Page rules follow the common ones so that, at equal specificity, they win.
  out += spec.style;
  out += "</style>\n</head>\n<body class=\"";
  out += spec.accent == Accent::red ? "red" : "teal";
  out += "\">\n<div class=\"card\">\n<img class=\"logo\" src=\"";
  out += engine::kProductLogoURL;
  out += "\" alt=\"Quarn\">\n";
  out += spec.card;
  // This closes the card, so spec.card must close every element it opens.
  out += "</div>\n<div class=\"footer\">Protected by <a href=\"";
  out += engine::kProductSiteURL;
  out += "\" target=\"_blank\" rel=\"noopener noreferrer\">Quarn</a> Web Application Firewall</div>\n";
  out += spec.afterCard;
  out += "</body>\n</html>\n";
}

}  // namespace quarn::agent::gate::challenge
