// Field rules through a per-route listener: a loopback origin written here
// that echoes what it got and answers with encrypted bodies and fields, the
// real rule set analysing every request, our own HTTP client as the browser.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/agent/decision/queue.h"
#include "internal/agent/fieldrules/aes.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/proxy/test_client.h"
#include "internal/agent/proxy/test_origin.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/base/json.h"
#include "internal/base/mediatype.h"
#include "internal/base/multipart.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace quarn::agent::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Recorded;
using testing::Reply;
using testing::TestOrigin;
using testsupport::LogCapture;

// Drives HTTP requests through one per-route listener and compares what the client got back, what
// the origin received, and what the analysis and the decision record saw. SetUp decodes the path
// rules, puts them into a copy of the shared executor, starts proxy and origin, opens the listener
// and points a client at it. The key here is shared by the rules, seal and open, so a test can
// make ciphertext for the proxy and read what the proxy encrypted. Analysed requests arrive
// through a callback guarded by mu_, records through the shared decision queue, which SetUp
// empties first.
const std::string kKey = "8f3c2a1b0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a";

// Standard base64 can contain '+', which a form parser reads as a space, so the form tests pass
// the result through QueryEscape. JSON and multipart bodies take it as it is.
std::string seal(std::string_view plain) {
  auto k = fieldrules::aesKeyFromHex(kKey);
  auto s = fieldrules::aesGCMEncrypt(*k, plain);
  return base::Base64StdEncode(*s);
}

// A failure comes back as text in angle brackets, so a comparison with the expected plaintext
// fails and prints the reason.
std::string open(std::string_view b64) {
  auto env = base::Base64StdDecodePadded(b64);
  if (!env) return "<bad base64>";
  auto p = fieldrules::aesGCMDecrypt(*fieldrules::aesKeyFromHex(kKey), *env);
  return p.ok() ? *p : "<" + p.error().message() + ">";
}

// The length is counted from the body, so a sealed body of whatever size is framed correctly.
Reply answer(int status, const std::string& type, const std::string& body) {
  return Reply{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nContent-Type: " + type + "\r\n\r\n" + body};
}

// The origin: encrypted answers on the response paths, "echo" elsewhere.
Reply origin(const Recorded& r) {
  // The space before and the line break after the base64 check that surrounding whitespace does
  // not stop the decryption.
  if (r.target == "/whole") return answer(200, "application/json", " " + seal(R"({ "b": 1, "a": 2 })") + "\r\n");
  if (r.target == "/fields") {
    // The id is 2^53 + 1, which a double cannot hold: read as one it would come back ending in
    // 992. The keys stand out of order so that sorting shows.
    return answer(201, "application/json; charset=utf-8",
                  R"({"z":1,"id":9007199254740993,"data":{"token":")" + seal("open") + R"("}})");
  }
  return answer(200, "text/plain", "echo");
}

// Header names match without regard to case. A missing header and an empty one both give "".
std::string header(const ClientResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

class FieldRulesRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = base::ParseJSON(R"([
      {"path":"/submit","field_rules":[
        {"field":"comment","action":"decrypt_aes","aes_key":")" + kKey + R"("},
        {"field":"card","action":"mask"},
        {"field":"ssn","action":"encrypt_aes","aes_key":")" + kKey + R"(","methods":["POST"]}]},
      {"path":"/upload","field_rules":[{"field":"doc","source":"multipart","action":"decrypt_aes","aes_key":")" +
                               kKey + R"("}]},
      {"path":"/whole","response_decrypt_aes":")" + kKey + R"(","response_field_rules":[{"field":"a","aes_key":")" +
                               kKey + R"("}]},
      {"path":"/fields","response_field_rules":[{"field":"data.token","action":"decrypt_aes","aes_key":")" + kKey +
                               R"("}]},
      {"path":"/badkey","response_decrypt_aes":")" + kKey.substr(0, 62) + R"("}])");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // The /badkey entry has 62 hex digits, 31 bytes. Decoding must still accept it:
    // ResponsesComeBackDecrypted expects the length error in the log when an answer is handled.
    auto list = engine::decodePathExceptions(*doc);
    ASSERT_TRUE(list.ok()) << list.error().message();
    // A copy, so the path rules stay out of the executor that other tests share.
    runtime::localExecutor e = *testing::globalExecutor();
    e.cfg.PathExceptions = std::make_shared<const std::vector<engine::PathExceptionConfig>>(std::move(*list));

    ProxyOptions o = testing::offline();
    o.observeAnalysis = [this](const domain::IncomingRequest& r) {
      std::lock_guard lock(mu_);
      analysed_.push_back(r);
    };
    auto holder = std::make_shared<runtime::ExecutorHolder>(std::make_shared<const runtime::localExecutor>(std::move(e)));
    auto p = newInlineProxy(base::Context(), "", holder, "", "", std::move(o));
    ASSERT_TRUE(p.ok()) << p.error().message();
    proxy_ = *p;
    origin_ = std::make_unique<TestOrigin>(origin);

    BundleApp a;
    a.AppID = "shop";
    a.Upstream = origin_->url();
    // Block mode is what lets the injection test expect a 403.
    a.Mode = "block";
    auto r = newAppRoute(a);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string bound;
    {
      // routeMu covers both opening the listener and reading perRoutes. The braces release it
      // before any request is sent.
      std::lock_guard lock(proxy_->routeMu);
      ASSERT_TRUE(proxy_->openPerRouteListener("127.0.0.1:0", *r).ok());
      // Port 0 lets the system choose a free port. The map keeps the requested address as its key,
      // so the real port comes from the listener itself.
      bound = proxy_->perRoutes["127.0.0.1:0"]->ln.Addr();
    }
    RouteClientSettings s;
    s.host = "127.0.0.1";
    s.port = bound.substr(bound.rfind(':') + 1);
    auto c = NewRouteClient(s);
    ASSERT_TRUE(c.ok());
    client_ = *c;
    // Records of earlier tests are not this test's.
    while (decision::DecisionQueue().Pop(0ns)) {
    }
  }
  // TearDown also runs when an ASSERT ended SetUp early, and then proxy_ may still be null.
  void TearDown() override {
    if (proxy_) proxy_->shutdownPerRoutes();
  }

  ClientResponse send(const std::string& method, const std::string& target, std::string body = "",
                      const std::string& type = "") {
    ClientRequest req;
    req.method = method;
    req.target = target;
    req.headers = {{"Host", "shop.example"}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                   {"Accept", "text/html"}};
    if (!type.empty()) req.headers.emplace_back("Content-Type", type);
    req.body = std::move(body);
    auto r = DoSync(*client_, std::move(req), std::chrono::steady_clock::now() + 60s);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A failed exchange is reported above and yields an empty response, so the test carries on.
    return r.ok() ? *r : ClientResponse{};
  }

  // The last analysed request for uri.
  domain::IncomingRequest analysedFor(const std::string& uri) {
    std::lock_guard lock(mu_);
    // Searching from the newest entry gives the latest analysis when a URI was sent more than
    // once.
    for (auto it = analysed_.rbegin(); it != analysed_.rend(); ++it) {
      if (it->URI == uri) return *it;
    }
    return {};
  }

  // The next decision record for uri (others are skipped).
  std::optional<decision::decisionRecord> recordFor(const std::string& uri) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      // Pop takes the record off the queue, so one skipped here is gone. Ask for records in the
      // order the requests were sent.
      auto d = decision::DecisionQueue().Pop(1s);
      if (d && d->URI == uri) return d;
    }
    return std::nullopt;
  }

  // The last request the origin got for target.
  Recorded received(const std::string& target) {
    // The origin is new for each test and the targets looked up are sent once, so at most one
    // entry matches. An empty target in the result means the origin never got the request.
    for (const auto& r : origin_->requests()) {
      if (r.target == target) return r;
    }
    return {};
  }

  LogCapture log_;
  std::shared_ptr<inlineProxy> proxy_;
  std::unique_ptr<TestOrigin> origin_;
  std::shared_ptr<RouteClient> client_;
  std::mutex mu_;
  std::vector<domain::IncomingRequest> analysed_;
};

TEST_F(FieldRulesRouteTest, AnInjectionInsideAnEncryptedFieldIsBlocked) {
  const std::string body = "comment=" + base::QueryEscape(seal("1' OR '1'='1' union select 1,2--"));
  auto blocked = send("POST", "/submit", body, "application/x-www-form-urlencoded");
  EXPECT_EQ(blocked.status, 403);
  // Nothing found: the request was stopped before it was forwarded.
  EXPECT_EQ(received("/submit").target, "");
  // The ciphertext alone, on a path without rules, is no attack.
  auto plain = send("POST", "/elsewhere", body, "application/x-www-form-urlencoded");
  EXPECT_EQ(plain.status, 200);
  // Without rules for the path, the body arrives byte for byte, escapes included.
  EXPECT_EQ(received("/elsewhere").body, body);
}

TEST_F(FieldRulesRouteTest, FieldsReachTheUpstreamAndTheRecordHoldsTheMaskedPreview) {
  // The fields go out as ssn, comment, card and must arrive as card, comment, ssn, which shows the
  // sorting.
  const std::string body = "ssn=123-45-6789&comment=" + base::QueryEscape(seal("hello world")) + "&card=4111111111111111";
  auto r = send("POST", "/submit", body, "application/x-www-form-urlencoded");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "echo");

  // Decrypted, re-encoded with sorted keys, then ssn encrypted for the upstream.
  const Recorded got = received("/submit");
  auto pairs = base::ParseQuery(got.body);
  ASSERT_TRUE(pairs.error.ok()) << got.body;
  ASSERT_EQ(pairs.pairs.size(), 3u) << got.body;
  // The mask applies to what the analysis and the record see; the upstream still needs the real
  // number.
  EXPECT_EQ(pairs.pairs[0], (std::pair<std::string, std::string>{"card", "4111111111111111"}));
  EXPECT_EQ(pairs.pairs[1], (std::pair<std::string, std::string>{"comment", "hello world"}));
  EXPECT_EQ(pairs.pairs[2].first, "ssn");
  EXPECT_EQ(open(pairs.pairs[2].second), "123-45-6789");
  EXPECT_EQ(got.header("Content-Type"), "application/x-www-form-urlencoded");

  // The analysis and the record see the decrypted body with the card masked.
  const std::string decrypted = "card=4111111111111111&comment=hello+world&ssn=123-45-6789";
  const std::string masked = "card=[MASKED]&comment=hello+world&ssn=123-45-6789";
  auto a = analysedFor("/submit");
  EXPECT_EQ(a.Body, masked);
  // The size is that of the decrypted body before masking. The 16-digit card becomes the 8
  // characters of [MASKED], so the masked text is 8 shorter.
  EXPECT_EQ(a.BodySize, static_cast<int64_t>(decrypted.size()));
  auto d = recordFor("/submit");
  ASSERT_TRUE(d);
  // The record leaves the host: the ssn field is masked there too, by its name.
  EXPECT_EQ(d->BodyPreview, "card=[MASKED]&comment=hello+world&ssn=[MASKED]");
  EXPECT_EQ(d->BodySize, static_cast<int64_t>(decrypted.size()));
  EXPECT_EQ(d->ContentType, "form");
  EXPECT_EQ(d->Action, "allow");

  // A long form: a firing mask leaves the analysis the first 512 characters,
  // masked; without one it sees the whole body. The upstream gets it whole.
  const std::string pad(2000, 'x');
  send("POST", "/submit?long", "card=4111&pad=" + pad, "application/x-www-form-urlencoded");
  // The cut comes before the mask. "card=4111&pad=" takes 14 of the 512 characters, leaving 498 of
  // the padding; masking then turns 4 digits into 8 characters, so the analysed text is 516 long.
  EXPECT_EQ(analysedFor("/submit?long").Body, "card=[MASKED]&pad=" + pad.substr(0, 512 - 14));
  EXPECT_EQ(received("/submit?long").body, "card=4111&pad=" + pad);
  send("POST", "/submit?nomask", "name=4111&pad=" + pad, "application/x-www-form-urlencoded");
  // No rule names the field "name", so no mask fires and nothing is cut.
  EXPECT_EQ(analysedFor("/submit?nomask").Body, "name=4111&pad=" + pad);

  // A failing field is logged and travels as it came.
  send("POST", "/submit?bad", "comment=notsealed", "application/x-www-form-urlencoded");
  EXPECT_EQ(received("/submit?bad").body, "comment=notsealed");
  EXPECT_TRUE(LogCapture::Contains("[field-rule] decrypt_aes on form field \"comment\": illegal base64 data"));
}

TEST_F(FieldRulesRouteTest, AMultipartBodyTravelsWithItsNewBoundary) {
  const std::string body = "--B0und\r\nContent-Disposition: form-data; name=\"doc\"\r\n\r\n" + seal("secret doc") +
                           "\r\n--B0und\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nplain\r\n--B0und--\r\n";
  auto r = send("POST", "/upload", body, "multipart/form-data; boundary=B0und");
  EXPECT_EQ(r.status, 200);
  const Recorded got = received("/upload");
  auto type = base::ParseMediaType(got.header("Content-Type").value_or(""));
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(type->type, "multipart/form-data");
  // The body was written again under a new boundary, so it can be split only with the one from the
  // received header. With the old "B0und" the origin would find no parts.
  const std::string boundary = type->params["boundary"];
  EXPECT_EQ(boundary.size(), 60u);
  base::MultipartReader reader(got.body, boundary);
  std::vector<std::string> parts;
  for (;;) {
    auto next = reader.NextPart();
    ASSERT_TRUE(next.ok()) << next.error().message();
    // The end flag marks the closing boundary. A malformed body fails the ASSERT above instead of
    // looping.
    if (next->end) break;
    parts.push_back(next->part.FormName() + "=" + std::string(next->part.content));
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"doc=secret doc", "other=plain"}));
  // The analysis gets the parts as name=value pairs joined by '&', not the raw multipart text.
  EXPECT_EQ(analysedFor("/upload").Body, "doc=secret doc&other=plain");
}

TEST_F(FieldRulesRouteTest, ResponsesComeBackDecrypted) {
  // The whole body: a JSON plaintext sniffs as text, so the JSON-field step
  // leaves it exactly as decrypted.
  auto whole = send("GET", "/whole");
  EXPECT_EQ(whole.status, 200);
  // Key "b" still precedes "a" and the inner spaces survive, although the path also has a rule for
  // field "a".
  EXPECT_EQ(whole.body, R"({ "b": 1, "a": 2 })");
  EXPECT_EQ(header(whole, "Content-Type"), "text/plain; charset=utf-8");
  // The length must be set anew: the origin's counted the base64 text and its whitespace.
  EXPECT_EQ(header(whole, "Content-Length"), std::to_string(whole.body.size()));

  // JSON fields: decrypted, re-written with sorted keys, integers exact.
  auto fields = send("GET", "/fields");
  EXPECT_EQ(fields.status, 201);
  // The origin sent z, id, data; they return as data, id, z.
  EXPECT_EQ(fields.body, R"({"data":{"token":"open"},"id":9007199254740993,"z":1})");
  EXPECT_EQ(header(fields, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(header(fields, "Content-Length"), std::to_string(fields.body.size()));

  // A key of 31 bytes: logged, the answer as the upstream sent it, no key in the log.
  auto bad = send("GET", "/badkey");
  EXPECT_EQ(bad.body, "echo");
  EXPECT_EQ(header(bad, "Content-Type"), "text/plain");
  EXPECT_TRUE(LogCapture::Contains(
      "[inline-proxy] response decrypt error for /badkey: AES-256 key must be 32 bytes, got 31"));
  // The shortened key begins with the same 16 digits, so this search would find it in the log as
  // well.
  EXPECT_FALSE(LogCapture::Contains(kKey.substr(0, 16)));
}

}  // namespace
}  // namespace quarn::agent::proxy
