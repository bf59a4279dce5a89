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

constexpr std::string_view kStyle = R"(
*{box-sizing:border-box;margin:0;padding:0}
body{min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1117;color:#e6e8ee;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;padding:24px}
.card{width:100%;max-width:520px;background:#181b24;border:1px solid #2a2f3d;border-radius:14px;padding:36px 32px;text-align:center;box-shadow:0 10px 40px rgba(0,0,0,.45)}
.logo{height:44px;margin-bottom:22px}
h1{font-size:22px;font-weight:600;margin-bottom:14px}
p{font-size:15px;line-height:1.55;color:#b4b9c7;margin-bottom:10px}
.badge{display:inline-block;font-size:12px;font-weight:700;letter-spacing:.06em;text-transform:uppercase;padding:5px 12px;border-radius:999px;margin-bottom:16px}
.badge.red{background:#3b1219;color:#ff6b81;border:1px solid #6b1f2c}
.badge.warn{background:#3a2a0c;color:#ffb84d;border:1px solid #6b4a12}
.badge.geo{background:#0d2c3a;color:#5cc8ff;border:1px solid #17506b}
.globe{font-size:40px;margin-bottom:10px}
.rows{margin:18px 0 6px;text-align:left;border-top:1px solid #2a2f3d}
.row{display:flex;gap:12px;padding:9px 0;border-bottom:1px solid #2a2f3d;font-size:14px}
.row .k{flex:0 0 140px;color:#8a90a2}
.row .v{flex:1;word-break:break-word;color:#e6e8ee;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
.ipbox{margin:18px 0;padding:14px;border:1px solid #2a2f3d;border-radius:10px;background:#11141b}
.ipbox .k{font-size:12px;color:#8a90a2;text-transform:uppercase;letter-spacing:.06em;margin-bottom:6px}
.ipbox .v{font-size:18px;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
.dots{display:flex;justify-content:center;gap:8px;margin:22px 0 10px}
.dots span{width:10px;height:10px;border-radius:50%;background:#5c7cfa;animation:pulse 1.2s infinite ease-in-out}
.dots span:nth-child(2){animation-delay:.2s}
.dots span:nth-child(3){animation-delay:.4s}
@keyframes pulse{0%,80%,100%{opacity:.25;transform:scale(.8)}40%{opacity:1;transform:scale(1)}}
.status{font-size:13px;color:#8a90a2;margin-bottom:14px}
.puzzle{margin:20px 0 8px;padding:16px;border:1px dashed #3a4052;border-radius:10px;background:#11141b}
.footer{margin-top:26px;font-size:12px;color:#6f7586}
.footer a{color:#9db2ff;text-decoration:none}
)";

enum class FooterLink { dash, newWindow };

std::string page(std::string_view title, std::string_view body, FooterLink footer) {
  std::string out;
  out.reserve(kStyle.size() + body.size() + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>";
  out += title;
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<div class=\"card\">\n<img class=\"logo\" src=\"";
  out += kLogoURL;
  out += "\" alt=\"Quarn\">\n";
  out += body;
  out += "<div class=\"footer\">Protected by <a href=\"";
  out += kSiteURL;
  if (footer == FooterLink::newWindow) {
    out += "\" target=\"_blank\" rel=\"noopener noreferrer\">Quarn</a> Web Application Firewall</div>\n";
  } else {
    out += "\">Quarn</a> \xE2\x80\x94 Web Application Firewall</div>\n";
  }
  out += "</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace

const std::string& DefaultWAFBlockHTML() {
  static const std::string html = page("Request Blocked \xE2\x80\x94 Quarn", R"(<div class="badge red">Request Blocked</div>
<h1>Potential Threat Detected</h1>
<p>Quarn detected suspicious patterns in your request and blocked it to protect this resource.</p>
<div class="rows">
<div class="row"><div class="k">Threat Score</div><div class="v">{{QUARN_SCORE}}</div></div>
<div class="row"><div class="k">Categories</div><div class="v">{{QUARN_CATEGORIES}}</div></div>
<div class="row"><div class="k">Detection Method</div><div class="v">{{QUARN_METHOD}}</div></div>
<div class="row"><div class="k">Match Detail</div><div class="v">{{QUARN_DETAIL}}</div></div>
<div class="row"><div class="k">CWE</div><div class="v">{{QUARN_CWE}}</div></div>
<div class="row"><div class="k">Message</div><div class="v">{{QUARN_MESSAGE}}</div></div>
</div>
)",
                                       FooterLink::newWindow);
  return html;
}

const std::string& DefaultPolicyBlockHTML() {
  static const std::string html =
      page("Access Temporarily Suspended \xE2\x80\x94 Quarn", R"(<div class="badge warn">Access Suspended</div>
<h1>Access Temporarily Suspended</h1>
<p>Your access to this resource has been temporarily suspended due to a block policy violation. Please wait and try again later.</p>
<div class="rows">
<div class="row"><div class="k">Reason</div><div class="v">{{QUARN_MESSAGE}}</div></div>
</div>
)",
           FooterLink::newWindow);
  return html;
}

const std::string& DefaultGeoBlockHTML() {
  static const std::string html =
      page("Region Access Restricted \xE2\x80\x94 Quarn", R"(<div class="globe">&#127760;</div>
<div class="badge geo">Region Restricted</div>
<h1>Region Access Restricted</h1>
<p>Access to this resource is not available in your region. This restriction is enforced by the site's geographic access policy.</p>
<div class="rows">
<div class="row"><div class="k">Reason</div><div class="v">{{QUARN_MESSAGE}}</div></div>
</div>
)",
           FooterLink::newWindow);
  return html;
}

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

const std::string_view kDefaultMessageBlockJSON = R"({
  "blocked": true,
  "status": 403,
  "message": "{{QUARN_MESSAGE}}"
})";

const std::string_view kDefaultIPRepBlockJSON = R"({
  "blocked": true,
  "status": 403,
  "ip": "{{QUARN_IP}}",
  "message": "Access denied: your IP address has been flagged by the Quarn threat intelligence system."
})";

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

const std::string_view kDefaultMessageBlockXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<block>
  <status>403</status>
  <blocked>true</blocked>
  <message>{{QUARN_MESSAGE}}</message>
</block>)";

const std::string_view kDefaultIPRepBlockXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<block>
  <status>403</status>
  <blocked>true</blocked>
  <ip>{{QUARN_IP}}</ip>
  <message>Access denied: your IP address has been flagged by the Quarn threat intelligence system.</message>
</block>)";

}  // namespace quarn::engine
