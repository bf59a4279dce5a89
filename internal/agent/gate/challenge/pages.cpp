/*
 * Builds the gate's HTML, XML and JSON answers and writes them to a ResponseWriter. A challenge
 * first obtains its nonce or puzzle from the signer, then assembles the body in local strings, and
 * calls setPage last, so an early error return leaves the response unset. The check and CAPTCHA
 * pages share one hidden form, which a script fills and submits to kVerifyPath. The simulation
 * page and the block page need no signer and cannot fail. The only state kept between calls is two
 * strings built on first use.
 */
#include "internal/agent/gate/challenge/pages.h"

#include "internal/agent/gate/challenge/page_frame.h"
#include "internal/agent/gate/challenge/puzzle_html.h"
#include "internal/base/escape.h"
#include "internal/base/html.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::agent::gate::challenge {
namespace {

// The texts below write their non-ASCII characters as UTF-8 bytes, so the charset stated here has
// to stay utf-8.
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kNoStore = "no-store, no-cache, must-revalidate";

// Final step for the challenge and simulation pages. Status 200 is fixed here; the block page does
// not come this way because it answers 403. Callers run it after the last step that can fail,
// since it changes the response at once.
void setPage(ResponseWriter& w, std::string body, bool nosniff) {
  w.SetStatus(200);
  w.SetHeader("Content-Type", kHTMLType);
  w.SetHeader("Cache-Control", kNoStore);
  if (nosniff) w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetBody(std::move(body));
}

// The browser check. It signs nothing itself: it gathers signals of
// automation, puts nonce "|" proof into the form (proof = Base64 of the UTF-8
// of nonce ":" ms ":b:" codes) and posts the form after 900 ms. "ce" and "ex"
// report a failing test without marking the browser headless.
constexpr std::string_view kCheckScriptHead = "<script>\n(function(){var n=";
// Begins with a comma because it continues the var statement that kCheckScriptHead opens: with the
// nonce abc the two join as var n="abc",h=false,s=[]. The outer try ends before the proof is
// built, so a test that throws still leads to a submitted form. The elements tk, hl and f are used
// without a null check and must exist, whereas st and ok are looked up with one because a custom
// page may lack them.
constexpr std::string_view kCheckScriptTail =
    ",h=false,s=[];\n"
    "try{var nv=window.navigator||{},ua=nv.userAgent||\"\";\n"
    "if(nv.webdriver){s.push(\"wd\");h=true;}\n"
    "if(ua.indexOf(\"Chrome/\")!==-1&&!window.chrome){s.push(\"nc\");h=true;}\n"
    "if(ua.indexOf(\"Firefox/\")===-1&&nv.plugins&&nv.plugins.length===0){s.push(\"np\");h=true;}\n"
    "if(!nv.languages||nv.languages.length===0){s.push(\"nl\");h=true;}\n"
    "if(screen.width===0||screen.height===0||window.outerWidth===0){s.push(\"sd\");h=true;}\n"
    "var g=[\"__webdriver_evaluate\",\"__selenium_evaluate\",\"__webdriver_script_fn\",\"__driver_evaluate\","
    "\"_selenium\",\"callSelenium\",\"__nightmareClass\",\"callPhantom\",\"_phantom\",\"__phantomas\"];\n"
    "for(var i=0;i<g.length;i++){if(typeof window[g[i]]!==\"undefined\"){s.push(\"au\");h=true;break;}}\n"
    "try{var c=document.createElement(\"canvas\");c.width=100;c.height=28;var x=c.getContext(\"2d\");"
    "x.fillStyle=\"#f00\";x.fillRect(0,0,100,28);x.fillStyle=\"#069\";x.font=\"12px sans-serif\";"
    "x.fillText(\"Quarn\",4,18);var d=c.toDataURL();"
    "if(!d||d===\"data:,\"||d.length<100){s.push(\"cf\");h=true;}}catch(e){s.push(\"ce\");}\n"
    "try{var gc=document.createElement(\"canvas\");"
    "var gl=gc.getContext(\"webgl\")||gc.getContext(\"experimental-webgl\");"
    "if(gl){var di=gl.getExtension(\"WEBGL_debug_renderer_info\");"
    "if(di){var v=String(gl.getParameter(di.UNMASKED_VENDOR_WEBGL));"
    "if(/swiftshader|llvmpipe|softpipe/i.test(v)){s.push(\"sw\");h=true;}}}}catch(e){}\n"
    "}catch(e){s.push(\"ex\");}\n"
    "var p=btoa(unescape(encodeURIComponent(n+\":\"+Date.now()+\":b:\"+s.join(\",\"))));\n"
    "document.getElementById(\"tk\").value=n+\"|\"+p;\n"
    "document.getElementById(\"hl\").value=h?\"1\":\"0\";\n"
    "setTimeout(function(){var st=document.getElementById(\"st\");if(st){st.style.display=\"none\";}"
    "var ok=document.getElementById(\"ok\");if(ok){ok.style.display=\"block\";}"
    "document.getElementById(\"f\").submit();},900);\n"
    "})();\n</script>\n";

// Leaves the form element open: the caller adds its fields and the closing tag. The id f is what
// both the check script and onVerify submit.
void appendFormStart(std::string& out) {
  out += "<form id=\"f\" method=\"POST\" action=\"";
  out += kVerifyPath;
  out += "\" style=\"display:none\">\n";
}

// The target comes from the request, so it is escaped to stay inside the quoted value. For
// /shop?q=a&b=c the ampersand is written as an entity, and the browser posts the original text
// back.
void appendRedirectField(std::string& out, std::string_view redirect) {
  out += "<input type=\"hidden\" name=\"redirect\" value=\"";
  base::AppendHTMLEscaped(out, redirect);
  out += "\">\n";
}

// The hidden form and the check script; adaptive adds ct=adaptive.
void appendJSFragment(std::string& out, std::string_view nonce, std::string_view redirect, bool adaptive) {
  // The form has to come before the script, because the script fills tk and hl while the page is
  // still being parsed and would find neither if it ran first.
  appendFormStart(out);
  out += "<input type=\"hidden\" name=\"token\" id=\"tk\" value=\"\">\n";
  appendRedirectField(out, redirect);
  // Starts as 0 and is overwritten by the script with 1 when a test marked the browser headless.
  out += "<input type=\"hidden\" name=\"hless\" id=\"hl\" value=\"0\">\n";
  if (adaptive) out += "<input type=\"hidden\" name=\"ct\" value=\"adaptive\">\n";
  out += "</form>\n";
  out += kCheckScriptHead;
  // Written as a JSON string, which supplies the quotes and escapes that make the nonce a valid
  // script literal.
  base::AppendJSONString(out, nonce);
  out += kCheckScriptTail;
}

// The fill animation lasts .9s to match the 900 ms the check script waits before it submits;
// change both together. The ok line stays hidden until the script swaps it with the st line.
constexpr std::string_view kCheckStyle =
    ".badge{display:inline-flex;align-items:center;gap:8px;font-size:12px;font-weight:700;letter-spacing:.06em;"
    "text-transform:uppercase;padding:6px 14px;border-radius:999px;margin-bottom:18px;color:#5eead4;"
    "background:rgba(20,184,166,.12);border:1px solid rgba(20,184,166,.35)}"
    ".pulse{width:8px;height:8px;border-radius:50%;background:#14b8a6;animation:pulse 1.2s infinite ease-in-out}"
    "@keyframes pulse{0%,100%{opacity:.3;transform:scale(.8)}50%{opacity:1;transform:scale(1.1)}}"
    ".bar{height:4px;border-radius:2px;background:rgba(255,255,255,.08);overflow:hidden;margin:6px 0 16px}"
    ".bar span{display:block;height:100%;width:0;background:#14b8a6;animation:fill .9s linear forwards}"
    "@keyframes fill{to{width:100%}}"
    ".status{font-size:13px;color:#94a3b8}"
    "#ok{display:none;color:#5eead4;font-weight:600}";

// Puts the visible progress text into the card and the form with its script after the footer. The
// adaptive flag changes two things: the success line shown and, through appendJSFragment, the
// extra ct field.
std::string builtinCheckPage(std::string_view nonce, std::string_view redirect, bool adaptive) {
  std::string card =
      "<div class=\"badge\"><span class=\"pulse\"></span>Verifying your browser</div>\n"
      "<h1>Security Check</h1>\n"
      "<p class=\"sub\">Please wait while we verify your browser environment. This process is automatic and "
      "usually takes less than a second.</p>\n"
      "<div class=\"bar\"><span></span></div>\n"
      "<p class=\"status\" id=\"st\">Checking browser environment\xE2\x80\xA6</p>\n"
      "<p class=\"status\" id=\"ok\">";
  // A hex escape takes in every hex digit that follows it, so the space after each character is
  // needed: a letter from a to f placed directly behind the last byte would become part of the
  // escape.
  card += adaptive ? "\xE2\x9C\x93 Verified \xE2\x80\x94 loading challenge\xE2\x80\xA6"
                   : "\xE2\x9C\x93 Verified \xE2\x80\x94 redirecting you now\xE2\x80\xA6";
  card += "</p>\n";
  std::string fragment;
  appendJSFragment(fragment, nonce, redirect, adaptive);
  std::string out;
  // PageSpec holds views only, so card and fragment must stay alive until this call returns. The
  // designated initialisers have to follow the field order of PageSpec, or the code does not
  // compile.
  AppendBuiltinPage(out, {.title = "Security Check \xE2\x80\x94 Quarn",
                          .accent = Accent::teal,
                          .style = kCheckStyle,
                          .card = card,
                          .afterCard = fragment});
  return out;
}

// Common body of the JavaScript check and the first adaptive stage. A non-empty custom page takes
// precedence over the built-in one.
base::Error serveCheck(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                       std::string_view redirect, bool adaptive) {
  // Done before anything is written to the response, so a failure can be returned with the
  // response still unset.
  auto nonce = signer.GenerateChallengeNonce(cfg.SecretKey);
  if (!nonce.ok()) return nonce.error();
  std::string body;
  if (!cfg.CustomJSChallengeHTML.empty()) {
    std::string fragment;
    // Passes false instead of the adaptive flag: with a custom page both challenge kinds send the
    // same form, without ct.
    appendJSFragment(fragment, *nonce, redirect, false);
    body = InjectCustomPage(cfg.CustomJSChallengeHTML, kInjectPlaceholder, fragment);
  } else {
    body = builtinCheckPage(*nonce, redirect, adaptive);
  }
  setPage(w, std::move(body), true);
  return {};
}

// What differs between the two CAPTCHA services. Both texts go into the page unescaped, so they
// must remain fixed strings like those passed at the end of this file and never come from
// configuration.
struct CaptchaKind {
  std::string_view scriptURL;
  std::string_view containerClass;
};

// Builds the page for either CAPTCHA service. The service's script goes in the head, its container
// in the card, and the form with the callback after the footer. The visitor's answer reaches the
// form through onVerify, which also submits it.
base::Error serveCaptcha(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                         std::string_view redirect, const CaptchaKind& kind) {
  auto nonce = signer.GenerateChallengeNonce(cfg.SecretKey);
  if (!nonce.ok()) return nonce.error();
  std::string head = "<script src=\"";
  head += kind.scriptURL;
  head += "\" async defer></script>\n";
  std::string card =
      "<h1>Security Check</h1>\n<p class=\"sub\">Please complete the CAPTCHA below to verify you're a human and "
      "continue to this resource.</p>\n<div class=\"divider\"></div>\n<div class=\"";
  card += kind.containerClass;
  card += "\" data-sitekey=\"";
  // The site key is configured text, so it is escaped; a key with a quote in it would otherwise
  // end the attribute.
  base::AppendHTMLEscaped(card, cfg.SiteKey);
  // The callback is given by name and must match the function defined in the script below.
  card += "\" data-callback=\"onVerify\" data-theme=\"dark\"></div>\n";
  std::string after;
  appendFormStart(after);
  after += "<input type=\"hidden\" name=\"token\" id=\"tk\" value=\"\">\n";
  appendRedirectField(after, redirect);
  // The nonce travels in a field of its own because token is taken by the CAPTCHA's answer. In the
  // JavaScript check the nonce is part of the token value instead.
  after += "<input type=\"hidden\" name=\"nonce\" value=\"";
  base::AppendHTMLEscaped(after, *nonce);
  after +=
      "\">\n</form>\n"
      "<script>\nfunction onVerify(t){document.getElementById(\"tk\").value=t;"
      "document.getElementById(\"f\").submit();}\n</script>\n";
  std::string body;
  // One style rule names both container classes, so it serves either service. The minimum height
  // keeps space for the widget before its script has drawn it.
  AppendBuiltinPage(body, {.title = "Security Check \xE2\x80\x94 Quarn",
                           .accent = Accent::teal,
                           .headExtra = head,
                           .style = ".cf-turnstile,.h-captcha{display:flex;justify-content:center;min-height:70px}",
                           .card = card,
                           .afterCard = after});
  setPage(w, std::move(body), true);
  return {};
}

// The page has no variable part, so it is built once on the first call and then shared.
// Initialisation of a function-local static is thread-safe, and the returned reference stays valid
// for later callers. The visitor's address does not appear in it.
const std::string& builtinIPRepPage() {
  static const std::string page = [] {
    std::string out;
    AppendBuiltinPage(
        out, {.title = "Access Denied \xE2\x80\x94 Quarn",
              .accent = Accent::red,
              .style = ".badge{display:inline-block;font-size:12px;font-weight:700;letter-spacing:.06em;"
                       "text-transform:uppercase;padding:6px 14px;border-radius:999px;margin-bottom:18px;"
                       "color:#fca5a5;background:rgba(239,68,68,.12);border:1px solid rgba(239,68,68,.35)}"
                       ".rows{margin-top:8px;text-align:left;border:1px solid rgba(255,255,255,.07);"
                       "border-radius:10px;background:rgba(0,0,0,.2)}"
                       ".row{padding:12px 14px;border-bottom:1px solid rgba(255,255,255,.07);font-size:14px}"
                       ".row:last-child{border-bottom:0}"
                       ".row .k{font-size:11px;font-weight:700;letter-spacing:.06em;text-transform:uppercase;"
                       "color:#94a3b8;margin-bottom:4px}"
                       ".row .v{color:#f87171;line-height:1.5}",
              .card = "<div class=\"badge\">\xE2\x9B\x94 Access Denied</div>\n"
                      "<h1>Your Access Has Been Blocked</h1>\n"
                      "<p class=\"sub\">Your IP address has been identified in threat intelligence databases as a "
                      "source of malicious activity.</p>\n"
                      "<div class=\"rows\">\n"
                      "<div class=\"row\"><div class=\"k\">Reason</div><div class=\"v\">IP address flagged by "
                      "FireHOL threat intelligence (associated with malware distribution, scanning, or spam "
                      "activity)</div></div>\n"
                      "<div class=\"row\"><div class=\"k\">What can you do?</div><div class=\"v\">If you believe "
                      "this is a mistake, please contact the website administrator and provide your current IP "
                      "address and the time of this request.</div></div>\n"
                      "</div>\n"});
    return out;
  }();
  return page;
}

// Rules for the simulation page only. The string is static, so the view stored in PageSpec cannot
// outlive it. Its .card rule overrides the common one because the page uses the teal accent and
// this text comes later in the style element.
const std::string& simulationCardStyle() {
  static const std::string style =
      ".card{border-color:rgba(20,184,166,.45);background:linear-gradient(180deg,rgba(20,184,166,.07),"
      "transparent 40%),#131325}"
      ".check{width:72px;height:72px;border-radius:50%;margin:0 auto 16px;display:flex;align-items:center;"
      "justify-content:center;font-size:40px;color:#14b8a6;background:rgba(20,184,166,.12);"
      "border:2px solid rgba(20,184,166,.5)}"
      ".badge{display:inline-block;font-size:12px;font-weight:700;letter-spacing:.06em;text-transform:uppercase;"
      "padding:6px 14px;border-radius:999px;margin-bottom:16px;color:#5eead4;background:rgba(20,184,166,.12);"
      "border:1px solid rgba(20,184,166,.35)}"
      ".box{text-align:left;border:1px solid rgba(255,255,255,.07);border-radius:10px;background:rgba(0,0,0,.2);"
      "padding:14px 16px;margin-bottom:20px;font-size:14px;line-height:1.55;color:#cbd5e1}"
      ".box h2{font-size:13px;color:#e2e8f0;margin-bottom:4px}"
      ".box p+h2{margin-top:12px}"
      ".btn{display:inline-block;padding:12px 22px;border-radius:10px;background:#14b8a6;color:#04201d;"
      "font-weight:700;text-decoration:none}";
  return style;
}

}  // namespace

base::Error serveJSChallenge(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                             std::string_view redirect) {
  return serveCheck(w, signer, cfg, redirect, false);
}

base::Error serveAdaptiveChallenge(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                                   std::string_view redirect) {
  return serveCheck(w, signer, cfg, redirect, true);
}

// The nonce's place is taken by a signed puzzle, which the builders create; both can fail, and
// both are called before setPage. The custom page receives the widget alone, while the built-in
// case gets a complete document from its builder.
base::Error serveClickPuzzleChallenge(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                                      std::string_view redirect) {
  std::string body;
  if (!cfg.CustomClickPuzzleHTML.empty()) {
    // The two empty arguments are the error message and the extra form fields: a first showing has
    // no wrong answer to report and no further stage to carry.
    auto widget = BuildClickPuzzleWidget(signer, cfg.SecretKey, redirect, {}, {});
    if (!widget.ok()) return widget.error();
    body = InjectCustomPage(cfg.CustomClickPuzzleHTML, kInjectPlaceholder, *widget);
  } else {
    auto page = BuildClickChallengePage(signer, cfg.SecretKey, redirect, {});
    if (!page.ok()) return page.error();
    body = std::move(*page);
  }
  setPage(w, std::move(body), true);
  return {};
}

base::Error serveTurnstileChallenge(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                                    std::string_view redirect) {
  // The class name has to be one the service's script looks for and one that the style rule in
  // serveCaptcha covers.
  return serveCaptcha(w, signer, cfg, redirect, {kTurnstileScriptURL, "cf-turnstile"});
}

base::Error serveHCaptchaChallenge(ResponseWriter& w, const Signer& signer, const engine::ChallengeConfig& cfg,
                                   std::string_view redirect) {
  return serveCaptcha(w, signer, cfg, redirect, {kHCaptchaScriptURL, "h-captcha"});
}

// Sends the visitor no cookie and no redirect; the only way on is the link, which leads to the
// same target.
void serveSimulationSuccess(ResponseWriter& w, std::string_view redirect) {
  std::string card =
      "<div class=\"check\">\xE2\x9C\x93</div>\n<h1>Challenge Passed</h1>\n"
      "<div class=\"badge\">Simulation Mode</div>\n"
      "<p class=\"sub\">The visitor successfully completed the security challenge.</p>\n"
      "<div class=\"box\">\n<h2>What happens in production?</h2>\n"
      "<p>A signed session cookie is issued and the visitor is transparently redirected to their destination. "
      "They will not see the challenge again until the cookie expires.</p>\n"
      "<h2>Why am I seeing this page?</h2>\n"
      "<p>Simulation mode is enabled: the challenge cookie is ignored so that the challenge flow can be tested "
      "without affecting real traffic. Disable simulation mode in the WAF settings when testing is done.</p>\n"
      "</div>\n<a class=\"btn\" href=\"";
  // An empty target becomes / so that the link goes to the site root. An empty href would point
  // back at the current page.
  base::AppendHTMLEscaped(card, redirect.empty() ? std::string_view("/") : redirect);
  card += "\">Try Again \xE2\x86\x92</a>\n";
  std::string body;
  AppendBuiltinPage(
      body,
      {.title = "Simulation \xE2\x80\x94 Quarn", .accent = Accent::teal, .style = simulationCardStyle(), .card = card});
  // Passes false for nosniff, so this page goes out without the X-Content-Type-Options header that
  // the challenge pages carry.
  setPage(w, std::move(body), false);
}

// Picks the body by the configured format and replaces each address placeholder in the chosen
// template. The format is compared exactly: xml and json have their own branches, and any other
// value, such as JSON in capitals or an empty one, gives HTML.
void serveIPRepBlockPage(ResponseWriter& w, const engine::ChallengeConfig* cfg, const std::optional<geo::IP>& tcpPeer) {
  w.SetStatus(403);
  w.SetHeader("Cache-Control", kNoStore);
  const std::string address = tcpPeer ? tcpPeer->String() : std::string("0.0.0.0");
  // With no configuration the format is empty, so neither branch below is entered. That is why
  // both may use cfg without testing it for null.
  std::string_view format = cfg ? std::string_view(cfg->IPRepBlockFormat) : std::string_view();
  if (format == "xml") {
    // An empty custom template means the default one. The view refers to the configuration's own
    // string, so the configuration must not change during the call.
    std::string_view tpl =
        cfg->CustomIPRepBlockXML.empty() ? engine::kDefaultIPRepBlockXML : std::string_view(cfg->CustomIPRepBlockXML);
    w.SetHeader("Content-Type", "application/xml; charset=utf-8");
    // The address is escaped for the format it is placed in, here XML and in the next branch JSON,
    // so the document stays well formed.
    w.SetBody(base::ReplaceAll(tpl, kIPPlaceholder, base::xmlEscape(address)));
    return;
  }
  if (format == "json") {
    std::string_view tpl = cfg->CustomIPRepBlockJSON.empty() ? engine::kDefaultIPRepBlockJSON
                                                             : std::string_view(cfg->CustomIPRepBlockJSON);
    w.SetHeader("Content-Type", "application/json; charset=utf-8");
    w.SetBody(base::ReplaceAll(tpl, kIPPlaceholder, base::jsonEscape(address)));
    return;
  }
  w.SetHeader("Content-Type", kHTMLType);
  // The null test is needed here because a call without configuration reaches this line.
  if (cfg != nullptr && !cfg->CustomIPRepBlockHTML.empty()) {
    // Unlike in the XML and JSON branches, the address goes in exactly as String() gives it.
    w.SetBody(base::ReplaceAll(cfg->CustomIPRepBlockHTML, kIPPlaceholder, address));
  } else {
    w.SetBody(builtinIPRepPage());
  }
}

}  // namespace quarn::agent::gate::challenge
