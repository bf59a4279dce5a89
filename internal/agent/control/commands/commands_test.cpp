#include "internal/agent/control/commands/commands.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "internal/base/json.h"
#include "internal/agent/control/commands/fixtures_test.h"
#include "internal/testsupport/httpstub/httpstub.h"
#include "internal/testsupport/httpstub/logcapture.h"

namespace quarn::agent::controlcommands {
namespace {

namespace fs = std::filesystem;
using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::LogCapture;
using testsupport::httpstub::Server;
using namespace std::chrono_literals;
using testing::ServeSecurityData;
using testing::SHA256Hex;
using testing::SourcesOn;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

void SetMTime(const fs::path& p, int64_t unix) {
  timespec ts[2] = {{unix, 0}, {unix, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/commands-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A send function that records what it sends; it can be closed like the
// send function of an attempt that has ended.
struct Recorder {
  std::mutex mu;
  std::vector<agent::v1::CommandAck> acks;
  bool closed = false;
  SendFunc Send() {
    return [this](const agent::v1::AgentMessage& m) {
      std::lock_guard lock(mu);
      if (closed) return base::Error("stream closed");
      acks.push_back(m.ack());
      return base::Error();
    };
  }
  std::vector<agent::v1::CommandAck> Acks() {
    std::lock_guard lock(mu);
    return acks;
  }
};

const std::vector<std::string> kKeys = {"crs",        "firehol-level1", "firehol-level2", "geoip-asn",
                                        "geoip-city", "geoip-country",  "ja3",            "ua"};
const std::vector<std::string> kRel = {"crs/coreruleset",    "firehol/firehol_level1.netset",
                                       "firehol/firehol_level2.netset", "geoip/asn.mmdb",
                                       "geoip/city.mmdb",    "geoip/country.mmdb",
                                       "ja3/ja3.txt",        "user-agents/bot.txt"};

TEST(StatusTest, EmptyHostListsEightMissingComponentsWithAbsolutePaths) {
  TempDir tmp;
  Recorder rec;
  Options o;
  o.securityDataDir = [&] { return (tmp.path / "sd").string() + "//"; };
  Handlers(o).reportSecurityDataStatus(rec.Send());
  auto acks = rec.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].command_id(), "secdata:status");
  EXPECT_TRUE(acks[0].ok());
  std::string want = "{";
  for (size_t i = 0; i < kKeys.size(); i++) {
    if (i) want += ",";
    want += "\"" + kKeys[i] + "\":{\"exists\":false,\"size_bytes\":0,\"modified_at\":\"\",\"path\":\"" +
            (tmp.path / "sd" / kRel[i]).string() + "\"}";
  }
  want += "}";
  EXPECT_EQ(acks[0].error(), want);

  // A relative directory is reported against the working directory, cleaned.
  auto doc = base::ParseJSON(securityDataStatusJSON("./rel/../sd-missing"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["ua"]["path"], fs::current_path().string() + "/sd-missing/user-agents/bot.txt");
}

TEST(StatusTest, DefaultDirectoryWhenNoneStored) {
  Recorder rec;
  Handlers().reportSecurityDataStatus(rec.Send());
  ASSERT_EQ(rec.Acks().size(), 1u);
  auto doc = base::ParseJSON(rec.Acks()[0].error());
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, kKeys);
  EXPECT_EQ((*doc)["crs"]["path"], "/etc/quarn/security-data/crs/coreruleset");
  EXPECT_EQ((*doc)["geoip-asn"]["path"], "/etc/quarn/security-data/geoip/asn.mmdb");
}

TEST(StatusTest, SizesTimesLinksAndOddNames) {
  TempDir tmp;
  const fs::path sd = tmp.path / "sd";
  const fs::path crs = sd / "crs/coreruleset";
  int64_t total = 0;
  for (int i = 0; i < 600; i++) {
    std::string body(static_cast<size_t>(i % 97 + 1), 'r');
    WriteFile(crs / ("rules/sub" + std::to_string(i % 7)) / ("rule-" + std::to_string(i) + ".conf"), body);
    total += static_cast<int64_t>(body.size());
  }
  WriteFile(tmp.path / "outside/big.bin", std::string(100000, 'b'));
  // Links inside the tree count as themselves and are never entered: a
  // link to a big file, a link to a directory above (a loop), a dangling one.
  fs::create_symlink(tmp.path / "outside/big.bin", crs / "big-link");
  fs::create_symlink(sd, crs / "rules/loop");
  fs::create_symlink("/nonexistent/target", crs / "dangling");
  for (const char* l : {"big-link", "rules/loop", "dangling"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((crs / l).c_str(), &st), 0);
    total += st.st_size;
  }
  if (::geteuid() != 0) {  // root reads everything
    WriteFile(crs / "locked/hidden.conf", std::string(5000, 'h'));
    ::chmod((crs / "locked").c_str(), 0);
  }
  SetMTime(crs, 1779001762);  // 2026-05-17T07:09:22Z
  // A file reached through a link reports the target's size.
  WriteFile(tmp.path / "outside/country.mmdb", "country db");
  fs::create_directories(sd / "geoip");
  fs::create_symlink(tmp.path / "outside/country.mmdb", sd / "geoip/country.mmdb");
  SetMTime(tmp.path / "outside/country.mmdb", 1700000000);
  // A link loop is no component.
  fs::create_directories(sd / "ja3");
  fs::create_symlink(sd / "ja3/ja3.txt", sd / "ja3/ja3.txt");
  WriteFile(sd / "user-agents/bot.txt", "");
  SetMTime(sd / "user-agents/bot.txt", 0);

  auto doc = base::ParseJSON(securityDataStatusJSON(sd.string()));
  if (::geteuid() != 0) ::chmod((crs / "locked").c_str(), 0755);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const auto& j = *doc;
  EXPECT_EQ(j["crs"]["exists"], true);
  EXPECT_EQ(j["crs"]["size_bytes"], total);
  EXPECT_EQ(j["crs"]["modified_at"], "2026-05-17T07:09:22Z");
  EXPECT_EQ(j["geoip-country"]["exists"], true);
  EXPECT_EQ(j["geoip-country"]["size_bytes"], 10);
  EXPECT_EQ(j["geoip-country"]["modified_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["ja3"]["exists"], false);
  EXPECT_EQ(j["ja3"]["size_bytes"], 0);
  EXPECT_EQ(j["ua"]["exists"], true);
  EXPECT_EQ(j["ua"]["size_bytes"], 0);
  EXPECT_EQ(j["ua"]["modified_at"], "1970-01-01T00:00:00Z");

  // A directory name that is not UTF-8 still gives a valid document.
  const fs::path odd = tmp.path / "sd-\xff\xfe";
  WriteFile(odd / "ja3/ja3.txt", "x");
  std::string text = securityDataStatusJSON(odd.string());
  EXPECT_TRUE(base::IsValidUTF8(text));
  auto oddDoc = base::ParseJSON(text);
  ASSERT_TRUE(oddDoc.ok());
  EXPECT_EQ((*oddDoc)["ja3"]["exists"], true);
  EXPECT_EQ((*oddDoc)["ja3"]["path"], tmp.path.string() + "/sd-\xef\xbf\xbd\xef\xbf\xbd/ja3/ja3.txt");
}

// Fetches through a recording fetcher: what the handler asks for and how it
// answers the results.
TEST(FetchTest, ConfigAndAnswerOfRecordedResults) {
  std::mutex mu;
  std::vector<setup::FetchConfig> seen;
  std::vector<setup::FetchResult> next;
  Options o;
  o.sources.ja3SSLBL = "http://127.0.0.1:1/ja3";
  o.fetchAll = [&](const base::Context& ctx, setup::FetchConfig cfg) {
    EXPECT_FALSE(ctx.Cancelled());
    cfg.Log("\n[JA3] Malicious TLS Fingerprints");
    cfg.Log("  ✓ done");
    std::lock_guard lock(mu);
    seen.push_back(cfg);
    return next;
  };
  Handlers h(o);
  LogCapture logs;
  auto run = [&](std::string id, std::string components, bool force, std::vector<setup::FetchResult> results) {
    next = std::move(results);
    agent::v1::FetchSecurityData cmd;
    cmd.set_command_id(id);
    cmd.set_components(components);
    cmd.set_force(force);
    Recorder rec;
    h.handleFetchSecurityData(cmd, rec.Send());
    auto acks = rec.Acks();
    EXPECT_EQ(acks.size(), 1u) << id;
    return acks.empty() ? agent::v1::CommandAck() : acks[0];
  };
  auto fail = [](std::string c, std::string e) {
    setup::FetchResult r;
    r.Component = std::move(c);
    r.Err = base::Error(std::move(e));
    return r;
  };
  auto fine = [](std::string c, bool skipped) {
    setup::FetchResult r;
    r.Component = std::move(c);
    r.Skipped = skipped;
    return r;
  };

  auto a = run("f1", " crs , ,ja3 ", true, {fine("crs", false), fine("ja3", true)});
  EXPECT_EQ(a.command_id(), "f1");
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(a.error(), "");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Dir, "/etc/quarn/security-data");
  EXPECT_EQ(seen[0].Only, (std::vector<std::string>{"crs", "ja3"}));
  EXPECT_TRUE(seen[0].Force);
  EXPECT_EQ(seen[0].MaxMindKey, "");
  EXPECT_EQ(seen[0].CRSVersion, "");
  EXPECT_EQ(seen[0].URLs.ja3SSLBL, "http://127.0.0.1:1/ja3");
  EXPECT_EQ(logs.Matching("[security-data] \n[JA3] Malicious TLS Fingerprints").size(), 1u);
  EXPECT_EQ(logs.Matching("[security-data]   ✓ done").size(), 1u);

  a = run("f2", "", false,
          {fine("geoip/country.mmdb", false), fail("crs", "download: refused"), fine("ja3", true),
           fail("ua", "no patterns")});
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "crs: download: refused; ua: no patterns");
  EXPECT_TRUE(seen[1].Only.empty());
  EXPECT_FALSE(seen[1].Force);

  // Names that select nothing are reported after the fetcher's failures;
  // known names in any case are fine.
  a = run("f3", "GEOIP, Ja3, bogus, crs-rules", false, {fail("ja3", "refused")});
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "ja3: refused; bogus: unknown component; crs-rules: unknown component");
  EXPECT_EQ(seen[2].Only, (std::vector<std::string>{"GEOIP", "Ja3", "bogus", "crs-rules"}));
  a = run("f4", "nothing", false, {});
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "nothing: unknown component");

  // An id repeated is answered again, once per command.
  a = run("f2", "ja3", false, {fail("ja3", "x\xff")});
  EXPECT_EQ(a.error(), "ja3: x\xef\xbf\xbd");

  // A fetcher that throws still gets its command answered, once.
  o.fetchAll = [](const base::Context&, setup::FetchConfig) -> std::vector<setup::FetchResult> {
    throw std::runtime_error("disk on fire");
  };
  Recorder rec;
  agent::v1::FetchSecurityData cmd;
  cmd.set_command_id("boom");
  Handlers(o).handleFetchSecurityData(cmd, rec.Send());
  ASSERT_EQ(rec.Acks().size(), 1u);
  EXPECT_FALSE(rec.Acks()[0].ok());
  EXPECT_EQ(rec.Acks()[0].error(), "internal error: disk on fire");

  // An attempt that ended first: the answer is lost, nothing else happens.
  Recorder closed;
  closed.closed = true;
  cmd.set_command_id("late");
  h.handleFetchSecurityData(cmd, closed.Send());
  EXPECT_TRUE(closed.Acks().empty());
}

// The real fetcher against a loopback fixture server.
class FetchFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ServeSecurityData(srv);
  }
  Options options() {
    Options o;
    o.securityDataDir = [this] { return sd().string(); };
    o.sources = SourcesOn(srv);
    return o;
  }
  agent::v1::CommandAck fetch(const Handlers& h, std::string id, std::string components, bool force = false) {
    agent::v1::FetchSecurityData cmd;
    cmd.set_command_id(id);
    cmd.set_components(components);
    cmd.set_force(force);
    Recorder rec;
    h.handleFetchSecurityData(cmd, rec.Send());
    auto acks = rec.Acks();
    EXPECT_EQ(acks.size(), 1u);
    return acks.empty() ? agent::v1::CommandAck() : acks[0];
  }
  fs::path sd() const { return tmp.path / "sd"; }

  TempDir tmp;
  Server srv;
};

TEST_F(FetchFixtureTest, SelectionAllAndSecondRun) {
  Handlers h(options());
  auto a = fetch(h, "two", " crs , ,ja3 ");
  EXPECT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.error(), "");
  EXPECT_TRUE(fs::exists(sd() / "crs/coreruleset/rules/a.conf"));
  EXPECT_TRUE(fs::exists(sd() / "ja3/ja3.txt"));
  EXPECT_FALSE(fs::exists(sd() / "geoip"));
  EXPECT_FALSE(fs::exists(sd() / "firehol"));
  EXPECT_EQ(srv.RequestCount("/ua"), 0u);

  a = fetch(h, "all", "");
  EXPECT_TRUE(a.ok()) << a.error();
  for (const auto& rel : kRel) EXPECT_TRUE(fs::exists(sd() / rel)) << rel;
  EXPECT_EQ(srv.RequestCount("/crs/v4.9.0.tar.gz"), 1u) << "kept from the first run";

  // Everything present: skipped, which is success. The status sees it all.
  size_t before = srv.Requests().size();
  a = fetch(h, "again", "");
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(srv.Requests().size(), before);
  auto doc = base::ParseJSON(securityDataStatusJSON(sd().string()));
  ASSERT_TRUE(doc.ok());
  for (const auto& k : kKeys) EXPECT_EQ((*doc)[k]["exists"], true) << k;
  EXPECT_EQ((*doc)["ja3"]["size_bytes"], static_cast<int64_t>(fs::file_size(sd() / "ja3/ja3.txt")));
}

TEST_F(FetchFixtureTest, TwoFailuresJoinedInFetcherOrder) {
  srv.Set("/firehol1", Server::Body("gone", 404));
  srv.Set("/ua", Server::Body("gone", 500));
  Handlers h(options());
  auto a = fetch(h, "bad", "firehol,ja3,ua", true);
  EXPECT_FALSE(a.ok());
  const std::string e = a.error();
  auto sep = e.find("; ");
  ASSERT_NE(sep, std::string::npos) << e;
  EXPECT_TRUE(e.starts_with("firehol/firehol_level1.netset: ")) << e;
  EXPECT_TRUE(e.substr(sep + 2).starts_with("ua: ")) << e;
  EXPECT_EQ(e.find("; ", sep + 2), std::string::npos) << e;
  EXPECT_TRUE(fs::exists(sd() / "firehol/firehol_level2.netset"));
  EXPECT_FALSE(fs::exists(sd() / "firehol/firehol_level1.netset"));
}

TEST_F(FetchFixtureTest, ConcurrentFetchesOfOneDirectoryEachAnswered) {
  Handlers h(options());
  auto f1 = std::async(std::launch::async, [&] { return fetch(h, "c1", "", true); });
  auto f2 = std::async(std::launch::async, [&] { return fetch(h, "c2", "", true); });
  auto a1 = f1.get(), a2 = f2.get();
  EXPECT_EQ(a1.command_id(), "c1");
  EXPECT_EQ(a2.command_id(), "c2");
  EXPECT_TRUE(a1.ok()) << a1.error();
  EXPECT_TRUE(a2.ok()) << a2.error();
  EXPECT_FALSE(fs::exists(sd() / "crs/coreruleset.tmp"));
  EXPECT_EQ(ReadFile(sd() / "crs/coreruleset/rules/a.conf"), "SecRule");
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updater::UpdateLock::ResetForTest();
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (tmp.path / "dl").c_str(), 1);
    fs::create_directories(tmp.path / "dl");
    WriteFile(target(), "old build");
  }
  void TearDown() override {
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    updater::UpdateLock::ResetForTest();
  }
  fs::path target() const { return tmp.path / "bin/quarn-waf-agent"; }
  Options options() {
    Options o;
    o.updateTarget = [this]() -> base::Result<std::string> { return target().string(); };
    o.signal = [this] {
      std::lock_guard lock(mu);
      signalled.push_back(std::chrono::steady_clock::now());
    };
    return o;
  }
  agent::v1::SelfUpdate cmd(std::string id, std::string url, std::string sha) {
    agent::v1::SelfUpdate c;
    c.set_command_id(id);
    c.set_version("2.0.0");
    c.set_download_url(url);
    c.set_sha256(sha);
    return c;
  }
  size_t signals() {
    std::lock_guard lock(mu);
    return signalled.size();
  }

  TempDir tmp;
  std::string oldTmp_;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> signalled;
};

TEST_F(UpdateTest, FailuresAnswerFalseAndLeaveTheExecutable) {
  Server srv;
  srv.Set("/agent", Server::Body("new build"));
  Handlers h(options());
  LogCapture logs;
  const std::string withPassword = "http://ops:hunter22@127.0.0.1:" + std::to_string(srv.port());
  const struct {
    std::string url, sha, want;
  } cases[] = {
      {withPassword + "/agent", "", "sha256 mismatch: got " + SHA256Hex("new build") + ", want "},
      {srv.URL("/missing"), SHA256Hex("new build"), "download returned 404 for " + srv.URL("/missing")},
      {"ftp://127.0.0.1:1/agent", SHA256Hex("new build"), "download ftp://127.0.0.1:1/agent: "},
  };
  for (const auto& c : cases) {
    Recorder rec;
    h.handleSelfUpdate(cmd("u1", c.url, c.sha), rec.Send());
    auto acks = rec.Acks();
    ASSERT_EQ(acks.size(), 1u) << c.url;
    EXPECT_EQ(acks[0].command_id(), "u1");
    EXPECT_FALSE(acks[0].ok());
    EXPECT_TRUE(acks[0].error().starts_with(c.want)) << acks[0].error();
    EXPECT_EQ(ReadFile(target()), "old build");
    EXPECT_TRUE(fs::is_empty(tmp.path / "dl")) << c.url;
  }
  EXPECT_EQ(logs.Matching("[agent-grpc] self-update download failed: sha256 mismatch").size(), 1u);
  EXPECT_EQ(logs.Matching("self-update requested: version=2.0.0 url=http://ops:xxxxx@127.0.0.1").size(), 1u);
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("hunter22"), std::string::npos) << l;

  // A target that cannot be resolved or replaced: ok false, nothing half-done.
  Options o = options();
  o.updateTarget = []() -> base::Result<std::string> { return base::Error("readlink /proc/self/exe: gone"); };
  Recorder rec;
  Handlers(o).handleSelfUpdate(cmd("u2", srv.URL("/agent"), SHA256Hex("new build")), rec.Send());
  ASSERT_EQ(rec.Acks().size(), 1u);
  EXPECT_EQ(rec.Acks()[0].error(), "readlink /proc/self/exe: gone");
  EXPECT_TRUE(fs::is_empty(tmp.path / "dl"));
  o.updateTarget = [this]() -> base::Result<std::string> { return (tmp.path / "nodir/agent").string(); };
  Recorder rec2;
  Handlers(o).handleSelfUpdate(cmd("u3", srv.URL("/agent"), SHA256Hex("new build")), rec2.Send());
  ASSERT_EQ(rec2.Acks().size(), 1u);
  EXPECT_FALSE(rec2.Acks()[0].ok());
  EXPECT_TRUE(rec2.Acks()[0].error().starts_with("install binary: ")) << rec2.Acks()[0].error();
  EXPECT_EQ(logs.Matching("[agent-grpc] self-update install failed: install binary: ").size(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp.path / "dl"));
  EXPECT_EQ(signals(), 0u);
}

TEST_F(UpdateTest, SuccessAnswersBeforeTheSignalAndRefusesASecondUpdate) {
  Server srv;
  srv.Set("/agent", Server::Hold(Server::Body("new build")));
  Options o = options();
  o.restartDelay = 1500ms;
  Handlers h(o);
  LogCapture logs;
  Recorder first;
  auto running = std::async(std::launch::async, [&] {
    h.handleSelfUpdate(cmd("u1", srv.URL("/agent"), SHA256Hex("new build")), first.Send());
  });
  ASSERT_TRUE(srv.WaitForRequests("/agent", 1));
  // While the first downloads, a second is refused.
  Recorder second;
  h.handleSelfUpdate(cmd("u2", srv.URL("/agent"), SHA256Hex("new build")), second.Send());
  ASSERT_EQ(second.Acks().size(), 1u);
  EXPECT_FALSE(second.Acks()[0].ok());
  EXPECT_EQ(second.Acks()[0].error(), "self-update already in progress");
  auto releasedAt = std::chrono::steady_clock::now();  // the install comes after this
  srv.Release();
  running.get();
  ASSERT_EQ(first.Acks().size(), 1u);
  EXPECT_TRUE(first.Acks()[0].ok()) << first.Acks()[0].error();
  EXPECT_EQ(first.Acks()[0].error(), "");
  EXPECT_EQ(signals(), 0u) << "the answer goes out before the signal";
  EXPECT_EQ(ReadFile(target()), "new build");
  EXPECT_FALSE(fs::exists(target().string() + ".new"));
  EXPECT_TRUE(fs::is_empty(tmp.path / "dl"));
  EXPECT_EQ(logs.Matching("[agent-grpc] self-update installed version=2.0.0, signaling restart").size(), 1u);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (signals() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(signals(), 1u);
  EXPECT_GE(signalled[0] - releasedAt, 1500ms);
  // After an installation every further update is refused.
  Recorder third;
  h.handleSelfUpdate(cmd("u3", srv.URL("/agent"), SHA256Hex("new build")), third.Send());
  ASSERT_EQ(third.Acks().size(), 1u);
  EXPECT_EQ(third.Acks()[0].error(), "self-update already in progress");
}

}  // namespace
}  // namespace quarn::agent::controlcommands
