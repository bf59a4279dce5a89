/*
 * Turns a JSON analysis request into a JSON answer. The payload is read event by event into an
 * analyzeReq, validated, moved into the domain request and analysed in one or two stages, and the
 * result is written out by hand as JSON. AnalyzeOnLoop and FinishAnalysis split that path so that
 * the costly part can run on a worker, and Analyze simply runs both in a row. analyzePayload sits
 * on top and picks the local executor or the remote pool, turning pool failures into a fail-open
 * answer or an HTTP error.
 */
#include "internal/agent/api/analyze.h"

#include <iterator>

#include "internal/agent/api/pool.h"
#include "internal/application/analyze.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::agent::api {

namespace {

// The document's members in the order the reader of base::ParseJSON keeps
// them (a repeated key keeps its first place and takes its last value), read
// as its events arrive instead of from a built document: a request's strings
// are moved into it once. Decoding then follows base::ReadField field by
// field, and every conversion that can fail goes through base::DecodeJSON,
// so results and error texts are those of reading the built document.
class RequestReader {
 public:
  // The handlers return true in every case, so a wrong type never stops the parse. Failures are
  // kept and reported by Decode, which means a syntax error later in the document wins over a type
  // error before it.
  bool null() { return scalar(base::Json()); }
  bool boolean(bool v) { return scalar(base::Json(v)); }
  bool number_integer(int64_t v) { return scalar(base::Json(v)); }
  bool number_unsigned(uint64_t v) { return scalar(base::Json(v)); }
  bool number_float(double v, const std::string&) { return scalar(base::Json(v)); }
  bool string(std::string& v);
  bool start_object(size_t) { return open(base::Json::object()); }
  bool start_array(size_t) { return open(base::Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k);

  // Room for one member per known field. More can arise, because "uri" and "URI" are kept as two
  // members of the same field.
  RequestReader() { members_.reserve(kJA3 + 1); }

  // After a successful read.
  base::Result<analyzeReq> Decode();

 private:
  // The order is shared by kNames and by the strings table in Decode, and Decode also reports
  // errors in it. A new field needs its place in all three, and kJA3 must stay last or the loop
  // bounds change.
  enum Field { kMethod, kURI, kHeaders, kRemoteAddr, kHost, kBody, kBodyB64, kBodySize, kUserAgent, kRequestID, kJA3 };
  static constexpr std::string_view kNames[] = {"method", "uri",      "headers",    "remote_addr", "host", "body",
                                                "body_b64", "body_size", "user_agent", "request_id", "ja3"};
  // Where the next event belongs: the document itself, a member of it, a
  // header of a headers object, a value of a header's array.
  enum class Level { Root, Member, Header, HeaderValue, Done };

  struct Member {
    std::string key;
    int field = 0;
    // A string; else a scalar, or an empty array or object standing for a
    // container that is not a headers object.
    bool isString = false;
    std::string str{};
    base::Json value{};
    // A headers object: its headers, their keys in first-seen order, and
    // the first failure of each header whose last value does not decode.
    bool isHeaders = false;
    std::map<std::string, std::vector<std::string>> headers{};
    // Points at keys inside the nodes of `headers`. Map nodes keep their address when the map
    // grows or is moved, so these pointers and those in `failed` stay valid.
    std::vector<const std::string*> order{};
    std::map<const std::string*, base::Error> failed{};
  };

  bool scalar(base::Json v);
  bool open(base::Json placeholder);
  bool close();
  // try_emplace keeps the first failure: for a header value [1, {}] the error about the number
  // stays and the one about the object is dropped.
  void failHeader(base::Error e) { member_->failed.try_emplace(&header_->first, std::move(e)); }

  Level level_ = Level::Root;
  int skip_ = 0;  // depth inside a container whose contents do not matter
  // Stays empty when the document is an object; otherwise it names the type found, and Decode
  // fails with it.
  std::string_view rootType_;
  std::vector<Member> members_;
  Member* member_ = nullptr;  // the member being read (null: an unknown key)
  // The map entry of the header being read. It is set by key(), so it is valid at levels Header
  // and HeaderValue.
  std::pair<const std::string, std::vector<std::string>>* header_ = nullptr;
};

bool RequestReader::key(std::string& k) {
  if (skip_) return true;
  if (level_ == Level::Member) {
    member_ = nullptr;
    // Only an exactly equal key replaces an earlier member, and it keeps that member's place. With
    // {"uri":"/a","URI":"/b","uri":"/c"} the members end up as uri=/c, URI=/b; Decode applies them
    // in that order, so the result is /b.
    for (auto& m : members_) {
      if (m.key == k) {
        // Builds a fresh member around the old key, so nothing of the earlier value, headers or
        // failures remains.
        m = Member{std::move(m.key), m.field};
        member_ = &m;
        return true;
      }
    }
    // Known names match in any case. If none matches, member_ stays null and the value that
    // follows is dropped.
    for (int f = 0; f <= kJA3; ++f) {
      if (base::EqualFold(k, kNames[f])) {
        members_.push_back(Member{std::move(k), f});
        member_ = &members_.back();
        break;
      }
    }
  } else if (level_ == Level::Header) {
    // Header names are compared exactly here, so "Accept" and "accept" remain two headers.
    auto [it, fresh] = member_->headers.try_emplace(std::move(k));
    if (fresh) {
      member_->order.push_back(&it->first);
    } else {
      // A repeated header starts over: its old values go, and so does an old failure, since only
      // the last value counts. Its place in `order` is kept.
      it->second.clear();
      member_->failed.erase(&it->first);
    }
    header_ = &*it;
  }
  return true;
}

bool RequestReader::scalar(base::Json v) {
  if (skip_) return true;
  switch (level_) {
    case Level::Root: rootType_ = base::JSONTypeName(v); break;
    case Level::Member:
      // A null is stored as a null value, which Decode passes over as if the key were absent.
      if (member_) member_->value = std::move(v);
      break;
    case Level::Header:
      // A null header is accepted and keeps an empty value list; other scalars fail because a list
      // is needed.
      if (!v.is_null()) failHeader(base::DecodeJSON(v, header_->second));
      break;
    case Level::HeaderValue:
      if (v.is_null()) {
        // A null inside the list becomes an empty string, so the values after it keep their
        // position.
        header_->second.emplace_back();
      } else {
        std::string ignored;
        // Decoded into a throwaway string only to obtain the error for this type.
        failHeader(base::DecodeJSON(v, ignored));
      }
      break;
    case Level::Done: break;
  }
  return true;
}

bool RequestReader::string(std::string& v) {
  if (skip_) return true;
  switch (level_) {
    case Level::Root: rootType_ = "string"; break;
    case Level::Member:
      if (member_) {
        member_->isString = true;
        member_->str = std::move(v);
      }
      break;
    // A bare string is not accepted as a one-element list. An empty JSON string stands for it,
    // which avoids copying the value just to get the error.
    case Level::Header: failHeader(base::DecodeJSON(base::Json(""), header_->second)); break;
    case Level::HeaderValue: header_->second.push_back(std::move(v)); break;
    case Level::Done: break;
  }
  return true;
}

bool RequestReader::open(base::Json placeholder) {
  // Inside a skipped container only the depth is tracked. For an unknown key with [[1],{}] skip_
  // goes 1, 2, 1, 2, 1, 0, and level_ stays at Member throughout.
  if (skip_) {
    ++skip_;
    return true;
  }
  switch (level_) {
    case Level::Root:
      if (placeholder.is_object()) {
        level_ = Level::Member;
        return true;
      }
      rootType_ = "array";
      break;
    case Level::Member:
      // Only an object under "headers" is read in detail. An array there takes the placeholder
      // path below and fails in Decode.
      if (member_ && member_->field == kHeaders && placeholder.is_object()) {
        member_->isHeaders = true;
        level_ = Level::Header;
        return true;
      }
      // The empty placeholder keeps just the type, which is enough for Decode to report the
      // mismatch without storing the contents.
      if (member_) member_->value = std::move(placeholder);
      break;
    case Level::Header:
      if (placeholder.is_array()) {
        level_ = Level::HeaderValue;
        return true;
      }
      failHeader(base::DecodeJSON(placeholder, header_->second));
      break;
    case Level::HeaderValue: {
      std::string ignored;
      failHeader(base::DecodeJSON(placeholder, ignored));
      break;
    }
    case Level::Done: break;
  }
  // Reached by the cases that did not descend: level_ is unchanged, and everything up to the
  // matching close is ignored.
  skip_ = 1;
  return true;
}

bool RequestReader::close() {
  // This close belongs to a container that open() did not enter, so the level must not move.
  if (skip_) {
    --skip_;
    return true;
  }
  switch (level_) {
    case Level::Member: level_ = Level::Done; break;
    case Level::Header: level_ = Level::Member; break;
    case Level::HeaderValue: level_ = Level::Header; break;
    default: break;
  }
  return true;
}

// Call it once per reader, since it moves the strings and headers out of the members.
base::Result<analyzeReq> RequestReader::Decode() {
  if (!rootType_.empty()) return base::Error("cannot unmarshal " + std::string(rootType_) + " into analyzeReq");
  analyzeReq r;
  // Indexed by Field. The two null entries are headers and body_size, which have branches of their
  // own before the table is used.
  std::string* const strings[] = {&r.Method, &r.URI,      nullptr,      &r.RemoteAddr, &r.Host, &r.Body,
                                  &r.BodyB64, nullptr, &r.UserAgent, &r.RequestID, &r.JA3};
  // Going by field first makes the reported error independent of document order:
  // {"host":1,"method":2} fails on method. Within a field, members apply in first-seen order, so a
  // later spelling overrides an earlier one.
  for (int f = 0; f <= kJA3; ++f) {
    for (auto& m : members_) {
      // A null leaves the field alone, so {"uri":"/a","URI":null} still gives /a.
      if (m.field != f || (!m.isString && !m.isHeaders && m.value.is_null())) continue;
      base::Error err;
      if (f == kHeaders && m.isHeaders) {
        // Walks the headers in first-seen order, so the error is that of the first bad header in
        // the document, not the first by name.
        for (const std::string* k : m.order) {
          if (auto bad = m.failed.find(k); bad != m.failed.end()) {
            err = bad->second;
            break;
          }
        }
        // Replaces the whole map: a second headers object under another spelling is not merged
        // with the first.
        if (err.ok()) r.Headers = std::move(m.headers);
      } else if (f == kHeaders) {
        err = base::DecodeJSON(m.isString ? base::Json("") : m.value, r.Headers);
      } else if (f == kBodySize) {
        err = base::DecodeJSON(m.isString ? base::Json("") : m.value, r.BodySize);
      } else if (m.isString) {
        *strings[f] = std::move(m.str);
      } else {
        err = base::DecodeJSON(m.value, *strings[f]);
      }
      if (!err.ok()) return err.wrap(kNames[f]);
    }
  }
  return r;
}

}  // namespace

base::Result<analyzeReq> decodeAnalyzeReq(std::string_view payload) {
  {
    // This reader is used for the fast attempt only. If that gives up midway, the reader may
    // already hold part of the document, so the full parse below starts with a new one.
    RequestReader reader;
    if (base::TryParseJSONEventsFast(payload, reader)) return reader.Decode();
  }
  // Not a plain document (or not JSON): the full reader, with its error.
  RequestReader reader;
  if (base::Error err = base::ParseJSONEvents(payload, reader); !err.ok()) return err;
  return reader.Decode();
}

std::string encodeAnalyzeReq(const analyzeReq& r) {
  std::string out = "{";
  bool first = true;
  // Writes the comma before each key except the first, so members can be left out without leaving
  // a stray one.
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, k);
    out += ':';
  };
  auto str = [&](std::string_view k, const std::string& v) {
    // Leaving out an empty string loses nothing, because decoding gives an absent key the same
    // value.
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
    // A header without values is written as [], so its name survives a round trip.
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

// The action is "allow" even though the request was not analysed: a bad document does not block
// traffic.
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
  // The header names come out of a sorted map, hence the hint at the end. Map keys are const, so
  // the names are copied while the values are moved.
  in.Headers.reserve(r.Headers.size());
  for (auto& [name, values] : r.Headers)
    in.Headers.emplace_hint(in.Headers.end(), name,
                            domain::HeaderValues(std::make_move_iterator(values.begin()),
                                                 std::make_move_iterator(values.end())));
  in.RemoteAddr = std::move(r.RemoteAddr);
  in.Host = std::move(r.Host);
  in.RequestID = std::move(r.RequestID);
  in.JA3 = std::move(r.JA3);
  in.UserAgent = std::move(r.UserAgent);
  // An explicit user_agent wins. A User-Agent header with an empty list is passed over and the
  // search goes on.
  if (in.UserAgent.empty()) {
    for (const auto& [name, values] : in.Headers) {
      if (base::EqualFold(name, "User-Agent") && !values.empty()) {
        in.UserAgent = values.front();
        break;
      }
    }
  }
  if (r.BodySize > 0) in.BodySize = r.BodySize;
  // A non-empty body_b64 decides alone: if it fails to decode, the plain body is not used in its
  // place.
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
  // The 160 is an allowance for the fixed keys and short values; longer answers still work, at the
  // price of a reallocation.
  out.reserve(160 + r.Message.size() + r.MatchDetail.size());
  // The keys are written in sorted order by hand, so a new one has to go in at its sorted place.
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
  auto first = AnalyzeOnLoop(exec, payload);
  if (auto* answer = std::get_if<std::string>(&first)) return std::move(*answer);
  return FinishAnalysis(exec, std::get<PendingAnalysis>(first));
}

std::variant<std::string, PendingAnalysis> AnalyzeOnLoop(const runtime::localExecutor& exec,
                                                         std::string_view payload) {
  auto req = decodeAnalyzeReq(payload);
  // The reader's error text is dropped; the caller gets the fixed answer whatever was wrong.
  if (!req.ok()) return std::string(kInvalidJSONAnswer);
  // Must come before buildIncoming, which moves the fields out. An empty method or URI ends here.
  if (auto err = validate::Struct(req.value()); !err.ok()) return errorAnswer(err.message());
  PendingAnalysis pending{buildIncoming(std::move(req.value())), std::nullopt};
  // Returned with no stage set, which tells FinishAnalysis that nothing has been analysed yet.
  if (pending.in.Body.size() > runtime::kInlineBodyBytes) return pending;
  auto first = application::AnalyzeFirstStage(pending.in, exec.cfg);
  // The first stage could settle the request, so no worker is needed. Otherwise its RuleStage
  // travels with the request, and the work already done is not repeated.
  if (auto* decided = std::get_if<domain::AnalysisResult>(&first)) return encodeAnswer(*decided);
  pending.stage = std::move(std::get<application::RuleStage>(first));
  return pending;
}

std::string FinishAnalysis(const runtime::localExecutor& exec, const PendingAnalysis& pending) {
  if (!pending.stage) return encodeAnswer(AnalyzeDirect(exec, pending.in));
  return encodeAnswer(application::AnalyzeRuleStage(base::Context(), pending.in, exec.cfg, *pending.stage));
}

domain::AnalysisResult AnalyzeDirect(const runtime::localExecutor& exec, const domain::IncomingRequest& req) {
  return application::Analyze(base::Context(), req, exec.cfg);
}

PayloadAnswer analyzePayload(const runtime::localExecutor* exec, UpstreamPool* pool, std::string_view mode,
                             bool failOpen, std::string_view payload) {
  PayloadAnswer a;
  // Mode "proxy" goes to the pool even when an executor exists, and without an executor every mode
  // does. The payload limit below belongs to the pool and does not apply to local analysis.
  if (exec && analysesLocally(mode)) {
    a.body = Analyze(*exec, payload);
    return a;
  }
  // Checked before anything is sent and regardless of failOpen: an oversized payload gives 413
  // even where an unreachable pool would be answered with "allow".
  if (pool && static_cast<int64_t>(payload.size()) > pool->maxPayload()) {
    a.failed = true;
    a.status = 413;
    a.error = std::string(kPayloadTooLargeError);
    return a;
  }
  // A missing pool is turned into an error, so it takes the same way out as a failed round trip.
  base::Result<std::string> answer = pool ? pool->Analyze(payload) : base::Result<std::string>(base::Error("no pool"));
  if (answer.ok()) {
    a.body = std::move(answer.value());
    return a;
  }
  // Counts as a normal answer: `failed` stays false and the status 200, so only the body shows
  // that the upstream was not reached.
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
