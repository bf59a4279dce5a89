#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <future>

#include "internal/agent/api/analyze.h"
#include "internal/agent/api/handler.h"
#include "internal/agent/api/serve.h"
#include "internal/agent/api/test_support.h"
#include "internal/agent/bundle/intake.h"
#include "internal/agent/runtime/listener.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::agent::api {
namespace {

using namespace testing;

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  bool has(std::string_view header) const {
    return base::ToLower(head).find(base::ToLower(std::string(header)) + ":") != std::string::npos;
  }
};

Answer parseAnswer(const std::string& all) {
  Answer a;
  size_t end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(all.substr(9, 3));
  a.head = all.substr(0, end);
  a.body = all.substr(end + 4);
  return a;
}

// One request on a fresh connection (Connection: close), read to the end.
Answer roundTrip(int fd, const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& extra = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n" + extra;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  EXPECT_TRUE(WriteAll(fd, req));
  std::string all = ReadN(fd, 64u << 20, 30s);
  ::close(fd);
  return parseAnswer(all);
}

class FakeDataplane : public HostRouter {
 public:
  bool Handle(const HostRequest& req) override {
    if (req.path != "/api/ebpf/status") return false;
    const auto& ex = req.ex;
    httpserver::Response r;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = R"({"running":true})";
    ex->Respond(std::move(r));
    return true;
  }
};

// An exchange with only a request target, for code that reads requests.
class RecordingExchange final : public httpserver::Exchange {
 public:
  explicit RecordingExchange(std::string target) { req_.target = std::move(target); }
  httpserver::Request& request() override { return req_; }
  void Respond(httpserver::Response) override {}
  void StartStream(int, httpserver::Headers) override {}
  void StartEndlessStream(int, httpserver::Headers) override {}
  void Write(std::string, std::function<void(bool)> done) override {
    if (done) done(false);
  }
  void End() override {}
  bool ClientGone() const override { return false; }

 private:
  httpserver::Request req_;
};

class AgentAPITest : public ::testing::Test {
 protected:
  void start(HandlerParams hp) {
    ctx_ = base::Context::WithCancel();
    auto tcp = runtime::ListenTCPPlain("127.0.0.1:0");
    ASSERT_TRUE(tcp.ok());
    tcp_ = std::move(tcp.value());
    port_ = static_cast<uint16_t>(std::stoi(tcp_.Addr().substr(tcp_.Addr().rfind(':') + 1)));
    auto unixLn = runtime::ListenUnix(dir_ / "api.sock");
    ASSERT_TRUE(unixLn.ok());
    unix_ = std::move(unixLn.value());
    server_ = StartAgentAPI(ctx_, std::move(hp), {{unix_.fd(), "unix://x"}, {tcp_.fd(), "http://x"}}, nullptr);
  }
  void TearDown() override {
    ctx_.Cancel();
    tcp_.Close();
    unix_.Close();
    ::unlink((dir_ / "api.sock").c_str());
    // The shutdown task ends the server; wait for its connections to go.
    for (int i = 0; i < 2000 && server_ && server_->Connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  Answer http(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& extra = "") {
    return roundTrip(ConnectTCP(port_), method, target, body, extra);
  }
  Answer overUnix(const std::string& method, const std::string& target, const std::string& body = "") {
    return roundTrip(ConnectUnix(dir_ / "api.sock"), method, target, body);
  }
  HandlerParams local() {
    HandlerParams hp;
    hp.exec = MakeExecutor();
    hp.mode = "local";
    return hp;
  }

  TempDir dir_;
  base::Context ctx_;
  runtime::Listener tcp_, unix_;
  uint16_t port_ = 0;
  std::shared_ptr<httpserver::Server> server_;
};

TEST_F(AgentAPITest, RoutesMethodsAndRouters) {
  HandlerParams hp = local();
  hp.routers.dataplane = std::make_shared<FakeDataplane>();
  start(std::move(hp));
  struct Case {
    std::string method, target, body;
    int status;
    std::string wantBody;
    bool json;
  };
  const Case cases[] = {
      {"GET", "/healthz", "", 200, R"({"ok":true})", true},
      {"DELETE", "/healthz?probe=1", "", 200, R"({"ok":true})", true},
      {"GET", "/v1/analyze", "", 405, "", false},
      {"POST", "/v1/analyze", "", 400, R"({"error":"empty payload"})", true},
      {"POST", "/v1/analyze", "not json", 200, R"({"action":"allow","error":"invalid json"})", true},
      {"POST", "/v1/analyze", R"({"method":"GET","uri":""})", 200, R"({"action":"allow","error":"uRI: is required"})",
       true},
      {"POST", "/v1/analyze", R"({"uri":"/"})", 200, R"({"action":"allow","error":"method: is required"})", true},
      {"GET", "/api/ebpf/status", "", 200, R"({"running":true})", true},
      {"GET", "/nothing", "", 404, "", false},
  };
  for (const auto& c : cases) {
    Answer a = http(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.wantBody) << c.method << " " << c.target;
    EXPECT_EQ(a.has("Content-Type"), c.json) << c.method << " " << c.target << "\n" << a.head;
    EXPECT_NE(a.head.find("Server: quarn-agent"), std::string::npos);
  }
  // The unix socket serves the same handler.
  EXPECT_EQ(overUnix("GET", "/healthz").body, R"({"ok":true})");
}

// What the host-API routers see of a request target.
TEST(HostRequest, PathIsDecodedAndCleanedWithItsTrailingSlash) {
  struct Case {
    const char* target;
    const char* path;  // null: no router sees it
    const char* query;
  };
  const Case cases[] = {
      {"/api/ebpf/status", "/api/ebpf/status", ""},
      {"/api/ebpf/status/", "/api/ebpf/status/", ""},
      {"/api/ebpf/status?x=1&y", "/api/ebpf/status", "x=1&y"},
      {"/api/ebpf/status/?", "/api/ebpf/status/", ""},
      {"/api//ebpf/./status", "/api/ebpf/status", ""},
      {"/api/ebpf/x/../status", "/api/ebpf/status", ""},
      {"/../api/ebpf", "/api/ebpf", ""},
      {"/api/ebpf%2Fstatus", "/api/ebpf/status", ""},
      {"/api/ebpf/a%20b?q=%20", "/api/ebpf/a b", "q=%20"},
      {"/api/ebpf/%zz", nullptr, ""},
      {"", "/", ""},
      {"/", "/", ""},
      {"//", "/", ""},
  };
  for (const auto& c : cases) {
    auto ex = std::make_shared<RecordingExchange>(c.target);
    std::shared_ptr<httpserver::Exchange> base = ex;
    auto hr = hostRequestOf(base);
    ASSERT_EQ(hr.has_value(), c.path != nullptr) << c.target;
    if (!hr) continue;
    EXPECT_EQ(hr->path, c.path) << c.target;
    EXPECT_EQ(hr->rawQuery, c.query) << c.target;
  }
}

TEST_F(AgentAPITest, WithoutDataplaneTheStatusRouteIsUnknown) {
  start(local());
  EXPECT_EQ(http("GET", "/api/ebpf/status").status, 404);
}

TEST_F(AgentAPITest, AnalyzeAnswersInKeyOrderAndModuleBlocks) {
  start(local());
  Answer a = http("POST", "/v1/analyze", R"({"method":"GET","uri":"/search?q=1%27%20UNION%20SELECT%20username%2C%20password%20FROM%20users--%20","remote_addr":"198.51.100.7"})");
  ASSERT_EQ(a.status, 200);
  auto doc = base::ParseJSON(a.body);
  ASSERT_TRUE(doc.ok()) << a.body;
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"action", "analyze_method", "categories", "cwe",
                                         "match_detail", "message", "mitre_techniques", "score"};
  EXPECT_EQ(keys, want) << a.body;
  EXPECT_EQ((*doc)["action"], "block") << a.body;

  // The module endpoint: a block is a 403 page, anything else 204 without a body.
  Answer blocked = http("GET", "/v1/analyze-nginx", "", "X-Quarn-URI: /search?q=1%27%20UNION%20SELECT%20username%2C%20password%20FROM%20users--%20\r\nX-Quarn-Remote: 198.51.100.7\r\n");
  EXPECT_EQ(blocked.status, 403);
  Answer clean = http("POST", "/v1/analyze-nginx", "", "X-Quarn-URI: /index.html\r\n");
  EXPECT_EQ(clean.status, 204);
  EXPECT_TRUE(clean.body.empty());
  EXPECT_FALSE(clean.has("Content-Type"));
}

// With the only worker held, what the loop can decide alone is answered at
// once and the rest waits for the worker, on /v1/analyze (every answer the
// one-call analysis's answer of the same request) and on the module
// endpoint.
TEST_F(AgentAPITest, SmallAnalysesAnswerOnTheLoopTheRestOnAWorker) {
  HandlerParams hp = local();
  const auto skipping = hp.exec->Load();
  ASSERT_TRUE(skipping);
  ASSERT_TRUE(skipping->cfg.SkipRuleEngineWhenSemanticClean);
  // The same set-up with the rule engine run on every request the semantic
  // scan does not block.
  auto always = std::make_shared<runtime::localExecutor>(*skipping);
  always->cfg.SkipRuleEngineWhenSemanticClean = false;
  hp.workers = std::make_shared<runtime::WorkerPool>(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  hp.workers->Submit([released] { released.wait(); });
  start(hp);

  auto doc = [](const std::string& uri, const std::string& addr, const std::string& body = "") {
    std::string d = R"({"method":")" + std::string(body.empty() ? "GET" : "POST") + R"(","uri":)";
    base::AppendJSONString(d, uri);
    d += R"(,"remote_addr":")" + addr + R"js(","headers":{"User-Agent":["Mozilla/5.0 (X11; Linux x86_64)"]})js";
    if (!body.empty()) {
      d += R"(,"body":)";
      base::AppendJSONString(d, body);
    }
    return d + "}";
  };
  std::string form;
  for (int i = 0; form.size() <= runtime::kInlineBodyBytes; ++i) form += "field" + std::to_string(i) + "=plain+words&";
  const std::string sqli = "/search?q=1%27%20UNION%20SELECT%20username%2C%20password%20FROM%20users--%20";
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> payload;  // for a client address
    bool ruleEngineAlways;
    bool onLoop;
    // Else 0: the module endpoint's status for the payload's URI.
    int moduleStatus = 0;
  };
  auto uriOf = [&](const std::string& payload) { return (*base::ParseJSON(payload))["uri"].get<std::string>(); };
  const std::vector<Case> cases = {
      {"clean GET", [&](const std::string& a) { return doc("/products?page=2", a); }, false, true},
      {"semantic block", [&](const std::string& a) { return doc(sqli, a); }, false, true},
      {"semantic block, rule engine always", [&](const std::string& a) { return doc(sqli, a); }, true, true},
      {"not JSON", [](const std::string&) { return std::string("{\"method\":"); }, false, true},
      {"no method", [](const std::string& a) { return R"({"uri":"/","remote_addr":")" + a + R"("})"; }, false, true},
      {"clean GET, rule engine always", [&](const std::string& a) { return doc("/products?page=2", a); }, true,
       false},
      {"body over the inline limit", [&](const std::string& a) { return doc("/form", a, form); }, false, false},
      {"module, clean", [&](const std::string& a) { return doc("/products?page=2", a); }, false, true, 204},
      {"module, semantic block", [&](const std::string& a) { return doc(sqli, a); }, false, true, 403},
      {"module, clean, rule engine always", [&](const std::string& a) { return doc("/products?page=2", a); }, true,
       false, 204},
  };

  struct Sent {
    int fd;
    int status;
    std::string body;  // for /v1/analyze
  };
  auto check = [](const Sent& s) {
    Answer a = parseAnswer(ReadN(s.fd, 64u << 10, 30s));
    ::close(s.fd);
    EXPECT_EQ(a.status, s.status);
    if (s.status == 200) EXPECT_EQ(a.body, s.body);
  };
  std::vector<Sent> waiting;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const runtime::localExecutor& exec = cases[i].ruleEngineAlways ? *always : *skipping;
    hp.exec->Publish(cases[i].ruleEngineAlways ? std::shared_ptr<const runtime::localExecutor>(always) : skipping);
    const std::string addr = "203.0.113." + std::to_string(10 + i);
    const std::string payload = cases[i].payload(addr);
    Sent sent{ConnectTCP(port_), 200, ""};
    ASSERT_GE(sent.fd, 0);
    if (cases[i].moduleStatus != 0) {
      sent.status = cases[i].moduleStatus;
      ASSERT_TRUE(WriteAll(sent.fd, "GET /v1/analyze-nginx HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n"
                                    "X-Quarn-URI: " + uriOf(payload) + "\r\nX-Quarn-Remote: " + addr + "\r\n\r\n"));
    } else {
      // The reference from another address: neither counts toward the
      // other's block window.
      sent.body = Analyze(exec, cases[i].payload("198.51.100." + std::to_string(10 + i)));
      ASSERT_TRUE(WriteAll(sent.fd, "POST /v1/analyze HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n"
                                    "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload));
    }
    if (cases[i].onLoop) {
      check(sent);
      continue;
    }
    pollfd pfd{sent.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 300), 0) << "answered without a worker";
    waiting.push_back(sent);
  }
  release.set_value();
  for (const Sent& s : waiting) check(s);
}

TEST(AnalyzeRequest, IncomingRequestFromTheDocument) {
  auto req = decodeAnalyzeReq(
      R"({"Method":"POST","uri":"/a","headers":{"user-AGENT":["ua-1","ua-2"]},"body":"plain","body_b64":"cGxhaW4=!","body_size":-4})");
  ASSERT_TRUE(req.ok());
  auto in = buildIncoming(std::move(req.value()));
  EXPECT_EQ(in.Method, "POST");
  EXPECT_EQ(in.UserAgent, "ua-1");
  EXPECT_EQ(in.Body, "");  // invalid base64 wins over body and gives nothing
  EXPECT_EQ(in.BodySize, 0);

  in = buildIncoming(decodeAnalyzeReq(R"({"body":"plain","body_b64":"aGk=","body_size":9,"user_agent":"x"})").value());
  EXPECT_EQ(in.Body, "hi");
  EXPECT_EQ(in.BodySize, 9);
  EXPECT_EQ(in.UserAgent, "x");
  // Unpadded base64 is not standard base64 here.
  in = buildIncoming(decodeAnalyzeReq(R"({"body":"plain","body_b64":"aGk"})").value());
  EXPECT_EQ(in.Body, "");
  in = buildIncoming(decodeAnalyzeReq(R"({"body":"plain"})").value());
  EXPECT_EQ(in.Body, "plain");
  EXPECT_FALSE(decodeAnalyzeReq(R"({"body_size":1.5})").ok());
  EXPECT_FALSE(decodeAnalyzeReq(R"([1])").ok());
}

TEST(AnalyzeAnswer, BlockUntilOnlyWithABlockTime) {
  ::setenv("TZ", "XST-2", 1);
  ::tzset();
  domain::AnalysisResult r;
  r.Action = "allow";
  EXPECT_EQ(encodeAnswer(r),
            R"({"action":"allow","analyze_method":"","categories":null,"cwe":"","match_detail":"","message":"","mitre_techniques":null,"score":0})");
  r.Action = "block";
  r.Score = 9;
  r.Categories = {"sqli"};
  r.MITRETechniques = {"T1190"};
  r.BlockUntil = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  EXPECT_EQ(encodeAnswer(r),
            R"({"action":"block","analyze_method":"","block_until":"2023-11-15T00:13:20+02:00","categories":["sqli"],"cwe":"","match_detail":"","message":"","mitre_techniques":["T1190"],"score":9})");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(AgentAPITest, RemotePathModuleAnswersAndPayloadEncoding) {
  FrameService svc(PKI());
  svc.answer = R"({"action":"block","score":7,"categories":["sqli"],"analyze_method":"waf"})";
  HandlerParams hp;
  hp.pool = MakePool(svc.addr(), 2, 5s, 4096);
  hp.mode = "proxy";
  start(std::move(hp));

  // Non-UTF-8 bytes travel as U+FFFD; headers lower-cased without the module's own.
  Answer a = http("PUT", "/v1/analyze-nginx?q=1", std::string("a\xff") + "b",
                  "X-Quarn-Host: shop.example\r\nX-Quarn-UA: curl/8\r\nX-Custom: one\r\nx-custom: two\r\n");
  EXPECT_EQ(a.status, 403);  // no block page builder installed here: no body
  auto sent = svc.payloads();
  ASSERT_EQ(sent.size(), 1u);
  auto doc = base::ParseJSON(sent[0]);
  ASSERT_TRUE(doc.ok()) << sent[0];
  EXPECT_EQ((*doc)["method"], "PUT");
  EXPECT_EQ((*doc)["uri"], "/v1/analyze-nginx?q=1");
  EXPECT_EQ((*doc)["host"], "shop.example");
  EXPECT_EQ((*doc)["user_agent"], "curl/8");
  EXPECT_EQ((*doc)["body"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ((*doc)["body_size"], 3);
  EXPECT_EQ((*doc)["headers"]["x-custom"], base::Json::array({"one", "two"}));
  EXPECT_FALSE((*doc)["headers"].contains("host"));
  EXPECT_FALSE((*doc)["headers"].contains("content-length"));
  EXPECT_FALSE((*doc)["headers"].contains("x-quarn-host"));

  // Over the pool's payload limit: 413 on both endpoints, no body on the module's.
  std::string big(5000, 'x');
  Answer tooBig = http("POST", "/v1/analyze-nginx", big);
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_TRUE(tooBig.body.empty());
  Answer tooBigJSON = http("POST", "/v1/analyze", big);
  EXPECT_EQ(tooBigJSON.status, 413);
  EXPECT_EQ(tooBigJSON.body, R"({"error":"payload too large"})");
}

TEST_F(AgentAPITest, UnreachableServiceWithAndWithoutFailOpen) {
  for (bool failOpen : {false, true}) {
    HandlerParams hp;
    hp.pool = MakePool("127.0.0.1:1", 1, 1s);
    hp.mode = "proxy";
    hp.failOpen = failOpen;
    start(std::move(hp));
    Answer module = http("GET", "/v1/analyze-nginx");
    EXPECT_EQ(module.status, failOpen ? 204 : 502);
    EXPECT_TRUE(module.body.empty());
    Answer json = http("POST", "/v1/analyze", R"({"method":"GET","uri":"/"})");
    EXPECT_EQ(json.status, failOpen ? 200 : 502);
    EXPECT_EQ(json.body, failOpen ? std::string(kFailOpenAnswer) : std::string(R"({"error":"upstream unreachable"})"));
    if (failOpen) {
      EXPECT_EQ(json.body.size(), 79u);
    }
    TearDown();
  }
}

TEST_F(AgentAPITest, InternalConfigMasksSecrets) {
  start(local());
  // Before any bundle (the process has applied none in this binary).
  Answer a = http("GET", "/internal/config");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"bundle":null})");

  auto b = bundle::DecodeBundle(R"({
    "agent_id": "a-1", "generation": 4,
    "rules_json": {"challenge": {"Secret_Key": "TOPSECRET-1", "enabled": true},
                   "siem": {"enabled": true, "WEBHOOK_URL": "https://hooks.example/T0KEN-2"}},
    "apps": [{"app_id": "shop", "upstream": "http://admin:PASSW0RD-3@10.0.0.5:8080/", "mode": "block",
              "rules_json": {"path_exceptions": [{"path": "/pay", "response_decrypt_aes": "AESKEY-4",
                             "field_rules": [{"field": "card", "action": "encrypt", "AES_Key": "AESKEY-5"}]}]}}]
  })");
  ASSERT_TRUE(b.ok()) << b.error().message();
  bundle::applyBundle(b.value());
  a = http("GET", "/internal/config");
  EXPECT_EQ(a.status, 200);
  for (std::string secret : {"TOPSECRET-1", "T0KEN-2", "PASSW0RD-3", "AESKEY-4", "AESKEY-5"})
    EXPECT_EQ(a.body.find(secret), std::string::npos) << secret << " in " << a.body;
  auto doc = base::ParseJSON(a.body);
  ASSERT_TRUE(doc.ok()) << a.body;
  const auto& got = (*doc)["bundle"];
  EXPECT_EQ(got["agent_id"], "a-1");
  EXPECT_EQ(got["generation"], 4);
  EXPECT_EQ(got["rules_json"]["challenge"]["Secret_Key"], std::string(kSecretMask));
  EXPECT_EQ(got["rules_json"]["challenge"]["enabled"], true);
  EXPECT_EQ(got["apps"][0]["upstream"], "http://admin:" + std::string(kSecretMask) + "@10.0.0.5:8080/");
  EXPECT_FALSE(got.contains("project_id"));  // left out when empty
  EXPECT_FALSE(got["apps"][0].contains("listen_port"));
  EXPECT_TRUE(got["apps"][0].contains("listen_host"));
}

// A body over the server's 10 MiB is never read: the analysis routes answer
// as for a payload they refuse, whether the length is announced or the body
// comes in chunks.
TEST_F(AgentAPITest, BodyOverTheServerLimit) {
  std::string chunks;
  for (int i = 0; i < 11; ++i) chunks += "100000\r\n" + std::string(1u << 20, 'a') + "\r\n";
  chunks += "0\r\n\r\n";
  for (bool failOpen : {false, true}) {
    SCOPED_TRACE(failOpen ? "fail-open" : "fail-closed");
    HandlerParams hp = local();
    hp.failOpen = failOpen;
    start(std::move(hp));
    struct Case {
      std::string method, target;
      bool chunked;
      int status;
      std::string body, contentType;
    } cases[] = {
        {"POST", "/v1/analyze", false, 413, R"({"error":"payload too large"})", "application/json"},
        {"POST", "/v1/analyze", true, 413, R"({"error":"payload too large"})", "application/json"},
        {"POST", "/v1/analyze-nginx", false, failOpen ? 204 : 413, "", ""},
        {"PUT", "/v1/analyze-nginx?x=1", true, failOpen ? 204 : 413, "", ""},
        {"GET", "/v1/analyze", false, 405, "", ""},
        {"POST", "/healthz", false, 200, R"({"ok":true})", "application/json"},
        {"POST", "/elsewhere", false, 413, "413 Payload Too Large", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + (c.chunked ? " chunked" : ""));
      int fd = ConnectTCP(port_);
      ASSERT_GE(fd, 0);
      std::string head = c.method + " " + c.target + " HTTP/1.1\r\nHost: agent\r\n" +
                         (c.chunked ? "Transfer-Encoding: chunked\r\n"
                                    : "Content-Length: " + std::to_string(kMaxFramePayload + 1) + "\r\n") +
                         "\r\n";
      // The writer may fail once the server has answered and closed.
      std::thread writer([&] { (void)WriteAll(fd, c.chunked ? head + chunks : head); });
      Answer a = parseAnswer(ReadN(fd, 64u << 20, 30s));
      ::shutdown(fd, SHUT_RDWR);
      writer.join();
      ::close(fd);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.has("Content-Type"), !c.contentType.empty()) << a.head;
      if (!c.contentType.empty()) {
        EXPECT_NE(a.head.find("Content-Type: " + c.contentType), std::string::npos) << a.head;
      }
      EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << a.head;
    }
    TearDown();
  }
}

TEST(ConfigView, URLPasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:p@h:1/x", "http://u:********@h:1/x"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/x@y", "http://h/x@y"},
      {"fastcgi://u:p:q@h:9000?root=/srv", "fastcgi://u:********@h:9000?root=/srv"},
      {"10.0.0.5:8080", "10.0.0.5:8080"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskURLPassword(in), want) << in;
}

}  // namespace
}  // namespace quarn::agent::api
