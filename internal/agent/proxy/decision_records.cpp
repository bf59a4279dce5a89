/*
 * Turns the outcome of a proxied request into a decision record and pushes it to the shared
 * decision queue. Both entry points start from the same base of route, request, latency and time;
 * the verdict path then adds the analysis result and body details, while the upstream-error path
 * sets only its action.
 */
#include "internal/agent/proxy/decision_records.h"

#include "internal/agent/decision/queue.h"
#include "internal/agent/decision/record.h"

namespace quarn::agent::proxy {
namespace {

decision::decisionRecord base(const appRoute& route, const domain::IncomingRequest& r,
                              std::chrono::steady_clock::time_point start) {
  decision::decisionRecord d;
  d.AppID = route.appID;
  d.Host = r.Host;
  d.Method = r.Method;
  d.URI = r.URI;
  d.RemoteIP = r.RemoteAddr;
  // Latency uses the steady clock, which wall-clock adjustments do not disturb, and runs up to the
  // moment the record is built. The timestamp below needs the system clock.
  d.LatencyUs = decision::latencyMicros(std::chrono::steady_clock::now() - start);
  d.Time = std::chrono::system_clock::now();
  return d;
}

}  // namespace

void recordWAFDecision(const appRoute& route, const domain::IncomingRequest& analysed, const std::string& bodyPreview,
                       const domain::AnalysisResult& v, const std::string& action,
                       std::chrono::steady_clock::time_point start) {
  decision::decisionRecord d = base(route, analysed, start);
  d.UserAgent = decision::headerValue(analysed.Headers, "User-Agent");
  d.ContentType = decision::normalizeContentType(decision::headerValue(analysed.Headers, "Content-Type"));
  d.Action = action;
  d.Score = v.Score;
  d.Categories = v.Categories;
  d.CWE = v.CWE;
  d.MatchDetail = v.MatchDetail;
  d.AnalyzeMethod = v.AnalyzeMethod;
  d.BodySize = analysed.BodySize;
  d.BodyPreview = bodyPreview;
  decision::DecisionQueue().Push(std::move(d));
}

void recordWAFUpstreamError(const appRoute& route, const domain::IncomingRequest& analysed,
                            std::chrono::steady_clock::time_point start) {
  // The score, categories and body fields keep their defaults.
  decision::decisionRecord d = base(route, analysed, start);
  d.Action = "upstream_error";
  decision::DecisionQueue().Push(std::move(d));
}

}  // namespace quarn::agent::proxy
