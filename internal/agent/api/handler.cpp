#include "internal/agent/api/handler.h"

#include <functional>
#include <mutex>
#include <optional>
#include <variant>

#include "internal/agent/api/analyze.h"
#include "internal/agent/bundle/bundle_json.h"
#include "internal/agent/bundle/intake.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/url.h"
#include "internal/base/text.h"

namespace quarn::agent::api {

namespace {

std::mutex& builderMu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const BlockPageBuilder>& builderSlot() {
  static std::shared_ptr<const BlockPageBuilder> b;
  return b;
}
std::shared_ptr<const BlockPageBuilder> currentBuilder() {
  std::lock_guard<std::mutex> lock(builderMu());
  return builderSlot();
}

httpserver::Response jsonAnswer(int status, std::string body) {
  httpserver::Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}
httpserver::Response bare(int status) {
  httpserver::Response r;
  r.status = status;
  return r;
}

bool isSecretKey(std::string_view key) {
  for (std::string_view k : {"secret_key", "aes_key", "response_decrypt_aes", "webhook_url"})
    if (base::EqualFold(key, k)) return true;
  return false;
}

void maskSecrets(base::Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (isSecretKey(it.key())) {
        if (!it.value().is_null()) it.value() = std::string(kSecretMask);
      } else {
        maskSecrets(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) maskSecrets(item);
  }
}

// A rule-map document with its secrets masked; a text that does not parse
// (it always does: the bundle decoded) is dropped rather than shown.
std::string maskRules(const std::string& raw) {
  if (raw.empty()) return raw;
  auto doc = base::ParseJSON(raw);
  if (!doc.ok()) return "null";
  maskSecrets(doc.value());
  return doc->dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

std::string pathOf(std::string_view target) {
  size_t q = target.find('?');
  return std::string(target.substr(0, q));
}

const char* const kModuleHeaders[] = {"X-Quarn-Method", "X-Quarn-URI", "X-Quarn-Host", "X-Quarn-Remote",
                                      "X-Quarn-UA"};

bool skippedModuleHeader(std::string_view name) {
  for (std::string_view n : {"Connection", "Host", "Content-Length"})
    if (base::EqualFold(name, n)) return true;
  for (const char* n : kModuleHeaders)
    if (base::EqualFold(name, n)) return true;
  return false;
}

// Runs on a worker: /v1/analyze.
void serveAnalyze(const HandlerParams& p, const std::shared_ptr<httpserver::Exchange>& ex) {
  std::shared_ptr<const runtime::localExecutor> exec = p.exec ? p.exec->Load() : nullptr;
  PayloadAnswer a = analyzePayload(exec.get(), p.pool.get(), p.mode, p.failOpen, ex->request().body);
  exec.reset();
  if (a.failed)
    ex->Respond(jsonAnswer(a.status, std::move(a.error)));
  else
    ex->Respond(jsonAnswer(200, std::move(a.body)));
}

// The executor a request may be analysed with on its loop: the current
// one, unless there is none or the mode sends analyses to the remote service.
std::shared_ptr<const runtime::localExecutor> loopExecutor(const HandlerParams& p) {
  return p.exec && analysesLocally(p.mode) ? p.exec->Load() : nullptr;
}

// A small request's analysis, as the request pipeline splits it: up to the
// rule engine here on the loop, the rule engine's run (or a larger body's
// whole analysis) on a worker. The executor is the one current at the
// request's start, for both stages; `respond` turns the analysis answer into
// the exchange's response on whichever thread has it.
using AnswerResponder = std::function<httpserver::Response(const runtime::localExecutor&, std::string answer)>;
void analyseSplit(const std::shared_ptr<const HandlerParams>& p, const std::shared_ptr<httpserver::Exchange>& ex,
                  std::shared_ptr<const runtime::localExecutor> exec, std::string_view payload,
                  AnswerResponder respond) {
  auto first = AnalyzeOnLoop(*exec, payload);
  if (auto* answer = std::get_if<std::string>(&first)) return ex->Respond(respond(*exec, std::move(*answer)));
  auto pending = std::make_shared<const PendingAnalysis>(std::move(std::get<PendingAnalysis>(first)));
  p->workers->Submit([exec = std::move(exec), pending, ex, respond = std::move(respond)] {
    ex->Respond(respond(*exec, FinishAnalysis(*exec, *pending)));
  });
}

// On the loop: /v1/analyze. A payload of at most kInlinePayloadBytes for the
// local executor is split between loop and worker; a larger one and the
// remote path go to a worker whole.
void routeAnalyze(const std::shared_ptr<const HandlerParams>& p, const std::shared_ptr<httpserver::Exchange>& ex) {
  auto exec = loopExecutor(*p);
  if (!exec || ex->request().body.size() > kInlinePayloadBytes)
    return p->workers->Submit([p, ex] { serveAnalyze(*p, ex); });
  analyseSplit(p, ex, std::move(exec), ex->request().body,
               [](const runtime::localExecutor&, std::string answer) { return jsonAnswer(200, std::move(answer)); });
}

// The analysis request of a /v1/analyze-nginx call, its body moved in.
std::string modulePayload(httpserver::Request& req) {
  auto hdr = [&](std::string_view name) -> std::string {
    auto v = req.header(name);
    return v ? std::string(*v) : std::string();
  };
  analyzeReq r;
  r.Method = hdr("X-Quarn-Method");
  if (r.Method.empty()) r.Method = req.method.empty() ? "GET" : req.method;
  r.URI = hdr("X-Quarn-URI");
  if (r.URI.empty()) r.URI = req.target.empty() ? "/" : req.target;
  r.Host = hdr("X-Quarn-Host");
  r.RemoteAddr = hdr("X-Quarn-Remote");
  r.UserAgent = hdr("X-Quarn-UA");
  for (const auto& h : req.headers) {
    if (skippedModuleHeader(h.name)) continue;
    r.Headers[base::ToLower(h.name)].push_back(h.value);
  }
  if (!req.body.empty()) {
    r.BodySize = static_cast<int64_t>(req.body.size());
    r.Body = std::move(req.body);
  }
  return encodeAnalyzeReq(r);
}

// The module's answer to an analysis answer: 403 with the block page for a
// block, else 204.
httpserver::Response moduleAnswer(const HandlerParams& p, const runtime::localExecutor* exec, const PayloadAnswer& a) {
  if (a.failed) return bare(p.failOpen ? 204 : a.status);
  // A malformed answer reads as empty.
  std::string action, message, method, detail, cwe;
  int64_t score = 0;
  std::vector<std::string> categories;
  if (auto doc = base::ParseJSON(a.body); doc.ok()) {
    (void)base::ReadField(*doc, "action", action);
    (void)base::ReadField(*doc, "score", score);
    (void)base::ReadField(*doc, "categories", categories);
    (void)base::ReadField(*doc, "message", message);
    (void)base::ReadField(*doc, "analyze_method", method);
    (void)base::ReadField(*doc, "match_detail", detail);
    (void)base::ReadField(*doc, "cwe", cwe);
  }
  if (action != "block") return bare(204);
  httpserver::Response out = bare(403);
  if (auto build = currentBuilder(); build && *build) {
    const engine::ChallengeConfig* challenge = exec ? exec->Challenge.get() : nullptr;
    BlockPage page = (*build)(score, categories, method, detail, challenge, cwe, message);
    out.headers.push_back({"Content-Type", std::move(page.contentType)});
    out.body = std::move(page.body);
  }
  return out;
}

// Runs on a worker: /v1/analyze-nginx.
void serveModule(const HandlerParams& p, const std::shared_ptr<httpserver::Exchange>& ex) {
  const std::string payload = modulePayload(ex->request());
  std::shared_ptr<const runtime::localExecutor> exec = p.exec ? p.exec->Load() : nullptr;
  ex->Respond(moduleAnswer(p, exec.get(), analyzePayload(exec.get(), p.pool.get(), p.mode, p.failOpen, payload)));
}

// On the loop: /v1/analyze-nginx, split between the loop and the workers as
// /v1/analyze is; a body over the inline limit and the remote path go to a
// worker whole.
void routeModule(const std::shared_ptr<const HandlerParams>& p, const std::shared_ptr<httpserver::Exchange>& ex) {
  auto exec = loopExecutor(*p);
  if (!exec || ex->request().body.size() > runtime::kInlineBodyBytes)
    return p->workers->Submit([p, ex] { serveModule(*p, ex); });
  analyseSplit(p, ex, std::move(exec), modulePayload(ex->request()),
               [p](const runtime::localExecutor& e, std::string answer) {
                 PayloadAnswer a;
                 a.body = std::move(answer);
                 return moduleAnswer(*p, &e, a);
               });
}

// The answers that do not depend on the request body: the health check, the
// bundle view and the analysis call's method check.
std::optional<httpserver::Response> bodylessAnswer(std::string_view path, std::string_view method) {
  if (path == "/healthz") return jsonAnswer(200, R"({"ok":true})");
  if (path == "/internal/config") {
    auto last = bundle::LastBundle();
    return jsonAnswer(200, configView(last.get()));
  }
  if (path == "/v1/analyze" && method != "POST") return bare(405);
  return std::nullopt;
}

// A body over the server's limit: what the analysis routes answer for a
// payload they will not take; other paths get the server's plain 413 (a
// host-API router may own them).
std::optional<httpserver::Response> overLimit(bool failOpen, const httpserver::Request& head) {
  const std::string path = pathOf(head.target);
  if (auto r = bodylessAnswer(path, head.method)) return r;
  if (path == "/v1/analyze") return jsonAnswer(413, R"({"error":"payload too large"})");
  if (path == "/v1/analyze-nginx") return bare(failOpen ? 204 : 413);
  return std::nullopt;
}

}  // namespace

std::optional<HostRequest> hostRequestOf(const std::shared_ptr<httpserver::Exchange>& ex) {
  std::string_view target = ex->request().target;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  auto decoded = base::PathUnescape(rawPath);
  if (!decoded.ok()) return std::nullopt;
  std::string path = decoded->empty() ? std::string("/") : base::CleanPath(*decoded);
  if (path != "/" && decoded->size() > 1 && decoded->back() == '/') path += '/';
  return HostRequest{ex, std::move(path), q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1))};
}

void SetBlockPageBuilder(BlockPageBuilder b) {
  std::lock_guard<std::mutex> lock(builderMu());
  builderSlot() = std::make_shared<const BlockPageBuilder>(std::move(b));
}

std::string maskURLPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += kSecretMask;
  out += url.substr(start + at);
  return out;
}

std::string configView(const bundle::Bundle* last) {
  if (!last) return R"({"bundle":null})";
  bundle::Bundle b = *last;
  b.RulesJSON = maskRules(b.RulesJSON);
  for (auto& app : b.Apps) {
    app.RulesJSON = maskRules(app.RulesJSON);
    app.Upstream = maskURLPassword(app.Upstream);
  }
  return R"({"bundle":)" + bundle::EncodeBundleJSON(b) + "}";
}

const std::shared_ptr<runtime::WorkerPool>& AnalysisWorkers() {
  // Left alive at exit: a worker may still be answering while the process ends.
  static auto* workers = new std::shared_ptr<runtime::WorkerPool>(std::make_shared<runtime::WorkerPool>());
  return *workers;
}

httpserver::Settings agentServerSettings(bool failOpen) {
  httpserver::Settings s;
  s.overLimitAnswer = [failOpen](const httpserver::Request& head) { return overLimit(failOpen, head); };
  s.name = "quarn-agent";
  s.readTimeout = std::chrono::seconds(30);
  s.writeTimeout = httpserver::Duration(0);
  s.idleTimeout = std::chrono::seconds(120);
  s.bodyLimit = kMaxFramePayload;
  s.defaultContentType = std::nullopt;
  s.preCheckMultipart = false;
  s.reduceMemory = true;
  return s;
}

httpserver::Handler agentHandler(HandlerParams in) {
  if (!in.workers) in.workers = AnalysisWorkers();
  auto p = std::make_shared<const HandlerParams>(std::move(in));
  return [p](std::shared_ptr<httpserver::Exchange> ex) {
    if (p->routers.sse || p->routers.trace || p->routers.dataplane) {
      if (auto hr = hostRequestOf(ex))
        for (const auto& router : {p->routers.sse, p->routers.trace, p->routers.dataplane})
          if (router && router->Handle(*hr)) return;
    }
    httpserver::Request& req = ex->request();
    const std::string path = pathOf(req.target);
    if (auto r = bodylessAnswer(path, req.method)) {
      ex->Respond(std::move(*r));
    } else if (path == "/v1/analyze") {
      if (req.body.empty()) return ex->Respond(jsonAnswer(400, R"({"error":"empty payload"})"));
      routeAnalyze(p, ex);
    } else if (path == "/v1/analyze-nginx") {
      routeModule(p, ex);
    } else {
      ex->Respond(bare(404));
    }
  };
}

}  // namespace quarn::agent::api
