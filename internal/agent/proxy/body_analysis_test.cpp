// What the analysis reads of a request body, through a per-route listener
// with the real detectors and the rule set: multipart bodies the summary
// cannot read, coded bodies, and the form the rule engine is given for a
// multipart summary. A loopback origin written here records what it got.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "internal/adapter/wafanalyzer/rule_engine_analyzer.h"
#include "internal/agent/decision/queue.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/proxy/test_client.h"
#include "internal/agent/proxy/test_codings.h"
#include "internal/agent/proxy/test_origin.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/base/url.h"

namespace quarn::agent::proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing;

[[maybe_unused]] ::testing::Environment* const kTables =
    ::testing::AddGlobalTestEnvironment(new agent::testsupport::EngineTables);

using testing::kBrowser;
const std::string kSQLi = "1' OR '1'='1 union select 1,2--";

std::string part(const std::string& name, const std::string& value, const std::string& file = "",
                 const std::string& boundary = "XyZ") {
  std::string p = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (!file.empty()) p += "; filename=\"" + file + "\"\r\nContent-Type: image/png";
  return p + "\r\n\r\n" + value + "\r\n";
}

// A 1x1 PNG.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33) +
                         std::string("\0\0\0\rIDATx\x9c" "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84", 25) +
                         std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);

// The peak resident size since the last reset, in bytes; -1 when the
// kernel does not offer the reset.
int64_t residentPeak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}
bool resetResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

class BodyAnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<TestOrigin>([](const Recorded&) { return OK("origin"); });
    while (decision::DecisionQueue().Pop(0ns)) {
    }
  }

  // A listener over exec (the global executor unless given); its port.
  int listen(std::shared_ptr<const runtime::localExecutor> exec = globalExecutor()) {
    ProxyOptions o = offline();
    o.observeAnalysis = [this](const domain::IncomingRequest& r) {
      std::lock_guard lock(mu_);
      analysed_.push_back(r);
    };
    auto p = newInlineProxy(base::Context(), "", std::make_shared<runtime::ExecutorHolder>(exec), "", "", std::move(o));
    EXPECT_TRUE(p.ok());
    proxies_.push_back(*p);
    BundleApp a;
    a.AppID = "shop";
    a.Upstream = origin_->url();
    a.Mode = "block";
    auto r = newAppRoute(a);
    EXPECT_TRUE(r.ok());
    std::lock_guard lock((*p)->routeMu);
    EXPECT_TRUE((*p)->openPerRouteListener("127.0.0.1:0", *r).ok());
    const std::string bound = (*p)->perRoutes["127.0.0.1:0"]->ln.Addr();
    return std::atoi(bound.substr(bound.rfind(':') + 1).c_str());
  }

  static Answer post(int port, const std::string& type, const std::string& body, const std::string& extra = "") {
    return roundTrip(port, request("POST", "/submit", kBrowser + "Content-Type: " + type + "\r\n" + extra, body));
  }

  static decision::decisionRecord nextRecord() {
    auto r = decision::DecisionQueue().Pop(5s);
    EXPECT_TRUE(r.has_value());
    return r ? *r : decision::decisionRecord{};
  }

  domain::IncomingRequest lastAnalysed() {
    std::lock_guard lock(mu_);
    return analysed_.empty() ? domain::IncomingRequest{} : analysed_.back();
  }

  std::unique_ptr<TestOrigin> origin_;
  std::vector<std::shared_ptr<inlineProxy>> proxies_;
  std::mutex mu_;
  std::vector<domain::IncomingRequest> analysed_;
};

// The executor with the rule engine alone: no semantic scan, so every
// request reaches the engine and its verdict is the rule set's.
std::shared_ptr<const runtime::localExecutor> ruleEngineOnly() {
  auto e = std::make_shared<runtime::localExecutor>(*globalExecutor());
  e->cfg.DisableSemanticEngines = true;
  return e;
}

std::vector<int64_t> engineIDs(const domain::IncomingRequest& r) {
  auto ids = globalExecutor()->cfg.WAF->Analyze(base::Context(), r);
  EXPECT_TRUE(ids.ok()) << ids.error().message();
  std::vector<int64_t> out = ids.ok() ? *ids : std::vector<int64_t>{};
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST_F(BodyAnalysisTest, MultipartTheSummaryCannotReadIsAnalysedWhole) {
  const int port = listen();
  const std::string body = part("q", kSQLi) + "--XyZ--\r\n";
  struct Case {
    std::string type;
    int status;
    std::string previewStart;
  } cases[] = {
      // A parameter the media-type parser refuses hid the whole body.
      {"multipart/form-data; boundary=XyZ; foo", 403,
       "[multipart body unreadable (mime: invalid media parameter): analysed whole] --XyZ\r\n"},
      {"multipart/form-data", 403, "[multipart body unreadable (no boundary): analysed whole] --XyZ\r\n"},
      // Readable: the summary as before.
      {"multipart/form-data; boundary=XyZ", 403, "q=" + kSQLi},
  };
  for (const auto& c : cases) {
    Answer a = post(port, c.type, body);
    EXPECT_EQ(a.status, c.status) << c.type;
    decision::decisionRecord rec = nextRecord();
    EXPECT_EQ(rec.BodyPreview.rfind(c.previewStart, 0), 0u) << c.type << ": " << rec.BodyPreview;
    EXPECT_EQ(rec.ContentType, "multipart");
    EXPECT_EQ(rec.BodySize, static_cast<int64_t>(body.size()));
  }
  EXPECT_EQ(origin_->requestCount(), 0u);

  // A benign body that cannot be read goes to the origin whole, and the
  // analysis read it as text.
  const std::string benign = part("title", "Holiday photos") + "--XyZ--\r\n";
  Answer ok = post(port, "multipart/form-data; boundary=XyZ; foo", benign);
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_TRUE(origin_->waitRequests(1));
  EXPECT_EQ(origin_->requests()[0].body, benign);
  EXPECT_EQ(lastAnalysed().Body, benign);
  EXPECT_TRUE(lastAnalysed().BodyEntries.empty());
}

TEST_F(BodyAnalysisTest, CodedBodiesAreAnalysedDecoded) {
  const int port = listen();
  const std::string form = "q=" + base::QueryEscape(kSQLi);
  const std::string form2 = "q=" + base::QueryEscape("<script>alert(document.cookie)</script>");
  struct Case {
    std::string coding, type, sent;
    int status;
    std::string category;
  } cases[] = {
      {"gzip", "application/x-www-form-urlencoded", gzipped(form), 403, "SQLi"},
      {"deflate", "application/x-www-form-urlencoded", zlibbed(form), 403, "SQLi"},
      {"deflate", "application/x-www-form-urlencoded", rawDeflated(form2), 403, "XSS"},
      {"br", "application/x-www-form-urlencoded", brotlied(form), 403, "SQLi"},
      // Found blocked as a null byte when read compressed.
      {"gzip", "application/json", gzipped(R"({"a":"b"})"), 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = post(port, c.type, c.sent, "Content-Encoding: " + c.coding + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.coding << " " << c.type << ": " << a.body;
    decision::decisionRecord rec = nextRecord();
    if (!c.category.empty()) {
      EXPECT_EQ(rec.Categories, std::vector<std::string>{c.category}) << c.coding;
    }
    EXPECT_EQ(rec.BodyPreview.rfind("[" + c.coding + " body decoded for the analysis] ", 0), 0u) << rec.BodyPreview;
  }
  // The origin gets the bytes as sent, with their coding.
  ASSERT_TRUE(origin_->waitRequests(1));
  Recorded got = origin_->requests()[0];
  EXPECT_EQ(got.body, gzipped(R"({"a":"b"})"));
  EXPECT_EQ(got.header("Content-Encoding"), "gzip");
  domain::IncomingRequest seen = lastAnalysed();
  EXPECT_EQ(seen.Body, R"({"a":"b"})");
  EXPECT_EQ(seen.BodySize, 9);
  EXPECT_EQ(seen.Headers.count("Content-Encoding"), 0u);

  // A coding the agent does not decode, or bytes that do not decode: the
  // analysis reads the body as sent, and the record says so.
  Answer z = post(port, "text/plain", "plain text", "Content-Encoding: zstd\r\n");
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(nextRecord().BodyPreview, "[zstd body analysed as sent: coding zstd is not decoded] plain text");
  Answer bad = post(port, "text/plain", "not gzip", "Content-Encoding: gzip\r\n");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(nextRecord().BodyPreview, "[gzip body analysed as sent: gzip: incorrect header check] not gzip");
  EXPECT_EQ(lastAnalysed().Body, "not gzip");
  EXPECT_EQ(origin_->requestCount(), 3u);
}

TEST_F(BodyAnalysisTest, DecompressionBombIsRefusedWithinItsBound) {
  const int port = listen();
  const std::string bomb = gzipped(std::string(10'000'000, 'A'));
  ASSERT_LT(bomb.size(), 12'000u);
  // Warm up the path (threads, pools) before the peak is measured.
  ASSERT_EQ(post(port, "application/json", gzipped("{}"), "Content-Encoding: gzip\r\n").status, 200);
  nextRecord();
  const bool measured = resetResidentPeak();
  const int64_t before = residentPeak();

  Answer a = post(port, "application/json", bomb, "Content-Encoding: gzip\r\n");
  const int64_t grown = residentPeak() - before;
  EXPECT_EQ(a.status, 403) << a.body;
  decision::decisionRecord rec = nextRecord();
  EXPECT_EQ(rec.Action, "block");
  EXPECT_EQ(rec.AnalyzeMethod, "body_limit");
  EXPECT_EQ(rec.Categories, std::vector<std::string>{"BodyLimit"});
  EXPECT_EQ(rec.BodyPreview, "[gzip body refused: it decodes to more than 1048576 bytes] ");
  EXPECT_EQ(origin_->requestCount(), 1u);
  if (measured) {
    // The ratio bound is 1 MiB: decoding the 10 MB would have grown the
    // process by that much at least.
    EXPECT_LT(grown, 6 << 20) << "peak resident growth " << grown;
  }

  // The application's limit, when lower, stops decoding first and answers
  // with its own message.
  auto small = std::make_shared<runtime::localExecutor>(*globalExecutor());
  small->cfg.RequestBodyLimit = 100'000;
  const int limited = listen(small);
  Answer b = post(limited, "application/json", gzipped(std::string(200'000, ' ')), "Content-Encoding: gzip\r\n");
  EXPECT_EQ(b.status, 403);
  EXPECT_EQ(nextRecord().BodyPreview, "[gzip body refused: it decodes to more than 100000 bytes] ");
}

TEST_F(BodyAnalysisTest, RuleEngineReadsMultipartFieldsAsFormArguments) {
  const int port = listen(ruleEngineOnly());
  const std::string mp = part("id", kSQLi) + "--XyZ--\r\n";
  Answer m = post(port, "multipart/form-data; boundary=XyZ", mp);
  decision::decisionRecord mRec = nextRecord();
  const domain::IncomingRequest mSeen = lastAnalysed();
  Answer f = post(port, "application/x-www-form-urlencoded", "id=" + base::QueryEscape(kSQLi));
  decision::decisionRecord fRec = nextRecord();
  const domain::IncomingRequest fSeen = lastAnalysed();

  // Blocked by the rule set alike, with the same rules.
  EXPECT_EQ(m.status, 403);
  EXPECT_EQ(f.status, 403);
  EXPECT_EQ(mRec.AnalyzeMethod, "rule_based");
  EXPECT_EQ(mRec.Score, fRec.Score);
  EXPECT_EQ(mRec.Categories, fRec.Categories);
  const std::vector<int64_t> mIDs = engineIDs(mSeen), fIDs = engineIDs(fSeen);
  EXPECT_EQ(mIDs, fIDs);
  EXPECT_TRUE(std::any_of(mIDs.begin(), mIDs.end(), [](int64_t id) { return id / 1000 == 942; }))
      << ::testing::PrintToString(mIDs);
  // The preview is still the summary.
  EXPECT_EQ(mRec.BodyPreview, "id=" + kSQLi);
}

TEST_F(BodyAnalysisTest, AValueWithSeparatorsIsOneArgument) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quarn-body-args-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string note = "a&b=c%d+e";
  std::ofstream(dir / "args.conf")
      << "SecRule ARGS:note \"@streq " << note << "\" \"id:990001,phase:2,log,pass\"\n"
      << "SecRule &ARGS \"@eq 3\" \"id:990002,phase:2,log,pass\"\n"
      << "SecRule ARGS:up \"@streq [file:p.png]\" \"id:990003,phase:2,log,pass\"\n"
      << "SecRule REQUEST_HEADERS:Content-Type \"@streq application/x-www-form-urlencoded\" "
         "\"id:990004,phase:1,log,pass\"\n"
      << "SecRule REQBODY_ERROR \"!@eq 0\" \"id:990005,phase:2,log,pass\"\n";
  auto engine = waf::NewWAF("", (dir / "*.conf").string(), 0, 0, 0);
  fs::remove_all(dir);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  wafanalyzer::RuleEngineAnalyzer analyzer(*engine);

  const int port = listen();
  const std::string mp = part("note", note) + part("title", "x") + part("up", kPNG, "p.png") + "--XyZ--\r\n";
  ASSERT_EQ(post(port, "multipart/form-data; boundary=XyZ", mp).status, 200);
  nextRecord();
  auto ids = analyzer.Analyze(base::Context(), lastAnalysed());
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  std::set<int64_t> got(ids->begin(), ids->end());
  EXPECT_EQ(got, (std::set<int64_t>{990001, 990002, 990003, 990004})) << ::testing::PrintToString(*ids);
}

TEST_F(BodyAnalysisTest, BenignUploadMatchesNoRule) {
  const int port = listen(ruleEngineOnly());
  const std::string mp = part("title", "Holiday photos from the coast") + part("photo", kPNG, "beach.png") + "--XyZ--\r\n";
  Answer a = post(port, "multipart/form-data; boundary=XyZ", mp);
  EXPECT_EQ(a.status, 200) << a.body;
  decision::decisionRecord rec = nextRecord();
  EXPECT_EQ(rec.Action, "allow");
  EXPECT_EQ(rec.BodyPreview, "title=Holiday photos from the coast&photo=[file:beach.png]");
  EXPECT_EQ(engineIDs(lastAnalysed()), std::vector<int64_t>{});
  ASSERT_TRUE(origin_->waitRequests(1));
  EXPECT_EQ(origin_->requests()[0].body, mp);
}

}  // namespace
}  // namespace quarn::agent::proxy
