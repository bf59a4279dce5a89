// Analysis over JSON: the request document the agent HTTP API and the framed
// socket take, its answer, and the choice between the local executor and the
// remote-analysis pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/agent/runtime/executor.h"
#include "internal/application/analyze.h"
#include "internal/base/result.h"
#include "internal/domain/types.h"
#include "internal/validate/validate.h"

namespace quarn::agent::api {

class UpstreamPool;

// The analysis request document.
struct analyzeReq {
  std::string Method;
  std::string URI;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string RemoteAddr;
  std::string Host;
  std::string Body;
  std::string BodyB64;
  int64_t BodySize = 0;
  std::string UserAgent;
  std::string RequestID;
  std::string JA3;

  std::vector<validate::Field> ValidationFields() const {
    return {{"Method", "required", Method}, {"URI", "required", URI}};
  }
};

// Reads the document with the configuration reader rules (keys without regard
// to case, last wins, unknown keys ignored, wrong types fail).
base::Result<analyzeReq> decodeAnalyzeReq(std::string_view payload);
// The request document as JSON (keys in the table's order; empty members left out).
std::string encodeAnalyzeReq(const analyzeReq& r);

// The analysis core's request from the document: user agent from the first
// User-Agent header (any case) when empty, body size only above 0, the body
// from padded standard base64 when body_b64 is set (empty when it does not
// decode), else from body.
domain::IncomingRequest buildIncoming(analyzeReq&& r);

// The analysis answer: keys in byte order, `categories` and
// `mitre_techniques` null when empty, `block_until` only when set.
std::string encodeAnswer(const domain::AnalysisResult& r);

// Fixed answers.
inline constexpr std::string_view kInvalidJSONAnswer = R"({"action":"allow","error":"invalid json"})";
inline constexpr std::string_view kFailOpenAnswer =
    R"({"action":"allow","error":"upstream_unreachable","code":"UPSTREAM_UNREACHABLE"})";
inline constexpr std::string_view kPayloadTooLargeError = R"({"error":"payload too large"})";
inline constexpr std::string_view kUpstreamUnreachableError = R"({"error":"upstream unreachable"})";

// Analyze of the local executor: payload is an analysis request document;
// every problem is reported inside the answer. Its cost has no bound (the
// rule engine): on an I/O thread use AnalyzeOnLoop instead.
std::string Analyze(const runtime::localExecutor& exec, std::string_view payload);

// Analyze in two stages, for a caller on an I/O loop. AnalyzeOnLoop does what
// is bounded: it reads the document and, for a body of at most
// runtime::kInlineBodyBytes, runs the analysis up to the rule engine. It
// gives the answer when that decides the request (an unreadable or invalid
// document included), else what FinishAnalysis completes on a worker: the
// rule engine's run, or the whole analysis of a larger body. Both calls must
// get the same executor; together they answer as Analyze does.
struct PendingAnalysis {
  domain::IncomingRequest in;
  std::optional<application::RuleStage> stage;  // absent: the whole analysis is left
};
std::variant<std::string, PendingAnalysis> AnalyzeOnLoop(const runtime::localExecutor& exec,
                                                         std::string_view payload);
std::string FinishAnalysis(const runtime::localExecutor& exec, const PendingAnalysis& pending);
// The largest payload an I/O loop reads itself: room for a body at the
// inline limit, as text or in base64, with a browser's headers.
inline constexpr size_t kInlinePayloadBytes = 2 * runtime::kInlineBodyBytes;

// The in-process form: the analysis core on a copy of the executor's
// configuration, background context.
domain::AnalysisResult AnalyzeDirect(const runtime::localExecutor& exec, const domain::IncomingRequest& req);

// The answer of analyzePayload: with an error, `error` holds a JSON object
// meant as the answer body, and `status` the HTTP status for it.
struct PayloadAnswer {
  std::string body;
  int status = 200;
  bool failed = false;
  std::string error;
};

// Whether analyzePayload analyses with the local executor, when there is
// one, in this mode: in every mode but "proxy", which sends each analysis to
// the remote service.
inline bool analysesLocally(std::string_view mode) { return mode != "proxy"; }

// exec: the global executor current for this request (null without one).
// pool: null without one. Blocks on the analysis or the round trip.
PayloadAnswer analyzePayload(const runtime::localExecutor* exec, UpstreamPool* pool, std::string_view mode,
                             bool failOpen, std::string_view payload);

}  // namespace quarn::agent::api
