/*
 * Decides whether a request is answered with a challenge page, and judges the answers visitors
 * post back. The gate decision runs through the exemptions, then writes the first page of the
 * configured kind into the caller's writer. The verification path parses the posted form, branches
 * on the configured kind, and ends in a clearance redirect, another page or a short plain-text
 * error. Progress between the steps travels in form fields and in signed tokens checked by the
 * signer, so the gate itself holds just its settings and the signer. CAPTCHA answers are judged in
 * a pool job, which responds later on its own.
 */
#include "internal/agent/gate/challengegate/gate.h"

#include <array>

#include "internal/agent/gate/challenge/pages.h"
#include "internal/agent/gate/challenge/puzzle_html.h"
#include "internal/base/cookie.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace quarn::agent::gate::challengegate {
namespace {

using challenge::BufferedResponse;
using challenge::ResponseWriter;
using challenge::Signer;

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kPageNoStore = "no-store, no-cache, must-revalidate";

// Compared with a lower-cased extension that includes its dot, so an entry must be lower-case and
// start with a dot to match.
constexpr std::array<std::string_view, 20> kStaticExtensions = {
    ".css", ".js",  ".mjs", ".png",   ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".ico",
    ".woff", ".woff2", ".ttf", ".eot", ".otf", ".map",  ".mp4", ".mp3",  ".ogg", ".webm"};

// Searched for anywhere in the lower-cased User-Agent, so an entry written with a capital letter
// would never match.
constexpr std::array<std::string_view, 26> kToolMarkers = {
    "curl/",       "wget/",        "python-requests", "python-urllib", "python/",    "go-http-client/",
    "java/",       "apache-httpclient", "okhttp/",    "libwww-perl",   "lwp-",       "scrapy/",
    "httpx/",      "aiohttp/",     "urllib3/",        "http.rb/",      "faraday/",   "axios/",
    "got/",        "node-fetch/",  "superagent/",     "grpc-go/",      "grpc-java/", "postman-runtime",
    "insomnia/",   "pycurl"};

// An absent header and an empty one both read as "", so callers need just one emptiness test.
std::string_view headerOf(const httpserver::Request& req, std::string_view name) {
  auto v = req.header(name);
  return v ? *v : std::string_view();
}

// The request's path, percent-decoded (kept as sent when that fails) and
// cleaned, keeping a trailing slash so "/_quarn/" stays under /_quarn/.
std::string cleanedPath(std::string_view target) {
  // An origin-form target is a path and query (a leading "//" names no
  // host); an absolute-form one gives the path of its URL.
  std::string_view raw = target.substr(0, target.find('?'));
  // Declared outside the block below because raw may point into it until the path has been
  // decoded.
  std::string parsed;
  if (!target.empty() && target.front() != '/') {
    if (auto u = base::ParseURL(target); u.ok()) {
      parsed = std::move(u->path);
      raw = parsed;
    }
  }
  auto decoded = base::PathUnescape(raw);
  // Decoding comes before cleaning, so "/%5Fquarn/x" becomes "/_quarn/x", and dots or slashes that
  // were escaped take part in the cleaning too.
  std::string path = decoded.ok() ? std::move(*decoded) : std::string(raw);
  if (path.empty()) return "/";
  std::string cleaned = base::CleanPath(path);
  // The second test keeps the root path from becoming "//".
  if (path.back() == '/' && cleaned.back() != '/') cleaned.push_back('/');
  return cleaned;
}

bool isStaticAsset(std::string_view path) {
  // The last dot decides: "/app.js.html" gives ".html", and "/a.b/c" gives ".b/c", neither of
  // which is listed.
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::ToLower(path.substr(dot));
  for (std::string_view e : kStaticExtensions) {
    if (ext == e) return true;
  }
  return false;
}

// Where a passed visitor goes: the posted target when it is a path of this
// site. Anything a browser could read as another host's address, or that
// holds a control byte (browsers drop TAB, CR and LF, so "/\t/evil" would
// become "//evil", and CR or LF would split the Location header), is "/".
std::string redirectTarget(std::string_view posted) {
  if (posted.empty() || posted.front() != '/') return "/";
  // Refuses "//x" and "/\x", while a lone "/" passes because there is no second byte to look at.
  if (posted.size() > 1 && (posted[1] == '/' || posted[1] == '\\')) return "/";
  // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative,
  // fall below 0x20 and turn a legal path into "/".
  for (unsigned char c : posted) {
    if (c < 0x20 || c == 0x7f) return "/";
  }
  return std::string(posted);
}

// The first pair with the name wins, even when its value is empty. An absent field also gives "",
// so callers can't tell the two apart.
std::string firstValue(const base::QueryPairs& form, std::string_view name) {
  for (const auto& [k, v] : form.pairs) {
    if (k == name) return v;
  }
  return "";
}

// Answers the exchange directly, without a BufferedResponse, so a caller must return right after
// it.
void plainAnswer(httpserver::Exchange& ex, int status, std::string_view body) {
  httpserver::Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::string(body);
  ex.Respond(std::move(r));
}

// A page that could not be built (the random source failed): 200 and no body.
void emptyPage(ResponseWriter& w) {
  w.SetStatus(200);
  w.SetBody("");
}

void servePage(ResponseWriter& w, const base::Result<std::string>& page) {
  // A failed build ends as the empty page, so callers can hand over a result without checking it.
  if (!page.ok()) return emptyPage(w);
  w.SetStatus(200);
  w.SetHeader("Content-Type", kHTMLType);
  w.SetHeader("Cache-Control", kPageNoStore);
  w.SetBody(*page);
}

// The page a visitor gets first for the configured kind.
base::Error serveFirstPage(ResponseWriter& w, const Signer& s, const engine::ChallengeConfig& cfg,
                           std::string_view target) {
  // The kinds are compared with exact case. An unknown name, such as "JS_Challenge", falls through
  // to the JavaScript check instead of leaving the visitor without a challenge.
  if (cfg.Type == "adaptive") return challenge::serveAdaptiveChallenge(w, s, cfg, target);
  if (cfg.Type == "hcaptcha") return challenge::serveHCaptchaChallenge(w, s, cfg, target);
  if (cfg.Type == "turnstile") return challenge::serveTurnstileChallenge(w, s, cfg, target);
  if (cfg.Type == "click_puzzle") return challenge::serveClickPuzzleChallenge(w, s, cfg, target);
  return challenge::serveJSChallenge(w, s, cfg, target);
}

void serveFreshPage(ResponseWriter& w, const Signer& s, const engine::ChallengeConfig& cfg, std::string_view target) {
  if (!serveFirstPage(w, s, cfg, target).ok()) emptyPage(w);
}

// The click puzzle of the adaptive flow's second stage.
void serveSecondStage(ResponseWriter& w, const Signer& s, const engine::ChallengeConfig& cfg, std::string_view target,
                      std::string_view message) {
  // The message is empty when the puzzle first appears and kIncorrectSelection after a wrong
  // answer. With a custom page the widget is built first, then placed at the placeholder.
  if (!cfg.CustomClickPuzzleHTML.empty()) {
    auto widget = challenge::BuildClickPuzzleWidget(s, cfg.SecretKey, target, message, challenge::kAdaptiveFields);
    if (!widget.ok()) return emptyPage(w);
    return servePage(w, challenge::InjectCustomPage(cfg.CustomClickPuzzleHTML, challenge::kInjectPlaceholder, *widget));
  }
  servePage(w, challenge::BuildAdaptiveClickChallengePage(s, cfg.SecretKey, target, message));
}

// The JavaScript check's answer: nonce "|" proof; only the nonce is checked.
bool jsCheckPasses(const Signer& s, const engine::ChallengeConfig& cfg, std::string_view token) {
  // Splits at the first bar, so "n|p|q" gives the nonce "n". A token without a bar fails before
  // the signer is asked.
  size_t bar = token.find('|');
  if (bar == std::string_view::npos) return false;
  return s.ValidateChallengeNonce(cfg.SecretKey, token.substr(0, bar));
}

base::Error setCookieAndRedirect(const Signer& s, ResponseWriter& w, const engine::ChallengeConfig& cfg,
                                 std::string_view clientIP, std::string_view target, bool secure) {
  // The signed value needs an expiry even when no TTL is configured: a TTL of 120 signs for 120
  // seconds, while 0 or less signs for 3600.
  const int64_t ttl = cfg.CookieTTLSec > 0 ? cfg.CookieTTLSec : 3600;
  auto value = s.GenerateChallengeCookieWithTTL(cfg.SecretKey, clientIP, std::chrono::seconds(ttl));
  // Returns before anything is written to w, which lets the caller still answer with the empty
  // page.
  if (!value.ok()) return value.error();
  std::string cookie = std::string(kCookieName) + "=" + base::SanitizeCookieValue(*value) + "; Path=/";
  // Without a configured TTL the browser gets a session cookie, and the expiry inside the signed
  // value still ends the clearance after an hour.
  if (cfg.CookieTTLSec > 0) cookie += "; Max-Age=" + std::to_string(cfg.CookieTTLSec);
  cookie += "; HttpOnly";
  if (secure) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.SetHeader("Set-Cookie", cookie);
  w.SetHeader("Location", target);
  // Keeps caches from storing a redirect that carries one visitor's cookie.
  w.SetHeader("Cache-Control", "no-store");
  w.SetStatus(302);
  w.SetBody("");
  return {};
}

void pass(const Signer& s, ResponseWriter& w, const engine::ChallengeConfig& cfg, std::string_view clientIP,
          std::string_view target, bool secure) {
  // Simulation ends here without a clearance cookie. The gate decision matches this by ignoring
  // such cookies in simulation.
  if (cfg.Simulation) return challenge::serveSimulationSuccess(w, target);
  if (!setCookieAndRedirect(s, w, cfg, clientIP, target, secure).ok()) emptyPage(w);
}

}  // namespace

bool isChallengeSkippable(const httpserver::Request& req) {
  const std::string path = cleanedPath(req.target);
  // The closing slash belongs to the prefix: "/_quarn/x" is exempt, but "/_quarnx" can still be
  // challenged.
  if (base::HasPrefix(path, "/_quarn/")) return true;
  const std::string_view accept = headerOf(req, "Accept");
  if (!accept.empty() && !base::Contains(accept, "text/html")) return true;
  if (base::EqualFold(headerOf(req, "X-Requested-With"), "XMLHttpRequest")) return true;
  return isStaticAsset(path);
}

bool isBotLike(const httpserver::Request& req) {
  const std::string ua = base::ToLower(headerOf(req, "User-Agent"));
  if (ua.empty()) return true;
  for (std::string_view m : kToolMarkers) {
    if (base::Contains(ua, m)) return true;
  }
  if (headerOf(req, "Accept-Language").empty()) return true;
  // The User-Agent needs "mozilla/" plus at least one browser name, so "MyCrawler/1.0" with a
  // language is not held to the fetch-header rule.
  const bool browser = base::Contains(ua, "mozilla/") && (base::Contains(ua, "chrome/") || base::Contains(ua, "firefox/") ||
                                                          base::Contains(ua, "safari/") || base::Contains(ua, "edg/"));
  // Either Sec-Fetch header is enough to pass as a browser; both must be empty for a bot verdict
  // here.
  return browser && headerOf(req, "Sec-Fetch-Mode").empty() && headerOf(req, "Sec-Fetch-Site").empty();
}

bool cookieSecure(const httpserver::Request& req, bool connectionTLS) {
  // Where a proxy ends TLS, the connection seen here is plain and the header carries the visitor's
  // scheme.
  return connectionTLS || base::EqualFold(headerOf(req, "X-Forwarded-Proto"), "https");
}

httpserver::Response toResponse(const BufferedResponse& w) {
  httpserver::Response r;
  // Status 0 means the writer was never given one.
  r.status = w.status() == 0 ? 200 : w.status();
  r.headers.reserve(w.headers().size());
  for (const auto& [k, v] : w.headers()) r.headers.push_back({k, v});
  r.body = w.body();
  return r;
}

ChallengeGate::ChallengeGate(SiteverifySettings siteverify, std::shared_ptr<const Signer> signer)
    : siteverify_(std::move(siteverify)), signer_(std::move(signer)) {}

bool ChallengeGate::serveChallengeIfNeeded(const httpserver::Request& req, ResponseWriter& w,
                                           const engine::ChallengeConfig* cfg, std::string_view clientIP, bool forced,
                                           const reputation::goodBotIPChecker* goodBots) const {
  // Stands outside the forced test, so forcing can't challenge a site whose challenge is off.
  if (cfg == nullptr || !cfg->Enabled) return false;
  if (isChallengeSkippable(req)) return false;
  if (!forced) {
    // Each exemption is pure and ends in the same answer, so their order
    // is not observable: the good-bot names (a pattern search per name)
    // come last, after the cookie that every returning visitor carries.
    if (goodBots != nullptr && goodBots->IsGoodBotIP(clientIP)) return false;
    if (cfg->Trigger == "on_bot_detect" && !isBotLike(req)) return false;
    // In simulation the cookie is ignored, so even a visitor holding a valid one sees the page.
    if (!cfg->Simulation && hasValidChallengeCookie(req, *cfg, clientIP)) return false;
    if (cfg->IsGoodBot(headerOf(req, "User-Agent"))) return false;
  }
  // The page carries this target in its form and posts it back as "redirect"; an empty one becomes
  // "/" so the visitor has somewhere to return to.
  const std::string_view target = req.target.empty() ? std::string_view("/") : std::string_view(req.target);
  if (!serveFirstPage(w, *signer_, *cfg, target).ok()) emptyPage(w);
  // Set after the page is written, so the empty page carries it as well. Pages written by the
  // verification path don't have it.
  w.SetHeader("X-Quarn-Mitigated", "challenge");
  return true;
}

bool ChallengeGate::hasValidChallengeCookie(const httpserver::Request& req, const engine::ChallengeConfig& cfg,
                                            std::string_view clientIP) const {
  for (const auto& h : req.headers) {
    if (!base::EqualFold(h.name, "Cookie")) continue;
    if (auto v = base::CookieValue(h.value, kCookieName)) {
      // The first cookie with the name decides. If it is invalid the answer is false, even when a
      // valid one follows; Cookie headers without the name are passed over.
      return signer_->ValidateChallengeCookie(cfg.SecretKey, *v, clientIP);
    }
  }
  return false;
}

base::Error ChallengeGate::setChallengeCookieAndRedirect(ResponseWriter& w, const engine::ChallengeConfig& cfg,
                                                         std::string_view clientIP, std::string_view target,
                                                         bool secure) const {
  return setCookieAndRedirect(*signer_, w, cfg, clientIP, target, secure);
}

bool ChallengeGate::verifyTurnstileToken(std::string_view token, std::string_view secret,
                                         std::string_view clientIP) const {
  // Runs on the caller's thread with the whole limit. The verification path calls siteverify from
  // its pool job instead, with the time that is left.
  return siteverify(siteverify_.turnstileURL, token, secret, clientIP, siteverify_.limit, siteverify_.caFile);
}

bool ChallengeGate::verifyHCaptchaToken(std::string_view token, std::string_view secret,
                                        std::string_view clientIP) const {
  return siteverify(siteverify_.hcaptchaURL, token, secret, clientIP, siteverify_.limit, siteverify_.caFile);
}

void ChallengeGate::handleChallengeVerify(std::shared_ptr<httpserver::Exchange> ex,
                                          std::shared_ptr<const engine::ChallengeConfig> cfg, std::string clientIP,
                                          bool connectionTLS) const {
  // A null or disabled configuration is answered before the form is parsed, so even a malformed
  // body gets 404 here.
  if (!cfg || !cfg->Enabled) return plainAnswer(*ex, 404, "not found");
  const httpserver::Request& req = ex->request();
  const base::QueryPairs form = base::ParseQuery(req.body);
  if (!form.error.ok()) return plainAnswer(*ex, 400, "bad request");

  // Every later use of the target, in a page or in the Location header, takes this checked value
  // and not the posted one.
  const std::string target = redirectTarget(firstValue(form, "redirect"));
  const std::string token = firstValue(form, "token");
  const bool secure = cookieSecure(req, connectionTLS);
  const Signer& s = *signer_;
  BufferedResponse w;

  // A CAPTCHA site's answers always go to its service: a posted ct=adaptive
  // must not turn them into the (far weaker) click puzzle.
  const bool captcha = cfg->Type == "turnstile" || cfg->Type == "hcaptcha";
  // The JavaScript kind needs this branch too: the puzzle it serves for hless=1 posts back
  // ct=adaptive and stage=2.
  if (cfg->Type == "adaptive" || (!captcha && firstValue(form, "ct") == "adaptive")) {
    // Any other stage value, or none, is judged as the first stage.
    if (firstValue(form, "stage") == "2") {
      if (s.ValidateClickPuzzleToken(cfg->SecretKey, token, firstValue(form, "sig"), firstValue(form, "clicked"))) {
        pass(s, w, *cfg, clientIP, target, secure);
      } else {
        serveSecondStage(w, s, *cfg, target, kIncorrectSelection);
      }
    } else if (jsCheckPasses(s, *cfg, token)) {
      // Passing the first stage earns the puzzle, not the cookie; clearance in this branch comes
      // from stage 2 alone.
      serveSecondStage(w, s, *cfg, target, {});
    } else if (!challenge::serveAdaptiveChallenge(w, s, *cfg, target).ok()) {
      emptyPage(w);
    }
    return ex->Respond(toResponse(w));
  }

  if (captcha) {
    // Copied out before the captures below move cfg away.
    const std::string url = cfg->Type == "turnstile" ? siteverify_.turnstileURL : siteverify_.hcaptchaURL;
    // The limit counts from here, so time spent waiting in the queue uses it up as well.
    const auto deadline = std::chrono::steady_clock::now() + siteverify_.limit;
    // The job owns what it needs, including shared pointers to the exchange, configuration and
    // signer, because this call returns before the job has to finish and nothing may refer to its
    // locals.
    const bool queued = SiteverifyPool::Shared().Submit(
        deadline, [ex, cfg = std::move(cfg), clientIP = std::move(clientIP), token, target, secure, url,
                   signer = signer_, caFile = siteverify_.caFile](std::chrono::milliseconds left) {
          // A writer of the job's own; the outer one belongs to a call that may already have
          // returned.
          BufferedResponse w;
          if (siteverify(url, token, cfg->SecretKey, clientIP, left, caFile)) {
            pass(*signer, w, *cfg, clientIP, target, secure);
          } else {
            serveFreshPage(w, *signer, *cfg, target);
          }
          ex->Respond(toResponse(w));
        });
    // The services are stalled and the queue is full: the client may try again.
    if (!queued) plainAnswer(*ex, 503, "verification busy");
    // Once queued, the job gives the answer, so nothing more may respond here.
    return;
  }

  if (cfg->Type == "click_puzzle") {
    // An absent sig or clicked field reaches the check as an empty string and is handled like a
    // wrong answer.
    if (s.ValidateClickPuzzleToken(cfg->SecretKey, token, firstValue(form, "sig"), firstValue(form, "clicked"))) {
      pass(s, w, *cfg, clientIP, target, secure);
    } else {
      // The stand-alone page, also when a custom puzzle page is configured.
      servePage(w, challenge::BuildClickChallengePage(s, cfg->SecretKey, target, kIncorrectSelection));
    }
    return ex->Respond(toResponse(w));
  }

  // A failed check starts over with a new page. A passed one clears the visitor, unless the form
  // reports hless=1, which leads to the puzzle first.
  if (!jsCheckPasses(s, *cfg, token)) {
    serveFreshPage(w, s, *cfg, target);
  } else if (firstValue(form, "hless") == "1") {
    serveSecondStage(w, s, *cfg, target, {});
  } else {
    pass(s, w, *cfg, clientIP, target, secure);
  }
  ex->Respond(toResponse(w));
}

}  // namespace quarn::agent::gate::challengegate
