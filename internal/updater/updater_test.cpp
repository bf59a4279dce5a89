#include "internal/updater/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>

#include "internal/testsupport/controlplane/pki.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;
using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::Conn;
using testsupport::httpstub::Request;
using testsupport::httpstub::Server;

std::string SHA256Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view s, mode_t mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  ::chmod(p.c_str(), mode);
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary directory, removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/updater-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// TMPDIR pointed at a directory for one test.
struct ScopedTMPDIR {
  std::string old;
  bool had = false;
  explicit ScopedTMPDIR(const fs::path& dir) {
    if (const char* v = std::getenv("TMPDIR")) {
      had = true;
      old = v;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTMPDIR() {
    if (had) {
      ::setenv("TMPDIR", old.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
};

// A tmpfs mounted on a fresh directory: a second file system. Unmounted and
// removed on destruction.
struct TmpfsMount {
  TempDir dir;
  bool ok = false;
  TmpfsMount() { ok = ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=16m,mode=0700") == 0; }
  ~TmpfsMount() {
    if (ok) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    UpdateLock::ResetForTest();
  }
  void TearDown() override { UpdateLock::ResetForTest(); }
  TempDir tmp;
  ScopedTMPDIR tmpdir{tmp.path};
};

TEST_F(UpdaterTest, DownloadVerifiesTheDigestExactly) {
  const std::string binary = "\x7f" "ELF new agent build";
  const std::string digest = SHA256Hex(binary);
  Server srv;
  srv.Set("/agent", Server::Body(binary, 200, "application/octet-stream"));

  auto ok = Download(srv.URL("/agent"), digest);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(fs::path(*ok).parent_path(), tmp.path);
  EXPECT_TRUE(fs::path(*ok).filename().string().starts_with("quarn-update-")) << *ok;
  EXPECT_EQ(ReadFile(*ok), binary);
  EXPECT_EQ(Mode(*ok), 0755u);
  fs::remove(*ok);

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& want : {upper, std::string(), digest + " ", digest.substr(1)}) {
    auto bad = Download(srv.URL("/agent"), want);
    ASSERT_FALSE(bad.ok()) << want;
    EXPECT_EQ(bad.error().message(), "sha256 mismatch: got " + digest + ", want " + want);
    EXPECT_TRUE(Names(tmp.path).empty()) << "temporary file left behind";
  }
}

TEST_F(UpdaterTest, FailuresCiteTheAddressWithoutItsPasswordAndLeaveNoFile) {
  Server srv;
  srv.Set("/agent", Server::Body("x"));
  srv.Set("/ftp", Server::Redirect("ftp://127.0.0.1:1/agent"));
  srv.Set("/file", Server::Redirect("file:///etc/passwd"));
  srv.Set("/big", Server::Big(64 * 1024, 'b'));
  srv.Set("/stall", Server::Stall("MZ"));
  ClosedPort closed;
  const std::string withPassword = "http://updater:s3cr3tpw@127.0.0.1:" + std::to_string(srv.port());

  auto missing = Download(withPassword + "/missing", SHA256Hex("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "download returned 404 for http://updater:xxxxx@127.0.0.1:" +
                                           std::to_string(srv.port()) + "/missing");

  const std::string closedURL = "http://updater:s3cr3tpw@127.0.0.1:" + std::to_string(closed.port()) + "/a";
  DownloadOptions quick;
  quick.lowSpeedTime = std::chrono::seconds(1);
  quick.lowSpeedBytes = 1024;
  quick.timeout = std::chrono::seconds(20);
  DownloadOptions small;
  small.maxBytes = 1000;
  const struct {
    std::string url;
    DownloadOptions options;
    std::string prefix;
  } cases[] = {
      {closedURL, {}, "download http://updater:xxxxx@127.0.0.1:" + std::to_string(closed.port()) + "/a: "},
      {"file:///etc/passwd", {}, "download file:///etc/passwd: "},
      {"ftp://127.0.0.1:1/agent", {}, "download ftp://127.0.0.1:1/agent: "},
      {withPassword + "/ftp", {}, "download http://updater:xxxxx@"},
      {withPassword + "/file", {}, "download http://updater:xxxxx@"},
      {srv.URL("/big"), small, "write temp: response body exceeds 1000 bytes"},
      {srv.URL("/stall"), quick, "write temp: "},
  };
  for (const auto& c : cases) {
    auto r = Download(c.url, SHA256Hex("x"), c.options);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.url << " -> " << r.error().message();
    EXPECT_EQ(r.error().message().find("s3cr3tpw"), std::string::npos) << r.error().message();
    EXPECT_TRUE(Names(tmp.path).empty()) << c.url;
  }
  // Neither refused redirect was followed anywhere.
  EXPECT_EQ(srv.RequestCount("/ftp"), 1u);
  EXPECT_EQ(srv.RequestCount("/file"), 1u);
}

TEST_F(UpdaterTest, DownloadOverHTTPSWithTheTestCA) {
  TempDir pkiDir;
  auto pki = testsupport::controlplane::MakeTestPKI(pkiDir.path.string(), "agent-1");
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  Server srv({pki->server_cert, pki->server_key});
  srv.Set("/agent", Server::Body("tls build"));
  DownloadOptions o;
  o.caFile = pki->ca_cert;
  auto r = Download(srv.URL("/agent"), SHA256Hex("tls build"), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ReadFile(*r), "tls build");

  DownloadOptions untrusted;
  untrusted.caFile = pki->other_ca_cert;
  auto bad = Download(srv.URL("/agent"), SHA256Hex("tls build"), untrusted);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("download https://127.0.0.1:")) << bad.error().message();
}

TEST_F(UpdaterTest, CopyFileFillsTheDescriptor) {
  WriteFile(tmp.path / "src", "new content", 0644);
  int fd = ::open((tmp.path / "dst").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(copyFile(tmp.path / "src", fd, "dst").ok());
  ::close(fd);
  EXPECT_EQ(ReadFile(tmp.path / "dst"), "new content");

  base::Error e = copyFile(tmp.path / "nope", -1, "x");
  EXPECT_EQ(e.message(), "open " + (tmp.path / "nope").string() + ": No such file or directory");
}

TEST_F(UpdaterTest, InstallRenamesOnOneFileSystemAndSignalsAfterTheDelay) {
  WriteFile(tmp.path / "quarn-update-abc", "new", 0755);
  WriteFile(tmp.path / "agent", "old", 0755);
  std::promise<std::chrono::steady_clock::time_point> fired;
  const auto start = std::chrono::steady_clock::now();
  base::Error e = InstallAndSignal(tmp.path / "quarn-update-abc", tmp.path / "agent", std::chrono::milliseconds(300),
                                   [&] { fired.set_value(std::chrono::steady_clock::now()); });
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(tmp.path / "agent"), "new");
  EXPECT_EQ(Names(tmp.path), std::vector<std::string>{"agent"});
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GE(f.get() - start, std::chrono::milliseconds(300));
}

TEST_F(UpdaterTest, InstallAcrossFileSystemsCopiesAndKeepsTheDownload) {
  TmpfsMount second;
  if (!second.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
  ScopedTMPDIR onTmpfs(second.dir.path);
  Server srv;
  srv.Set("/agent", Server::Body("cross-device build"));
  auto dl = Download(srv.URL("/agent"), SHA256Hex("cross-device build"));
  ASSERT_TRUE(dl.ok()) << dl.error().message();
  ASSERT_EQ(fs::path(*dl).parent_path(), second.dir.path);

  // Fresh staging: created 0755.
  WriteFile(tmp.path / "agent", "old", 0755);
  std::promise<void> fired;
  ASSERT_TRUE(InstallAndSignal(*dl, tmp.path / "agent", std::chrono::milliseconds(0), [&] { fired.set_value(); }).ok());
  EXPECT_EQ(ReadFile(tmp.path / "agent"), "cross-device build");
  EXPECT_EQ(Mode(tmp.path / "agent"), 0755u);
  EXPECT_TRUE(fs::exists(*dl)) << "a copied download stays where it was";
  EXPECT_FALSE(fs::exists(tmp.path / "agent.new"));
  fired.get_future().wait();
}

// Whatever lies at the old staging name, a stale file with mode 0644 or a
// symbolic link planted there, an installation neither writes through it
// nor takes its mode: the installed file is 0755 and the link's target is
// untouched, on one file system (rename) and across two (copy).
TEST_F(UpdaterTest, AStaleOrPlantedStagingFileIsNeitherUsedNorFollowed) {
  TmpfsMount second;
  for (bool crossDevice : {false, true}) {
    if (crossDevice && !second.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
    SCOPED_TRACE(crossDevice ? "across file systems" : "one file system");
    std::optional<ScopedTMPDIR> onTmpfs;
    if (crossDevice) onTmpfs.emplace(second.dir.path);
    Server srv;
    srv.Set("/agent", Server::Body("new build"));
    struct Case {
      std::string name;
      std::function<void(const fs::path& staging)> plant;
    };
    const fs::path victim = tmp.path / "victim";
    const Case cases[] = {
        {"stale", [](const fs::path& staging) { WriteFile(staging, "stale and longer than the new one", 0644); }},
        {"symlink", [&](const fs::path& staging) { fs::create_symlink(victim, staging); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      UpdateLock::ResetForTest();
      WriteFile(victim, "someone else's file", 0600);
      const fs::path target = tmp.path / ("agent-" + c.name + (crossDevice ? "-x" : ""));
      WriteFile(target, "old", 0755);
      c.plant(target.string() + ".new");
      auto dl = Download(srv.URL("/agent"), SHA256Hex("new build"));
      ASSERT_TRUE(dl.ok()) << dl.error().message();
      std::promise<void> fired;
      ASSERT_TRUE(InstallAndSignal(*dl, target, std::chrono::milliseconds(0), [&] { fired.set_value(); }).ok());
      fired.get_future().wait();
      EXPECT_EQ(ReadFile(target), "new build");
      EXPECT_EQ(Mode(target), 0755u);
      EXPECT_EQ(ReadFile(victim), "someone else's file");
      EXPECT_EQ(Mode(victim), 0600u);
      for (const auto& name : Names(tmp.path)) EXPECT_EQ(name.find(".new-"), std::string::npos) << name;
      fs::remove(target.string() + ".new");
      fs::remove(*dl);
    }
  }
}

TEST_F(UpdaterTest, FailedInstallsLeaveTheTargetAndSendNothing) {
  bool sent = false;
  auto sender = [&] { sent = true; };
  // The download is gone: nothing to rename or copy.
  WriteFile(tmp.path / "agent", "old", 0755);
  base::Error e = InstallAndSignal(tmp.path / "gone", tmp.path / "agent", std::chrono::milliseconds(0), sender);
  EXPECT_TRUE(e.message().starts_with("install binary: open " + (tmp.path / "gone").string())) << e.message();
  EXPECT_EQ(ReadFile(tmp.path / "agent"), "old");

  // The target is a non-empty directory: the final rename fails; the
  // download stays and the copy made for the rename is gone.
  fs::create_directories(tmp.path / "dir" / "inside");
  WriteFile(tmp.path / "dl", "new", 0755);
  e = InstallAndSignal(tmp.path / "dl", tmp.path / "dir", std::chrono::milliseconds(0), sender);
  EXPECT_TRUE(e.message().starts_with("replace binary: ")) << e.message();
  EXPECT_EQ(ReadFile(tmp.path / "dl"), "new");
  for (const auto& name : Names(tmp.path)) EXPECT_EQ(name.find(".new-"), std::string::npos) << name;
  EXPECT_TRUE(fs::is_directory(tmp.path / "dir" / "inside"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a sender would have run by now
  EXPECT_FALSE(sent);
  // Failed installs do not block a later update.
  EXPECT_TRUE(UpdateLock::TryAcquire().ok());
}

TEST_F(UpdaterTest, OneUpdateAtATimeAndNoneAfterAnInstall) {
  {
    auto first = UpdateLock::TryAcquire();
    ASSERT_TRUE(first.ok());
    auto second = UpdateLock::TryAcquire();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "self-update already in progress");
  }
  {
    auto again = UpdateLock::TryAcquire();
    ASSERT_TRUE(again.ok());
    WriteFile(tmp.path / "dl", "new", 0755);
    std::promise<void> fired;
    ASSERT_TRUE(InstallAndSignal(tmp.path / "dl", tmp.path / "agent", std::chrono::milliseconds(200), [&] {
                  fired.set_value();
                }).ok());
    fired.get_future().wait();
  }
  // The lock holder is gone, yet the process is on its way out: refused.
  auto late = UpdateLock::TryAcquire();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "self-update already in progress");
}

// The real sender: SIGTERM to the process itself, seen here in a forked child.
TEST_F(UpdaterTest, SIGTERMReachesTheProcessAfterTheDelay) {
  WriteFile(tmp.path / "dl", "new", 0755);
  WriteFile(tmp.path / "agent", "old", 0755);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGTERM, SIG_DFL);
    base::Error e = InstallAndSignal(tmp.path / "dl", tmp.path / "agent", std::chrono::seconds(2));
    if (!e.ok()) ::_exit(3);
    for (int i = 0; i < 60; i++) ::sleep(1);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_EQ(ReadFile(tmp.path / "agent"), "new");
}

}  // namespace
}  // namespace quarn::updater
