#include "internal/agent/proxy/inline_proxy.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/post.hpp>

#include "internal/agent/httpserver/asio_access.h"
#include "internal/agent/proxy/block_response.h"
#include "internal/agent/proxy/body_preparation.h"
#include "internal/agent/proxy/bundle_apply.h"
#include "internal/agent/proxy/decision_records.h"
#include "internal/agent/proxy/gate_steps.h"
#include "internal/agent/proxy/pipeline_seams.h"
#include "internal/agent/proxy/preview_mask.h"
#include "internal/agent/decision/record.h"
#include "internal/agent/runtime/hooks.h"
#include "internal/base/hop_headers.h"
#include "internal/base/log.h"
#include "internal/base/recycling_allocator.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/engine/rulemap/path_exceptions.h"

namespace quarn::agent::proxy {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUpstreamUnavailable = R"({"error":"upstream unavailable"})";

void respondJSON(httpserver::Exchange& ex, int status, std::string_view body) {
  httpserver::Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::string(body);
  ex.Respond(std::move(r));
}

std::string_view pathOf(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

bool isVerification(const httpserver::Request& req) {
  const std::string_view method = req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
  return method == "POST" && pathOf(req.target) == kVerifyPath;
}

// The request target in origin form: an absolute-form target loses its
// scheme and authority.
std::string originForm(std::string_view target) {
  if (target.empty()) return "/";
  if (target.front() == '/' || target == "*") return std::string(target);
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  size_t slash = target.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string("/") : std::string(target.substr(slash));
}

std::string_view headerOr(const httpserver::Request& req, std::string_view name) {
  auto v = req.header(name);
  return v ? *v : std::string_view();
}

// The field names that the message's `Connection` headers list.
template <class Fields, class NameOf, class ValueOf>
std::vector<std::string_view> connectionOptions(const Fields& fields, NameOf name, ValueOf value) {
  std::vector<std::string_view> out;
  for (const auto& f : fields) {
    if (base::EqualFoldASCII(name(f), "connection")) base::AppendConnectionOptions(value(f), out);
  }
  return out;
}

// Methods the proxy answers itself: a tunnel it cannot give, and an echo of
// the request (with whatever credentials it carries) from the origin.
bool refusedMethod(std::string_view method) { return method == "CONNECT" || method == "TRACE"; }

constexpr std::string_view kAllowedMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";

// What one run of the pipeline carries from step to step.
struct Pipeline {
  std::shared_ptr<httpserver::Exchange> ex;
  std::shared_ptr<const appRoute> route;
  std::shared_ptr<const runtime::localExecutor> exec;
  Clock::time_point start;
  std::string clientIP;
  std::string body;
  std::string contentType;
  std::vector<engine::PathFieldRule> fieldRules;
  PreparedBody prepared;
  domain::IncomingRequest analysed;
  domain::AnalysisResult verdict;
  std::string preview;  // of the analysed body, for the decision record
  std::string action;
  std::chrono::milliseconds forwardDeadline{30000};
  std::function<void(const domain::IncomingRequest&)> observeAnalysis;
  // The loop of the request's connection, or null when the pipeline was
  // started off any loop: act() and forward() run there.
  boost::asio::io_context* loop = nullptr;
  // What the first analysis stage left for the rule engine's run.
  application::RuleStage ruleStage;
};

// The workers that run analyses for every proxy of the process. Made once
// and never destroyed, like the I/O pool its jobs post back to: a request
// still in flight when the process exits must not have its analysis run by
// a destructor, against objects already gone, and what it holds stays
// reachable until the end.
runtime::WorkerPool& analysisPool() {
  static auto* pool = new runtime::WorkerPool();
  return *pool;
}

void refuseMethod(Pipeline& p);
void act(std::shared_ptr<Pipeline> p);
void forward(std::shared_ptr<Pipeline> p);
void forwardFastCGI(std::shared_ptr<Pipeline> p, const std::string& sendType, bool replaceType);

// A body up to runtime::kInlineBodyBytes is prepared and gets the first
// analysis stage on the connection's loop; a larger one goes whole to the
// analysis workers. A body with a content coding goes to a worker at any
// size: what it decodes to is known only once it is decoded.
bool analyseOnWorker(const Pipeline& p) {
  if (p.body.size() > runtime::kInlineBodyBytes) return true;
  return !p.body.empty() && p.analysed.Headers.find("Content-Encoding") != p.analysed.Headers.end();
}

// act() on the connection's loop: at once when this is that loop (a
// request analysed inline), else posted there; with no loop to go back to
// it runs here.
void actOnLoop(std::shared_ptr<Pipeline> p) {
  boost::asio::io_context* loop = p->loop;
  if (loop != nullptr && loop != httpserver::CurrentLoop()) {
    boost::asio::post(*loop, [p = std::move(p)]() mutable { act(std::move(p)); });
    return;
  }
  act(std::move(p));
}

void prepareAnalysedBody(Pipeline& p) {
  if (!p.body.empty()) {
    p.prepared = prepareBody(p.body, p.contentType, p.fieldRules, p.exec->cfg.RequestBodyLimit, p.analysed);
  }
}

// Once the verdict is in: the record's preview, the lent body back for
// forwarding, then act().
void afterAnalysis(std::shared_ptr<Pipeline> p) {
  // The preview leaves the host: secret fields are masked in it (the
  // analysis saw them).
  p->preview = notedPreview(p->prepared.note,
                            maskSecretFields(buildBodyPreview(p->analysed),
                                             decision::normalizeContentType(p->contentType)));
  if (p->prepared.lent) p->body = std::move(p->analysed.Body);
  actOnLoop(std::move(p));
}

// On the connection's loop. A small request is analysed here up to the rule
// engine, whose cost has no bound: only its run goes to a worker. A large
// or coded body goes to a worker whole, its preparation included.
void analyzeThenAct(std::shared_ptr<Pipeline> p) {
  if (analyseOnWorker(*p)) {
    analysisPool().Submit([p = std::move(p)]() mutable {
      prepareAnalysedBody(*p);
      if (p->prepared.refused) {
        p->verdict = std::move(*p->prepared.refused);
      } else {
        if (p->observeAnalysis) p->observeAnalysis(p->analysed);
        // A background context: the analysis is never cut short with the request.
        p->verdict = p->exec->Analyze(base::Context(), p->analysed);
      }
      afterAnalysis(std::move(p));
    });
    return;
  }
  prepareAnalysedBody(*p);
  if (p->prepared.refused) {
    p->verdict = std::move(*p->prepared.refused);
    afterAnalysis(std::move(p));
    return;
  }
  if (p->observeAnalysis) p->observeAnalysis(p->analysed);
  auto first = application::AnalyzeFirstStage(p->analysed, p->exec->cfg);
  if (auto* decided = std::get_if<domain::AnalysisResult>(&first)) {
    p->verdict = std::move(*decided);
    afterAnalysis(std::move(p));
    return;
  }
  p->ruleStage = std::move(std::get<application::RuleStage>(first));
  analysisPool().Submit([p = std::move(p)]() mutable {
    p->verdict = application::AnalyzeRuleStage(base::Context(), p->analysed, p->exec->cfg, p->ruleStage);
    afterAnalysis(std::move(p));
  });
}

}  // namespace

void perRouteProxy::Shutdown(httpserver::Duration bound) {
  ln.Close();
  if (server) server->Shutdown(bound);
}

inlineProxy::inlineProxy(std::shared_ptr<runtime::ExecutorHolder> e, TrustedProxies trusted, ProxyOptions options)
    : exec(std::move(e)),
      perAppExec(std::make_shared<const ExecutorMap>()),
      routes(std::make_shared<const appTable>()),
      trusted_(std::move(trusted)),
      options_(std::move(options)) {}

inlineProxy::~inlineProxy() {
  if (httpserver::CurrentLoopIndex() < 0) {
    shutdownPerRoutes();
    return;
  }
  // The last owner let go on an I/O thread (a handler's exchange ended
  // there): a wait on it for the listeners' connections would stall the
  // very loop some of them run on, for good. Their shutdown runs on a
  // thread of its own instead; the ports close a moment later.
  std::map<std::string, std::shared_ptr<perRouteProxy>> all;
  {
    std::lock_guard lock(routeMu);
    all.swap(perRoutes);
  }
  auto held = std::make_shared<std::map<std::string, std::shared_ptr<perRouteProxy>>>(std::move(all));
  httpserver::RunOffLoop([held] {
    for (auto& [addr, p] : *held) p->ln.Close();
    for (auto& [addr, p] : *held) p->Shutdown();
    held->clear();
  });
}

void inlineProxy::shutdownPerRoutes(httpserver::Duration bound) {
  std::map<std::string, std::shared_ptr<perRouteProxy>> all;
  {
    std::lock_guard lock(routeMu);
    all.swap(perRoutes);
  }
  // Every port is closed first; the bound then holds for all of them
  // together (one deadline).
  for (auto& [addr, p] : all) p->ln.Close();
  const bool unbounded = bound == httpserver::kNoDeadline;
  const auto deadline = unbounded ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + bound;
  for (auto& [addr, p] : all) {
    if (!p->server) continue;
    auto left = unbounded ? httpserver::kNoDeadline
                          : std::max<httpserver::Duration>(deadline - std::chrono::steady_clock::now(), {});
    p->server->Shutdown(left);
  }
  // Listeners dropped by a bundle may still be draining; each is bounded,
  // and so is this wait.
  std::unique_lock lock(drains_->mu);
  auto none = [&] { return drains_->running == 0; };
  if (unbounded) {
    drains_->cv.wait(lock, none);
  } else {
    drains_->cv.wait_until(lock, deadline, none);
  }
}

void inlineProxy::drainInBackground(std::vector<std::shared_ptr<perRouteProxy>> dropped, httpserver::Duration bound) {
  for (auto& l : dropped) {
    if (!l->server) continue;
    {
      std::lock_guard lock(drains_->mu);
      ++drains_->running;
    }
    std::thread([l = std::move(l), bound, drains = drains_]() mutable {
      l->server->Shutdown(bound);
      l.reset();
      std::lock_guard lock(drains->mu);
      --drains->running;
      drains->cv.notify_all();
    }).detach();
  }
}

int inlineProxy::drainsInFlight() const {
  std::lock_guard lock(drains_->mu);
  return drains_->running;
}

std::string inlineProxy::clientIPOf(const httpserver::Request& req) const {
  const std::string peer = peerAddress(req.peer.isTCP, req.peer.ip);
  return clientIP(peer, headerOr(req, "X-Real-IP"), headerOr(req, "X-Forwarded-For"), trusted_);
}

std::shared_ptr<const runtime::localExecutor> inlineProxy::executorFor(const appRoute& route) const {
  if (!route.rulesJSON.empty()) {
    auto m = perAppExec.Load();
    if (m) {
      if (auto it = m->find(route.appID); it != m->end() && it->second) return it->second;
    }
  }
  return exec->Load();
}

std::optional<httpserver::Response> inlineProxy::answerFromHead(const httpserver::Request& head,
                                                                 const std::shared_ptr<const appRoute>& route) const {
  if (!route || route->mode != "block" || isVerification(head)) return std::nullopt;
  auto length = head.header("Content-Length");
  if (!length) return std::nullopt;  // chunked: its size is known once it is read
  int64_t declared = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
  if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
  auto e = executorFor(*route);
  if (!e) return std::nullopt;
  const application::AnalyzeConfig& cfg = e->cfg;
  const std::string uri = head.target.empty() ? std::string("/") : head.target;
  bool over = cfg.RequestBodyLimit > 0 && declared > cfg.RequestBodyLimit;
  if (!over && cfg.PathExceptions && !cfg.PathExceptions->empty()) {
    const auto* pe = engine::MatchPathException(uri, *cfg.PathExceptions);
    over = pe && pe->BodySizeLimit > 0 && declared > pe->BodySizeLimit;
  }
  if (!over) return std::nullopt;

  // The analysis refuses such a body on its size before anything else;
  // asked with the declared size, it gives that verdict without the body.
  const auto start = Clock::now();
  RawHeaders raw;
  raw.reserve(head.headers.size());
  for (const auto& h : head.headers) raw.emplace_back(h.name, h.value);
  domain::IncomingRequest a;
  a.Method = head.method.empty() ? std::string("GET") : head.method;
  a.URI = uri;
  a.RemoteAddr = clientIPOf(head);
  a.Host = std::string(headerOr(head, "Host"));
  a.UserAgent = std::string(headerOr(head, "User-Agent"));
  a.Headers = buildHeaderMap(raw);
  a.BodySize = declared;
  domain::AnalysisResult v = e->Analyze(base::Context(), a);
  if (v.Action != "block") return std::nullopt;
  BlockResponse page =
      buildBlockResponse(v.Score, v.Categories, v.AnalyzeMethod, v.MatchDetail, e->Challenge.get(), v.CWE, v.Message);
  httpserver::Response r;
  r.status = 403;
  r.headers.push_back({"Content-Type", std::string(page.contentType)});
  r.body = std::move(page.body);
  recordWAFDecision(*route, a, std::string(), v, "block", start);
  return r;
}

httpserver::Settings inlineProxy::perRouteSettings(const std::shared_ptr<perRouteProxy>& p) {
  httpserver::Settings s = perRouteListenerSettings(options_);
  std::weak_ptr<inlineProxy> weak = weak_from_this();
  std::weak_ptr<perRouteProxy> weakRoute = p;
  s.bodyHeadAnswer = [weak, weakRoute](const httpserver::Request& head) -> std::optional<httpserver::Response> {
    auto self = weak.lock();
    auto listener = weakRoute.lock();
    if (!self || !listener) return std::nullopt;
    return self->answerFromHead(head, listener->route.Load());
  };
  return s;
}

httpserver::Handler inlineProxy::makeRouteHandler(std::shared_ptr<perRouteProxy> p) {
  std::weak_ptr<inlineProxy> weak = weak_from_this();
  std::weak_ptr<perRouteProxy> weakRoute = p;
  return [weak, weakRoute](std::shared_ptr<httpserver::Exchange> ex) {
    auto self = weak.lock();
    auto listener = weakRoute.lock();
    std::shared_ptr<const appRoute> route = listener ? listener->route.Load() : nullptr;
    if (!self || !route) {
      respondJSON(*ex, 503, R"({"error":"route not configured"})");
      return;
    }
    if (isVerification(ex->request())) {
      auto m = self->perAppExec.Load();
      std::shared_ptr<const runtime::localExecutor> e;
      if (m) {
        if (auto it = m->find(route->appID); it != m->end()) e = it->second;
      }
      if (!e) e = self->exec->Load();
      handleChallengeVerify(*self, ex, e ? e->Challenge : nullptr, self->clientIPOf(ex->request()));
      return;
    }
    self->handleRouteRequest(std::move(ex), std::move(route));
  };
}

void inlineProxy::Handle(std::shared_ptr<httpserver::Exchange> ex) {
  const httpserver::Request& req = ex->request();
  auto table = routes.Load();
  auto route = lookupRoute(table.get(), headerOr(req, "Host"));
  if (!route) {
    respondJSON(*ex, 404, R"({"error":"unknown host","hint":"no app bundle configured for this Host header"})");
    return;
  }
  if (isVerification(req)) {
    auto e = executorFor(*route);
    handleChallengeVerify(*this, ex, e ? e->Challenge : nullptr, clientIPOf(req));
    return;
  }
  handleRouteRequest(std::move(ex), std::move(route));
}

void inlineProxy::handleRouteRequest(std::shared_ptr<httpserver::Exchange> ex, std::shared_ptr<const appRoute> route) {
  // One per request, and larger than malloc's per-thread caches take: the
  // loop keeps the last ones' blocks for the next.
  auto p = std::allocate_shared<Pipeline>(base::RecyclingAllocator<Pipeline>());
  p->start = Clock::now();
  p->loop = httpserver::CurrentLoop();
  p->forwardDeadline = options_.forwardDeadline;
  p->observeAnalysis = options_.observeAnalysis;
  httpserver::Request& req = ex->request();

  RawHeaders raw;
  raw.reserve(req.headers.size());
  for (const auto& h : req.headers) raw.emplace_back(h.name, h.value);
  domain::HeaderMap headers = buildHeaderMap(raw);

  p->clientIP = clientIPOf(req);
  p->body = std::move(req.body);
  p->exec = executorFor(*route);
  p->route = std::move(route);
  p->ex = std::move(ex);
  if (!p->exec) {
    // No executor has been published: nothing can be analysed or forwarded safely.
    respondJSON(*p->ex, 503, R"({"error":"route not configured"})");
    return;
  }
  const engine::ChallengeConfig* challenge = p->exec->Challenge.get();

  if (refusedMethod(req.method)) {
    p->analysed.Headers = std::move(headers);
    refuseMethod(*p);
    return;
  }

  // The request gate: IP reputation, then the challenge.
  if (runRequestGate(*this, *p->ex, *p->route, challenge, p->clientIP)) return;

  const std::string uri = req.target.empty() ? std::string("/") : req.target;
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  p->fieldRules = fieldRulesForRequest(*p->exec, uri, method);

  domain::IncomingRequest& a = p->analysed;
  a.Method = method;
  a.URI = uri;
  a.RemoteAddr = p->clientIP;
  a.Host = std::string(headerOr(req, "Host"));
  a.UserAgent = std::string(headerOr(req, "User-Agent"));
  if (a.UserAgent.empty()) {
    if (auto it = headers.find("User-Agent"); it != headers.end() && !it->second.empty()) a.UserAgent = it->second.front();
  }
  a.Headers = std::move(headers);

  if (!p->body.empty()) {
    p->contentType = std::string(headerOr(req, "Content-Type"));
    if (!p->fieldRules.empty()) applyDecryptingFieldRules(p->body, p->contentType, p->fieldRules);
  }
  // The rest of the body's preparation runs with the analysis, on this
  // loop or on a worker by the body's size.
  analyzeThenAct(std::move(p));
}

namespace {

// 405 with the methods that are served, and a block record that names the
// refused method; nothing is analysed or forwarded.
void refuseMethod(Pipeline& p) {
  const httpserver::Request& req = p.ex->request();
  domain::IncomingRequest& a = p.analysed;
  a.Method = req.method;
  a.URI = req.target.empty() ? std::string("/") : req.target;
  a.RemoteAddr = p.clientIP;
  a.Host = std::string(headerOr(req, "Host"));
  a.UserAgent = std::string(headerOr(req, "User-Agent"));
  httpserver::Response r;
  r.status = 405;
  r.headers.push_back({"Content-Type", "application/json"});
  r.headers.push_back({"Allow", std::string(kAllowedMethods)});
  r.body = R"({"error":"method not allowed"})";
  p.ex->Respond(std::move(r));
  domain::AnalysisResult v;
  v.Action = "block";
  v.MatchDetail = "method_not_allowed";
  v.AnalyzeMethod = "inline_proxy";
  recordWAFDecision(*p.route, a, std::string(), v, v.Action, p.start);
}

void act(std::shared_ptr<Pipeline> p) {
  p->action = p->verdict.Action;
  if (p->action == "block") {
    if (p->route->mode == "block") {
      const domain::AnalysisResult& v = p->verdict;
      BlockResponse page = buildBlockResponse(v.Score, v.Categories, v.AnalyzeMethod, v.MatchDetail,
                                              p->exec->Challenge.get(), v.CWE, v.Message);
      httpserver::Response r;
      r.status = 403;
      r.headers.push_back({"Content-Type", std::string(page.contentType)});
      r.body = std::move(page.body);
      p->ex->Respond(std::move(r));
      recordWAFDecision(*p->route, p->analysed, p->preview, p->verdict, p->action, p->start);
      return;
    }
    p->action = "monitor";
  }
  forward(std::move(p));
}

void forward(std::shared_ptr<Pipeline> p) {
  // Nothing reads the exchange's request after this: its fields move into
  // the forwarded request, as its body already moved into the pipeline.
  httpserver::Request& in = p->ex->request();
  std::string sendType = p->contentType;
  if (!p->fieldRules.empty() && !p->body.empty()) applyEncryptingFieldRules(p->body, sendType, p->fieldRules);
  // Compared with the request's own header: a multipart body re-encoded by
  // the decrypting rules alone also needs its new boundary forwarded.
  const bool replaceType = !sendType.empty() && sendType != headerOr(in, "Content-Type");

  if (p->route->fcgi) {
    forwardFastCGI(std::move(p), sendType, replaceType);
    return;
  }

  ClientRequest out;
  out.method = in.method.empty() ? std::string("GET") : in.method;
  out.target = originForm(in.target);
  const std::string upstreamHost = base::ToLowerASCII(p->route->upstreamURL.host);
  std::string forwardedHost(headerOr(in, "Host"));
  const std::string_view inXFF = headerOr(in, "X-Forwarded-For");
  std::string forwardedFor = inXFF.empty() ? p->clientIP : std::string(inXFF) + ", " + p->clientIP;
  out.headers.reserve(in.headers.size() + 5);
  out.headers.emplace_back("Host", upstreamHost);
  // Fields of the client's connection (and proxy credentials) stay here.
  const auto inOptions = connectionOptions(
      in.headers, [](const auto& h) -> std::string_view { return h.name; },
      [](const auto& h) -> std::string_view { return h.value; });
  for (auto& h : in.headers) {
    const std::string_view n = h.name;
    if (base::EqualFoldASCII(n, "host") || base::EqualFoldASCII(n, "x-real-ip") ||
        base::EqualFoldASCII(n, "x-forwarded-for") || base::EqualFoldASCII(n, "x-forwarded-host") ||
        base::EqualFoldASCII(n, "x-forwarded-proto") || base::IsConnectionScopedHeader(n, inOptions)) {
      continue;
    }
    if (replaceType && base::EqualFoldASCII(n, "content-type")) {
      out.headers.emplace_back("Content-Type", sendType);
      continue;
    }
    // The Connection fields, whose options inOptions views, never get here.
    out.headers.emplace_back(std::move(h.name), std::move(h.value));
  }
  out.headers.emplace_back("X-Real-IP", p->clientIP);
  out.headers.emplace_back("X-Forwarded-For", std::move(forwardedFor));
  out.headers.emplace_back("X-Forwarded-Host", std::move(forwardedHost));
  // The listeners speak plain HTTP.
  out.headers.emplace_back("X-Forwarded-Proto", "http");
  out.body = std::move(p->body);

  const bool head = out.method == "HEAD";
  const auto deadline = Clock::now() + p->forwardDeadline;
  // Fields of the upstream connection stay here; the answer to HEAD keeps
  // the length a GET would have.
  auto clientHeaders = [head](HeaderList& up) {
    httpserver::Headers h;
    h.reserve(up.size());
    const auto upOptions = connectionOptions(
        up, [](const auto& f) -> std::string_view { return f.first; },
        [](const auto& f) -> std::string_view { return f.second; });
    for (auto& [name, value] : up) {
      if (!(head && base::EqualFoldASCII(name, "content-length")) && base::IsConnectionScopedHeader(name, upOptions)) {
        continue;
      }
      h.push_back({std::move(name), std::move(value)});
    }
    return h;
  };
  auto unavailable = [](const Pipeline& p, const base::Error& e) {
    base::Log("[inline-proxy] app=" + p.route->appID + " upstream " + base::RedactedURL(p.route->upstream) +
              " error: " + e.message());
    recordWAFUpstreamError(*p.route, p.analysed, p.start);
    respondJSON(*p.ex, 502, kUpstreamUnavailable);
  };

  if (responseNeedsDecryption(*p->exec, p->analysed.URI)) {
    // Decryption needs the whole answer: read it whole, within the cap.
    p->route->client->Do(std::move(out), deadline, [p, clientHeaders, unavailable](base::Result<ClientResponse> res) {
      if (!res.ok()) return unavailable(*p, res.error());
      httpserver::Response r;
      r.status = res->status;
      r.headers = clientHeaders(res->headers);
      r.body = std::move(res->body);
      decryptResponse(*p->exec, p->analysed.URI, r);
      recordWAFDecision(*p->route, p->analysed, p->preview, p->verdict, p->action, p->start);
      p->ex->Respond(std::move(r));
    });
    return;
  }

  // Every other answer passes as it arrives, one read buffer at a time: the
  // next piece is read from the upstream only once the client took the last
  // one, so a slow client holds back its upstream instead of filling memory.
  // A small answer of known length is collected and sent whole (one write);
  // until the client has seen any of it, a failure can still be a 502. The
  // record is queued before the answer goes out, so whoever sees the answer
  // can find its record.
  constexpr uint64_t kWholeAnswer = 64 << 10;
  struct Relay {
    std::shared_ptr<Pipeline> p;
    httpserver::Response whole;
    bool collecting = false;
    bool streaming = false;
    std::atomic<bool> clientGone{false};
  };
  auto relay = std::make_shared<Relay>();
  relay->p = p;
  StreamedAnswer answer;
  answer.onHead = [relay, clientHeaders, head](ClientHead h) {
    Pipeline& p = *relay->p;
    httpserver::Headers headers = clientHeaders(h.headers);
    if (h.bodyless || head || (h.contentLength && *h.contentLength <= kWholeAnswer)) {
      relay->collecting = true;
      relay->whole.status = h.status;
      relay->whole.headers = std::move(headers);
      return;
    }
    recordWAFDecision(*p.route, p.analysed, p.preview, p.verdict, p.action, p.start);
    if (h.contentLength) {
      p.ex->StartSizedStream(h.status, std::move(headers), *h.contentLength);
    } else {
      p.ex->StartStream(h.status, std::move(headers));
    }
    relay->streaming = true;
  };
  answer.onChunk = [relay](std::string piece, StreamedAnswer::Next next) {
    if (relay->collecting) {
      if (relay->whole.body.empty()) {
        relay->whole.body = std::move(piece);
      } else {
        relay->whole.body += piece;
      }
      next(true);
      return;
    }
    relay->p->ex->Write(std::move(piece), [relay, next = std::move(next)](bool written) {
      if (!written) relay->clientGone = true;
      next(written);
    });
  };
  answer.onEnd = [relay, unavailable](base::Error e) {
    Pipeline& p = *relay->p;
    if (relay->streaming) {
      if (e.ok()) return p.ex->End();
      // Cut mid-body: the client must see a cut answer, never a whole one.
      if (!relay->clientGone) {
        base::Log("[inline-proxy] app=" + p.route->appID + " upstream " + base::RedactedURL(p.route->upstream) +
                  " error: " + e.message());
      }
      return p.ex->Abort();
    }
    if (!e.ok()) return unavailable(p, e);
    recordWAFDecision(*p.route, p.analysed, p.preview, p.verdict, p.action, p.start);
    p.ex->Respond(std::move(relay->whole));
  };
  p->route->client->DoStreamed(std::move(out), deadline, std::move(answer));
}

// A FastCGI route: the request goes through the route's pool with the header
// map (and the content type to send), and the script's answer is written
// back as it is; FastCGI answers are never decrypted.
void forwardFastCGI(std::shared_ptr<Pipeline> p, const std::string& sendType, bool replaceType) {
  fastcgi::FCGIRequest req;
  req.method = p->analysed.Method;
  req.uri = p->analysed.URI;
  req.host = std::string(headerOr(p->ex->request(), "Host"));
  req.clientIP = p->clientIP;
  req.headers = p->analysed.Headers;
  if (replaceType) req.headers["Content-Type"] = {sendType};
  req.body = std::move(p->body);
  p->route->fcgi->DoAsync(std::move(req), [p](base::Result<fastcgi::FCGIResponse> res) {
    if (!res.ok()) {
      base::Log("[inline-proxy] app=" + p->route->appID + " fastcgi " + base::RedactedURL(p->route->upstream) +
                " error: " + res.error().message());
      respondJSON(*p->ex, 502, kUpstreamUnavailable);
      recordWAFUpstreamError(*p->route, p->analysed, p->start);
      return;
    }
    httpserver::Response r;
    res->ApplyToRequestContext(r);
    p->ex->Respond(std::move(r));
    recordWAFDecision(*p->route, p->analysed, p->preview, p->verdict, p->action, p->start);
  });
}

}  // namespace

base::Error inlineProxy::openPerRouteListener(const std::string& addr, std::shared_ptr<const appRoute> route) {
  auto ln = runtime::listenTCP(addr);
  if (!ln.ok()) return ln.error();
  auto p = std::make_shared<perRouteProxy>();
  p->addr = addr;
  const std::string upstream = route->upstream;
  p->route.Publish(std::move(route));
  p->ln = std::move(*ln);
  p->server = std::make_unique<httpserver::Server>(perRouteSettings(p), makeRouteHandler(p));
  perRoutes[addr] = p;
  base::Log("[per-route proxy] listening on " + addr + " \xE2\x86\x92 " + base::RedactedURL(upstream));
  p->server->ServeAsync(p->ln.fd(), [addr](base::Error err) {
    if (!err.ok() && !httpserver::IsListenerClosed(err)) {
      base::Log("[per-route proxy] " + addr + " error: " + err.message());
    }
  });
  return {};
}

httpserver::Settings staticListenerSettings() {
  httpserver::Settings s;
  s.name = "quarn-inline-proxy";
  s.readTimeout = std::chrono::seconds(60);
  s.writeTimeout = std::chrono::seconds(60);
  s.idleTimeout = std::chrono::seconds(120);
  s.bodyLimit = uint64_t{256} << 20;
  s.preCheckMultipart = false;
  s.defaultContentType = std::nullopt;
  s.bodyBudget = processBodyBudget();
  return s;
}

httpserver::Settings perRouteListenerSettings(const ProxyOptions& o) {
  httpserver::Settings s;
  s.name = "quarn-route-proxy";
  s.readTimeout = o.perRouteReadTimeout;
  s.writeTimeout = o.perRouteWriteTimeout;
  s.idleTimeout = o.perRouteIdleTimeout;
  s.bodyLimit = uint64_t{64} << 20;
  s.bodyBudget = o.bodyBudget ? o.bodyBudget : processBodyBudget();
  return s;
}

std::shared_ptr<httpserver::BodyBudget> processBodyBudget() {
  static const auto budget = std::make_shared<httpserver::BodyBudget>(httpserver::BodyBudget::DefaultLimit());
  return budget;
}

base::Result<std::shared_ptr<inlineProxy>> newInlineProxy(const base::Context& ctx, std::string_view staticUpstream,
                                                          std::shared_ptr<runtime::ExecutorHolder> exec,
                                                          const std::string& level1Path,
                                                          const std::string& level2Path, ProxyOptions options) {
  std::vector<std::string> bad;
  const char* env = std::getenv("QUARN_TRUSTED_PROXIES");
  TrustedProxies trusted = TrustedProxies::Parse(env ? env : "", &bad);
  for (const auto& b : bad) base::Log("[inline-proxy] ignoring trusted proxy entry " + b + ": not a CIDR");

  auto proxy = std::make_shared<inlineProxy>(std::move(exec), std::move(trusted), std::move(options));
  createGateCheckers(*proxy, ctx, level1Path, level2Path);

  auto table = std::make_shared<appTable>();
  if (!base::TrimSpace(staticUpstream).empty()) {
    BundleApp app;
    app.AppID = "static";
    app.ListenHost = "*";
    app.Upstream = std::string(staticUpstream);
    app.Mode = "block";
    auto r = newAppRoute(app, proxy->options().clients);
    if (!r.ok()) return r.error();
    table->defaultRoute = std::move(*r);
  }
  proxy->routes.Publish(std::move(table));
  registerBundleObserver(proxy);
  return proxy;
}

void serveInlineProxy(httpserver::Server& server, int listenFd, const std::string& listenAddr,
                      const std::string& staticUpstream, std::shared_ptr<runtime::ErrorQueue> errors,
                      std::function<void()> finished) {
  base::Log("agent inline proxy listening on http://" + listenAddr + " \xE2\x86\x92 " + base::RedactedURL(staticUpstream));
  server.ServeAsync(listenFd, [errors, finished = std::move(finished)](base::Error err) {
    if (!err.ok() && !httpserver::IsListenerClosed(err) && errors) errors->Offer(err);
    if (finished) finished();
  });
}

namespace {

// The proxy startInlineProxy made last and whether its shutdown task ended.
struct runningProxy {
  std::mutex mu;
  std::condition_variable_any cv;
  bool started = false;
  bool stopped = false;
  std::weak_ptr<inlineProxy> proxy;
};
runningProxy running;

}  // namespace

base::Error startInlineProxy(const runtime::InlineProxyParams& params, ProxyOptions options) {
  auto proxy = newInlineProxy(params.ctx, params.proxyUpstream, params.exec, params.ipRepLevel1File,
                              params.ipRepLevel2File, std::move(options));
  if (!proxy.ok()) return proxy.error();
  std::shared_ptr<inlineProxy> px = *proxy;

  std::shared_ptr<runtime::Listener> ln;
  std::shared_ptr<httpserver::Server> server;
  if (!params.proxyListen.empty()) {
    auto l = runtime::ListenTCPPlain(params.proxyListen);
    if (!l.ok()) return base::Error("proxy listen " + params.proxyListen + ": " + l.error().message());
    ln = std::make_shared<runtime::Listener>(std::move(*l));
    std::weak_ptr<inlineProxy> weak = px;
    httpserver::Settings settings = staticListenerSettings();
    if (px->options().bodyBudget) settings.bodyBudget = px->options().bodyBudget;
    settings.bodyHeadAnswer = [weak](const httpserver::Request& head) -> std::optional<httpserver::Response> {
      auto self = weak.lock();
      if (!self) return std::nullopt;
      auto table = self->routes.Load();
      return self->answerFromHead(head, lookupRoute(table.get(), headerOr(head, "Host")));
    };
    server = std::make_shared<httpserver::Server>(std::move(settings), [weak](std::shared_ptr<httpserver::Exchange> ex) {
      if (auto self = weak.lock()) {
        self->Handle(std::move(ex));
      } else {
        respondJSON(*ex, 503, R"({"error":"route not configured"})");
      }
    });
    serveInlineProxy(*server, ln->fd(), params.proxyListen, params.proxyUpstream, params.errors);
  }
  // Everything the proxy started ends with the run context: the static
  // server and the per-route listeners shut down gracefully, then the proxy
  // and its listener are released.
  base::Context ctx = params.ctx;
  {
    std::lock_guard lock(running.mu);
    running.started = true;
    running.stopped = false;
    running.proxy = px;
  }
  std::thread([ctx, px, server, ln]() mutable {
    ctx.Wait();
    if (server) server->Shutdown(httpserver::kNoDeadline);
    px->shutdownPerRoutes();
    if (ln) ln->Close();
    std::lock_guard lock(running.mu);
    if (running.proxy.lock() == px) {
      running.stopped = true;
      running.cv.notify_all();
    }
  }).detach();
  return {};
}

void InstallInlineProxyStarter() {
  runtime::SetInlineProxyStarter([](const runtime::InlineProxyParams& p) { return startInlineProxy(p); });
}

void DrainPerRouteListeners(std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::shared_ptr<inlineProxy> px;
  {
    std::lock_guard lock(running.mu);
    if (!running.started) return;
    px = running.proxy.lock();
  }
  if (px) px->shutdownPerRoutes(bound);
  std::unique_lock lock(running.mu);
  running.cv.wait_until(lock, deadline, [] { return running.stopped; });
}

bool WaitPerRouteRequests(const base::Context& until) {
  std::unique_lock lock(running.mu);
  if (!running.started) return true;
  return running.cv.wait(lock, until.Token(), [] { return running.stopped; });
}

}  // namespace quarn::agent::proxy
