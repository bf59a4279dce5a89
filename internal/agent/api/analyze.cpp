#include "internal/agent/api/analyze.h"

#include "internal/agent/api/pool.h"
#include "internal/application/analyze.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::agent::api {

base::Result<analyzeReq> decodeAnalyzeReq(std::string_view payload) {
  auto doc = base::ParseJSON(payload);
  if (!doc.ok()) return doc.error();
  const base::Json& j = doc.value();
  if (!j.is_object()) return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(j)) + " into analyzeReq");
  analyzeReq r;
  base::Error err;
  auto read = [&](std::string_view key, auto& field) {
    if (err.ok()) err = base::ReadField(j, key, field);
  };
  read("method", r.Method);
  read("uri", r.URI);
  read("headers", r.Headers);
  read("remote_addr", r.RemoteAddr);
  read("host", r.Host);
  read("body", r.Body);
  read("body_b64", r.BodyB64);
  read("body_size", r.BodySize);
  read("user_agent", r.UserAgent);
  read("request_id", r.RequestID);
  read("ja3", r.JA3);
  if (!err.ok()) return err;
  return r;
}

std::string encodeAnalyzeReq(const analyzeReq& r) {
  std::string out = "{";
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, k);
    out += ':';
  };
  auto str = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    base::AppendJSONString(out, v);
  };
  str("method", r.Method);
  str("uri", r.URI);
  if (!r.Headers.empty()) {
    key("headers");
    out += '{';
    bool firstHeader = true;
    for (const auto& [name, values] : r.Headers) {
      if (!firstHeader) out += ',';
      firstHeader = false;
      base::AppendJSONString(out, name);
      out += ":[";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        base::AppendJSONString(out, values[i]);
      }
      out += ']';
    }
    out += '}';
  }
  str("remote_addr", r.RemoteAddr);
  str("host", r.Host);
  str("body", r.Body);
  str("body_b64", r.BodyB64);
  if (r.BodySize != 0) {
    key("body_size");
    out += std::to_string(r.BodySize);
  }
  str("user_agent", r.UserAgent);
  str("request_id", r.RequestID);
  str("ja3", r.JA3);
  out += '}';
  return out;
}

namespace {

void appendStringsOrNull(std::string& out, const std::vector<std::string>& v) {
  if (v.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    base::AppendJSONString(out, v[i]);
  }
  out += ']';
}

std::string errorAnswer(std::string_view message) {
  std::string out = R"({"action":"allow","error":)";
  base::AppendJSONString(out, message);
  out += '}';
  return out;
}

}  // namespace

domain::IncomingRequest buildIncoming(analyzeReq&& r) {
  domain::IncomingRequest in;
  in.Method = std::move(r.Method);
  in.URI = std::move(r.URI);
  in.Headers = std::move(r.Headers);
  in.RemoteAddr = std::move(r.RemoteAddr);
  in.Host = std::move(r.Host);
  in.RequestID = std::move(r.RequestID);
  in.JA3 = std::move(r.JA3);
  in.UserAgent = std::move(r.UserAgent);
  if (in.UserAgent.empty()) {
    for (const auto& [name, values] : in.Headers) {
      if (base::EqualFold(name, "User-Agent") && !values.empty()) {
        in.UserAgent = values.front();
        break;
      }
    }
  }
  if (r.BodySize > 0) in.BodySize = r.BodySize;
  if (!r.BodyB64.empty()) {
    // A body that does not decode is analysed as empty.
    if (auto decoded = base::Base64StdDecodePadded(r.BodyB64)) in.Body = std::move(*decoded);
  } else {
    in.Body = std::move(r.Body);
  }
  return in;
}

std::string encodeAnswer(const domain::AnalysisResult& r) {
  std::string out;
  out.reserve(160 + r.Message.size() + r.MatchDetail.size());
  out += R"({"action":)";
  base::AppendJSONString(out, r.Action);
  out += R"(,"analyze_method":)";
  base::AppendJSONString(out, r.AnalyzeMethod);
  if (!domain::IsZero(r.BlockUntil)) {
    out += R"(,"block_until":)";
    base::AppendJSONString(out, base::FormatRFC3339Local(r.BlockUntil));
  }
  out += R"(,"categories":)";
  appendStringsOrNull(out, r.Categories);
  out += R"(,"cwe":)";
  base::AppendJSONString(out, r.CWE);
  out += R"(,"match_detail":)";
  base::AppendJSONString(out, r.MatchDetail);
  out += R"(,"message":)";
  base::AppendJSONString(out, r.Message);
  out += R"(,"mitre_techniques":)";
  appendStringsOrNull(out, r.MITRETechniques);
  out += R"(,"score":)";
  out += std::to_string(r.Score);
  out += '}';
  return out;
}

std::string Analyze(const runtime::localExecutor& exec, std::string_view payload) {
  auto req = decodeAnalyzeReq(payload);
  if (!req.ok()) return std::string(kInvalidJSONAnswer);
  if (auto err = validate::Struct(req.value()); !err.ok()) return errorAnswer(err.message());
  domain::IncomingRequest in = buildIncoming(std::move(req.value()));
  return encodeAnswer(AnalyzeDirect(exec, in));
}

domain::AnalysisResult AnalyzeDirect(const runtime::localExecutor& exec, const domain::IncomingRequest& req) {
  return application::Analyze(base::Context(), req, exec.cfg);
}

PayloadAnswer analyzePayload(const runtime::localExecutor* exec, UpstreamPool* pool, std::string_view mode,
                             bool failOpen, std::string_view payload) {
  PayloadAnswer a;
  if (exec && mode != "proxy") {
    a.body = Analyze(*exec, payload);
    return a;
  }
  if (pool && static_cast<int64_t>(payload.size()) > pool->maxPayload()) {
    a.failed = true;
    a.status = 413;
    a.error = std::string(kPayloadTooLargeError);
    return a;
  }
  base::Result<std::string> answer = pool ? pool->Analyze(payload) : base::Result<std::string>(base::Error("no pool"));
  if (answer.ok()) {
    a.body = std::move(answer.value());
    return a;
  }
  if (failOpen) {
    a.body = std::string(kFailOpenAnswer);
    return a;
  }
  a.failed = true;
  a.status = 502;
  a.error = std::string(kUpstreamUnreachableError);
  return a;
}

}  // namespace quarn::agent::api
