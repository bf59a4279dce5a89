// Decision records: one per request that reaches the request pipeline, made
// on the request's task and handed to the decision queue by value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/types.h"

namespace quarn::agent::decision {

struct decisionRecord {
  std::string AppID;
  std::string Host;
  std::string Method;
  std::string URI;
  std::string RemoteIP;
  std::string UserAgent;
  std::string ContentType;  // class from normalizeContentType
  std::string Action;       // "allow", "log", "block", "monitor", "challenge", "upstream_error"
  int64_t Score = 0;
  std::vector<std::string> Categories;
  std::string CWE;
  std::string MatchDetail;
  std::string AnalyzeMethod;
  int64_t BodySize = 0;
  int64_t LatencyUs = 0;
  std::string BodyPreview;
  std::chrono::system_clock::time_point Time;
};

// The class of a Content-Type value: "form", "json", "xml", "text", "graphql",
// "grpc", "multipart", "binary", empty, or the base type cut to 64 bytes.
std::string normalizeContentType(std::string_view contentType);

// The first value of the first header of that name (any case) that has one;
// empty for an empty name or none.
std::string headerValue(const domain::HeaderMap& headers, std::string_view name);

// Handling time in whole microseconds, rounded down.
int64_t latencyMicros(std::chrono::nanoseconds latency);

// The two records of the request gate. Method "GET" and URI "/" stand in for
// empty ones; latency and content type stay empty.
// level: 1 or 2, the reputation list that blocked.
decisionRecord ipReputationBlockRecord(std::string_view appID, const domain::IncomingRequest& r, int level);
// forced: the challenge was forced by IP reputation.
decisionRecord challengeRecord(std::string_view appID, const domain::IncomingRequest& r, bool forced);

}  // namespace quarn::agent::decision
