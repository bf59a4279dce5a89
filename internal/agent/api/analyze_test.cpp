// decodeAnalyzeReq reads the document's events; these tests hold it to the
// reading of the built document (base::ParseJSON, then base::ReadField field
// by field), on chosen and on random documents, valid or not.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/agent/api/analyze.h"
#include "internal/base/json.h"

namespace quarn::agent::api {
namespace {

base::Result<analyzeReq> decodeFromDocument(std::string_view payload) {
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

void expectSameDecode(const std::string& doc) {
  auto got = decodeAnalyzeReq(doc);
  auto want = decodeFromDocument(doc);
  ASSERT_EQ(got.ok(), want.ok()) << doc << "\n" << (got.ok() ? want.error().message() : got.error().message());
  if (!want.ok()) {
    EXPECT_EQ(got.error().message(), want.error().message()) << doc;
    return;
  }
  const analyzeReq &g = got.value(), &w = want.value();
  EXPECT_EQ(g.Method, w.Method) << doc;
  EXPECT_EQ(g.URI, w.URI) << doc;
  EXPECT_EQ(g.Headers, w.Headers) << doc;
  EXPECT_EQ(g.RemoteAddr, w.RemoteAddr) << doc;
  EXPECT_EQ(g.Host, w.Host) << doc;
  EXPECT_EQ(g.Body, w.Body) << doc;
  EXPECT_EQ(g.BodyB64, w.BodyB64) << doc;
  EXPECT_EQ(g.BodySize, w.BodySize) << doc;
  EXPECT_EQ(g.UserAgent, w.UserAgent) << doc;
  EXPECT_EQ(g.RequestID, w.RequestID) << doc;
  EXPECT_EQ(g.JA3, w.JA3) << doc;
}

TEST(DecodeAnalyzeReq, ChosenDocumentsReadAsTheBuiltDocument) {
  const std::vector<std::string> docs = {
      R"({"method":"GET","uri":"/a","headers":{"Accept":["x","y"],"A":[]},"body_size":12})",
      // Keys without regard to case, the last one wins, null keeps.
      R"({"Method":"GET","METHOD":"PUT","method":null})",
      // A repeated key keeps its first place and its last value.
      R"({"Method":"A","method":"B","Method":"C"})",
      R"({"method":5,"method":"GET"})",
      R"({"method":"GET","method":5})",
      R"({"headers":{"A":["1"]},"headers":{"B":["2"]}})",
      R"({"headers":{"A":["1"]},"HEADERS":{"B":["2"]}})",
      R"({"headers":{"A":5,"A":["ok"]}})",
      R"({"headers":{"A":["ok"],"A":5}})",
      R"({"headers":{"A":["ok"],"B":{"x":1},"A":7}})",
      R"({"headers":{"A":null,"B":[null,"v",null]}})",
      R"({"headers":{"A":["a",1,"b"]}})",
      R"({"headers":{"A":["a",[1],{"k":2}]}})",
      R"({"headers":{"A":"text"}})",
      R"({"headers":["A"]})",
      R"({"headers":"A"})",
      R"({"headers":null,"Headers":{"x":["1"]}})",
      // Wrong types; the first field in reading order that fails is reported.
      R"({"body_size":1.5})",
      R"({"body_size":"12"})",
      R"({"body_size":18446744073709551615})",
      R"({"body_size":-9223372036854775808})",
      R"({"body_size":1e400})",
      R"({"body_size":true,"method":[]})",
      R"({"uri":{"a":[1,{"b":2}]},"method":{}})",
      R"({"ja3":false})",
      // Unknown members of any shape are passed over.
      R"({"x":{"method":"no","headers":{"A":1}},"y":[{"uri":1}],"method":"GET"})",
      // Strings: escapes, surrogate pairs, bytes that are not UTF-8.
      "{\"method\":\"G\\u00e9T\\ud83d\\ude00\\n\",\"body\":\"\xff\xfe\",\"host\":\"\xe2\x82\"}",
      "{\"h\xffst\":\"x\",\"host\":\"ok\"}",
      // Keys that fold to a field's name through non-ASCII letters.
      "{\"j\xc3\xa1" "3\":\"no\",\"body_\xc5\xbfize\":3,\"\xe2\x84\xaa" "ey\":1}",
      // Not an object, or not JSON.
      "[1]", "\"s\"", "null", "12", "true", "", "{", R"({"method":"GET",})", R"({"method":"GET"} x)",
      R"({"method":"\ud800"})", "{\"method\":\"a\x01\"}", R"({"a":1,"a":})", "{} {}",
  };
  for (const auto& d : docs) expectSameDecode(d);
}

// Random documents over the request's keys in several spellings, values of
// every type and repeated keys, each also cut short at a random point.
class DocMaker {
 public:
  explicit DocMaker(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out = "{";
    int n = pick(12);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      std::string k = topKey();
      out += base::JSONString(k) + ":";
      out += (base::EqualFold(k, "headers") && pick(4) != 0) ? headers() : value(2);
    }
    return out + "}";
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

 private:
  std::string topKey() {
    static const std::vector<std::string> keys = {
        "method", "Method", "METHOD", "uri", "URI", "headers", "Headers", "remote_addr", "host", "HOST", "body",
        "body_b64", "body_size", "Body_Size", "user_agent", "request_id", "ja3", "JA3", "other", "x"};
    return keys[static_cast<size_t>(pick(static_cast<int>(keys.size())))];
  }
  std::string scalar() {
    static const std::vector<std::string> vals = {
        "null", "true", "false", "0", "-1", "42", "1.5", "-0.0", "1e2", "18446744073709551615",
        "9223372036854775808", "-9223372036854775809", R"("")", R"("GET")", R"("a\"b\\c\u00e9")",
        R"("\ud83d\ude00")", "\"\xff\x80\"", R"("<&>")"};
    return vals[static_cast<size_t>(pick(static_cast<int>(vals.size())))];
  }
  std::string value(int depth) {
    int kind = pick(depth > 0 ? 6 : 4);
    if (kind < 4) return scalar();
    std::string out = kind == 4 ? "[" : "{";
    int n = pick(4);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      if (kind == 5) out += base::JSONString(topKey()) + ":";
      out += value(depth - 1);
    }
    return out + (kind == 4 ? "]" : "}");
  }
  std::string headers() {
    static const std::vector<std::string> names = {"Accept", "accept", "User-Agent", "user-agent", "X", "x"};
    std::string out = "{";
    int n = pick(6);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      out += base::JSONString(names[static_cast<size_t>(pick(static_cast<int>(names.size())))]) + ":";
      if (pick(5) == 0) {
        out += value(1);
        continue;
      }
      out += "[";
      int m = pick(4);
      for (int j = 0; j < m; ++j) {
        if (j) out += ',';
        out += pick(6) == 0 ? value(1) : R"("v)" + std::to_string(pick(3)) + "\"";
      }
      out += "]";
    }
    return out + "}";
  }

  std::mt19937 rng_;
};

TEST(DecodeAnalyzeReq, RandomDocumentsReadAsTheBuiltDocument) {
  DocMaker make(20261216);
  for (int i = 0; i < 3000; ++i) {
    std::string doc = make.document();
    expectSameDecode(doc);
    expectSameDecode(doc.substr(0, static_cast<size_t>(make.pick(static_cast<int>(doc.size()) + 1))));
    if (HasFatalFailure() || HasFailure()) return;
  }
}

}  // namespace
}  // namespace quarn::agent::api
