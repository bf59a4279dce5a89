/*
 * Turns requests into decision records for the gate, and reduces content types and latencies to
 * the form records use. Both gate builders start from gateRecord, which fills in the request's
 * fields, and then add the action, categories and match detail of their case.
 */
#include "internal/agent/decision/record.h"

#include "internal/application/input_parts.h"
#include "internal/base/text.h"

namespace quarn::agent::decision {
namespace {

// Leaves Score, ContentType and LatencyUs at their defaults. The time is taken here, when the
// record is built.
decisionRecord gateRecord(std::string_view appID, const domain::IncomingRequest& r) {
  decisionRecord d;
  d.AppID = appID;
  d.Host = r.Host;
  d.Method = r.Method.empty() ? "GET" : r.Method;
  d.URI = r.URI.empty() ? "/" : r.URI;
  d.RemoteIP = r.RemoteAddr;
  d.UserAgent = headerValue(r.Headers, "User-Agent");
  d.AnalyzeMethod = "challenge_gate";
  d.Time = std::chrono::system_clock::now();
  return d;
}

}  // namespace

std::string normalizeContentType(std::string_view contentType) {
  // Without a ';' find returns npos, and substr then takes the whole string.
  std::string_view base = contentType.substr(0, contentType.find(';'));
  std::string t = base::ToLower(base::TrimSpace(base));
  if (t.empty()) return "";
  if (t == "application/x-www-form-urlencoded") return "form";
  if (t == "application/json") return "json";
  if (t == "application/xml" || t == "text/xml" || t == "application/soap+xml") return "xml";
  if (t == "text/plain") return "text";
  if (t == "application/graphql" || t == "application/graphql+json") return "graphql";
  if (t == "application/grpc" || t == "application/grpc+proto") return "grpc";
  if (t == "multipart/form-data") return "multipart";
  if (t == "application/octet-stream") return "binary";
  // Unknown types pass through under their own name, so the cut bounds what a client's header can
  // add to a record.
  if (t.size() > 64) t.resize(64);
  return t;
}

std::string headerValue(const domain::HeaderMap& headers, std::string_view name) {
  if (name.empty()) return "";
  return application::getHeaderValue(headers, name);
}

int64_t latencyMicros(std::chrono::nanoseconds latency) {
  return std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
}

decisionRecord ipReputationBlockRecord(std::string_view appID, const domain::IncomingRequest& r, int level) {
  decisionRecord d = gateRecord(appID, r);
  d.Action = "block";
  d.Categories = {"IPReputation"};
  // Any level other than 1 is reported as level 2.
  d.MatchDetail = level == 1 ? "iprep_level1" : "iprep_level2";
  return d;
}

decisionRecord challengeRecord(std::string_view appID, const domain::IncomingRequest& r, bool forced) {
  decisionRecord d = gateRecord(appID, r);
  d.Action = "challenge";
  // A forced challenge keeps BotChallenge first and adds IPReputation as its cause.
  if (forced) {
    d.Categories = {"BotChallenge", "IPReputation"};
    d.MatchDetail = "iprep_challenge";
  } else {
    d.Categories = {"BotChallenge"};
    d.MatchDetail = "bot_challenge";
  }
  return d;
}

}  // namespace quarn::agent::decision
