/*
 * Checks how container records are built from an engine's list and inspect replies and then found
 * by cgroup id. The fixture tests pair a scripted engine with a temporary /proc and cgroup tree,
 * so the expected id is the inode of a directory the test made. They refresh through Start or by
 * calling refresh directly, and then look ids up with Enrich. Plain tests cover cgroup lines and
 * id reading without an engine, and the last one uses a real child process in a real cgroup.
 */
#include "internal/agent/telemetry/container_enricher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/telemetry/docker_client.h"
#include "internal/agent/telemetry/fake_engine_test.h"

namespace quarn::agent::telemetry {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::Reply;
using testing::TempDir;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// stat follows symbolic links, so a link yields its target's inode. A failed stat gives 0, the
// value cgroupIDFromPath also returns for a missing path.
uint64_t Inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A temp dir with a fake /proc, a fake cgroup tree and an engine socket.
class EnricherFixture : public ::testing::Test {
 protected:
  // The engine is created but not started: tests set a script first, and two of them rely on the
  // socket having no listener. Tests that change src_ do so before they build the enricher.
  void SetUp() override {
    src_.socketPath = dir_.path() + "/docker.sock";
    src_.procRoot = dir_.path() + "/proc";
    src_.cgroupRoot = dir_.path() + "/cgroup";
    src_.requestTimeout = std::chrono::milliseconds(5000);
    engine_ = std::make_unique<FakeEngine>(src_.socketPath);
  }
  // A process whose cgroup file names a unified path; returns the id.
  uint64_t AddProcess(int pid, const std::string& cgPath) {
    // The line has the cgroup2 form, such as "0::/a". The directory must exist as well, since its
    // inode is the id the enricher is to find.
    WriteFile(fs::path(src_.procRoot) / std::to_string(pid) / "cgroup", "0::" + cgPath + "\n");
    fs::create_directories(src_.cgroupRoot + cgPath);
    return Inode(src_.cgroupRoot + cgPath);
  }

  // Declared first so that it is destroyed last: engine_ goes before the directory that holds its
  // socket.
  TempDir dir_;
  ContainerSources src_;
  std::unique_ptr<FakeEngine> engine_;
};

// The Id is a constant that no list reply uses, so a correct ContainerID in a record must have
// come from the list.
std::string Inspect(int pid, bool privileged) {
  return R"({"Id":"x","HostConfig":{"Privileged":)" + std::string(privileged ? "true" : "false") +
         R"(},"State":{"Pid":)" + std::to_string(pid) + "}}";
}

TEST_F(EnricherFixture, ListAndInspectBuildTheTable) {
  const std::string longID(64, 'a');
  uint64_t webID = AddProcess(100, "/system.slice/docker-web.scope");
  uint64_t dbID = AddProcess(200, "/system.slice/docker-db.scope");
  engine_->SetScript([&](const std::string& t) -> Reply {
    if (t == "/containers/json?all=false") {
      return {200, R"([{"Id":")" + longID + R"(","Names":["/web","/alias"],"Image":"nginx:1",)"
                   R"("Labels":{"io.kubernetes.pod.name":"p1","io.kubernetes.pod.namespace":"ns1","a":"b"}},)"
                   R"({"Id":"db1","Names":[],"Image":"pg"},)"
                   R"({"Id":"zero","Names":["/zero"],"Image":"busybox"}])"};
    }
    if (t == "/containers/" + longID + "/json") return {200, Inspect(100, true)};
    if (t == "/containers/db1/json") return {200, Inspect(200, false)};
    if (t == "/containers/zero/json") return {200, Inspect(0, true)};
    return {404, "{}"};
  });
  ASSERT_TRUE(engine_->Start());

  ContainerEnricher e(src_);
  EXPECT_EQ(e.Enrich(webID), nullptr);  // not started yet
  // Start does the first refresh before it returns, which is why the next lines can check the
  // result without waiting.
  e.Start(base::Context());
  ASSERT_TRUE(e.Available());

  auto web = e.Enrich(webID);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->ContainerID, longID);
  EXPECT_EQ(web->ContainerName, "web");
  EXPECT_EQ(web->ContainerImage, "nginx:1");
  EXPECT_TRUE(web->IsPrivileged);
  EXPECT_EQ(web->K8sPod, "p1");
  EXPECT_EQ(web->K8sNamespace, "ns1");
  EXPECT_EQ(web->Labels.size(), 3u);
  // A "0::" line gives two candidate paths, one of them under unified/, but only the other exists
  // here, so one id remains.
  EXPECT_EQ(web->CgroupIDs, std::vector<uint64_t>{webID});

  auto db = e.Enrich(dbID);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->ContainerName, "");
  EXPECT_FALSE(db->IsPrivileged);
  EXPECT_EQ(db->K8sPod, "");

  EXPECT_EQ(e.Enrich(0), nullptr);
  EXPECT_EQ(e.Enrich(Inode(dir_.path())), nullptr);
  // One list, two inspections per container; the Pid-0 one has no ids.
  auto targets = engine_->Targets();
  // 1 + 3 * 2 = 7, so the container with pid 0 is inspected twice as well. The exact count also
  // needs that no second refresh has run by now.
  EXPECT_EQ(targets.size(), 7u);
  EXPECT_EQ(targets.front(), "/containers/json?all=false");
}

// Both inspections name pid 300, so both containers resolve to the inode of /shared. The table is
// filled in list order and the second entry overwrites the first.
TEST_F(EnricherFixture, LaterContainerWinsASharedID) {
  uint64_t id = AddProcess(300, "/shared");
  engine_->SetScript([&](const std::string& t) -> Reply {
    if (t == "/containers/json?all=false") return {200, R"([{"Id":"first"},{"Id":"second"}])"};
    return {200, Inspect(300, false)};
  });
  ASSERT_TRUE(engine_->Start());
  ContainerEnricher e(src_);
  ASSERT_TRUE(e.refresh().ok());
  ASSERT_NE(e.Enrich(id), nullptr);
  EXPECT_EQ(e.Enrich(id)->ContainerID, "second");
}

TEST_F(EnricherFixture, EngineDownAtStartStaysUnavailable) {
  uint64_t id = AddProcess(100, "/c");
  // Short enough that the 300 ms wait below spans 15 intervals, so a running task would have shown
  // itself.
  src_.refreshInterval = std::chrono::milliseconds(20);
  ContainerEnricher e(src_);
  base::Context ctx = base::Context::WithCancel();
  e.Start(ctx);  // nothing listens on the socket
  EXPECT_FALSE(e.Available());

  engine_->SetScript([&](const std::string& t) -> Reply {
    if (t == "/containers/json?all=false") return {200, R"([{"Id":"c"}])"};
    return {200, Inspect(100, false)};
  });
  ASSERT_TRUE(engine_->Start());
  // No refresh task runs: many intervals later the engine was never asked.
  ctx.WaitFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(engine_->Targets().empty());
  EXPECT_EQ(e.Enrich(id), nullptr);
  EXPECT_FALSE(e.Available());
  ctx.Cancel();
}

TEST_F(EnricherFixture, RefreshTaskPicksUpChanges) {
  uint64_t a = AddProcess(100, "/a");
  uint64_t b = AddProcess(200, "/b");
  // Atomic because the engine's thread reads it in the script while the test's thread changes it.
  std::atomic<int> which{1};
  engine_->SetScript([&](const std::string& t) -> Reply {
    if (t == "/containers/json?all=false") return {200, which == 1 ? R"([{"Id":"a"}])" : R"([{"Id":"b"}])"};
    return {200, Inspect(t == "/containers/a/json" ? 100 : 200, false)};
  });
  ASSERT_TRUE(engine_->Start());
  src_.refreshInterval = std::chrono::milliseconds(20);
  ContainerEnricher e(src_);
  base::Context ctx = base::Context::WithCancel();
  e.Start(ctx);
  ASSERT_NE(e.Enrich(a), nullptr);
  which = 2;
  // Polls for up to 1000 * 10 ms = 10 s and ends at the first hit, so a slow machine has time to
  // refresh.
  for (int i = 0; i < 1000 && e.Enrich(b) == nullptr; ++i) ctx.WaitFor(std::chrono::milliseconds(10));
  EXPECT_NE(e.Enrich(b), nullptr);
  // There is no wait between the two checks: the test expects a refresh to replace the table as a
  // whole, so that b present means a gone.
  EXPECT_EQ(e.Enrich(a), nullptr);  // stopped containers disappear
  ctx.Cancel();
}

// List faults fail the refresh with the documented text and keep the table.
TEST_F(EnricherFixture, ListFaultsKeepTheOldTable) {
  uint64_t id = AddProcess(100, "/c");
  Reply listReply{200, R"([{"Id":"c"}])"};
  // Guards listReply, which the loop changes while the script reads it on the engine's thread.
  std::mutex mu;
  engine_->SetScript([&](const std::string& t) -> Reply {
    std::lock_guard lock(mu);
    if (t == "/containers/json?all=false") return listReply;
    return {200, Inspect(100, false)};
  });
  ASSERT_TRUE(engine_->Start());
  // Must stay below the 1500 ms of the slow case, or that reply would arrive in time.
  src_.requestTimeout = std::chrono::milliseconds(300);
  ContainerEnricher e(src_);
  // A good refresh fills the table first; without it the lookup after each fault would have
  // nothing to find.
  ASSERT_TRUE(e.refresh().ok());
  ASSERT_NE(e.Enrich(id), nullptr);

  struct Case {
    const char* name;
    Reply reply;
    std::string wantPrefix;
  };
  // The oversized body is valid JSON of kListBodyLimit + 2 bytes, so only its length can fail it,
  // and the expected text is that of reading, not of decoding.
  const std::vector<Case> cases = {
      {"500", {500, "boom"}, "docker API 500: boom"},
      {"not json", {200, "[{"}, "decode containers: "},
      {"object", {200, "{}"}, "decode containers: "},
      {"wrong type", {200, R"([{"Id":5}])"}, "decode containers: "},
      {"names not list", {200, R"([{"Id":"c","Names":"/web"}])"}, "decode containers: "},
      {"label not text", {200, R"([{"Id":"c","Labels":{"a":1}}])"}, "decode containers: "},
      {"oversized", {200, "[" + std::string(kListBodyLimit, ' ') + "]"}, "read response: "},
      {"slow", {200, "[]", std::chrono::milliseconds(1500)}, "read response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      listReply = c.reply;
    }
    base::Error err = e.refresh();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << err.message();
    ASSERT_NE(e.Enrich(id), nullptr);
  }
  // The engine may still be answering the slow case, and its script reads
  // this test's locals: it stops before they go.
  engine_->Stop();
}

TEST_F(EnricherFixture, NoEngineIsASocketError) {
  ContainerEnricher e(src_);
  base::Error err = e.refresh();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("docker socket: ", 0), 0u) << err.message();
}

// Inspection faults cost that container its ids or privilege, not the refresh.
TEST_F(EnricherFixture, InspectFaultsKeepTheRefresh) {
  uint64_t id = AddProcess(100, "/c");
  struct Case {
    const char* name;
    Reply reply;
    bool found;
    bool privileged;
  };
  // The two results are judged apart: a pid of -5 or 999 leads to no cgroup ids, yet the privilege
  // flag of the same reply still counts. A body that fails to decode or exceeds the limit gives
  // neither, so privilege falls back to false.
  const std::vector<Case> cases = {
      {"ok", {200, Inspect(100, true)}, true, true},
      {"status not checked", {404, Inspect(100, true)}, true, true},
      {"malformed", {200, "{"}, false, false},
      {"wrong types", {200, R"({"HostConfig":{"Privileged":"yes"},"State":{"Pid":"100"}})"}, false, false},
      {"negative pid", {200, Inspect(-5, true)}, false, true},
      {"oversized", {200, Inspect(100, true) + std::string(kInspectBodyLimit, ' ')}, false, false},
      {"no such pid", {200, Inspect(999, true)}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script holds c by reference, so the engine is stopped at the end of each round, before c
    // moves on.
    engine_->SetScript([&](const std::string& t) -> Reply {
      if (t == "/containers/json?all=false") return {200, R"([{"Id":"c"}])"};
      return c.reply;
    });
    ASSERT_TRUE(engine_->Start());
    ContainerEnricher e(src_);
    ASSERT_TRUE(e.refresh().ok());
    EXPECT_EQ(e.Enrich(id) != nullptr, c.found);
    EXPECT_EQ(e.inspectIsPrivileged("c"), c.privileged);
    engine_->Stop();
  }
}

// A line splits at its first two colons only, so "1:cpu:/a:b" keeps "/a:b" as its path. An empty
// controller list gives the path under the root and under unified/, while cpu,cpuacct gives one
// path for each controller. A root or empty path parses but yields no candidates.
TEST(CgroupLines, Candidates) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"0::/system.slice/docker-1.scope", {"/R/system.slice/docker-1.scope", "/R/unified/system.slice/docker-1.scope"}},
      {"3:cpu,cpuacct:/docker/abc", {"/R/cpu/docker/abc", "/R/cpuacct/docker/abc"}},
      {"9:name=systemd:/x", {"/R/name=systemd/x"}},
      {"1:cpu:/", {}},
      {"0::/", {}},
      {"0::", {}},
      {"1:cpu:/a:b", {"/R/cpu/a:b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = ParseCgroupLine(c.line);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(CgroupCandidates(*parsed, "/R"), c.want);
  }
  EXPECT_FALSE(ParseCgroupLine("no colons").has_value());
  EXPECT_FALSE(ParseCgroupLine("one:colon").has_value());
}

TEST(CgroupIDs, FromFakeProcAndCgroupTrees) {
  TempDir dir;
  ContainerSources src;
  src.procRoot = dir.path() + "/proc";
  src.cgroupRoot = dir.path() + "/cg";
  auto mk = [&](const std::string& rel) {
    fs::create_directories(src.cgroupRoot + rel);
    return Inode(src.cgroupRoot + rel);
  };
  const uint64_t pure = mk("/system.slice/a.scope");
  const uint64_t hybrid = mk("/unified/system.slice/b.scope");
  const uint64_t cpu = mk("/cpu/docker/c");
  const uint64_t cpuacct = mk("/cpuacct/docker/c");
  const uint64_t mem = mk("/memory/docker/c");
  // Lets the "link followed" case reach /cpu/docker/c by another name; the id must be that of the
  // target directory.
  fs::create_directory_symlink(src.cgroupRoot + "/cpu", src.cgroupRoot + "/cpu_link");

  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::vector<uint64_t> want;
  };
  // Ids come in the order first seen, each once, so lines that name cpu and cpuacct again add
  // nothing. A line over kCgroupLineLimit ends the reading: mem from the line before it is kept,
  // and a.scope after it is not reached although that directory exists.
  const std::vector<Case> cases = {
      {"pure cgroup2", "0::/system.slice/a.scope\n", {pure}},
      {"hybrid cgroup2", "0::/system.slice/b.scope\n", {hybrid}},
      {"per controller", "4:cpu,cpuacct:/docker/c\n5:memory:/docker/c\n", {cpu, cpuacct, mem}},
      {"same dir twice", "4:cpu,cpuacct:/docker/c\n2:cpu:/docker/c\n3:cpuacct:/docker/c", {cpu, cpuacct}},
      {"link followed", "4:cpu_link:/docker/c\n", {cpu}},
      {"root and junk lines", "1:cpu:/\n0::/\nbroken\n0::\n7:pids:/missing\n", {}},
      {"long line ends reading",
       "5:memory:/docker/c\n0::/" + std::string(kCgroupLineLimit + 10, 'x') + "\n0::/system.slice/a.scope\n",
       {mem}},
      {"no file", "", {}},
  };
  int pid = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pid for each case, from 11 up, so the "no file" case finds nothing left by an earlier
    // one.
    ++pid;
    if (!c.file.empty()) WriteFile(fs::path(src.procRoot) / std::to_string(pid) / "cgroup", c.file);
    EXPECT_EQ(readCgroupIDsForPID(pid, src), c.want);
  }
  EXPECT_EQ(cgroupIDFromPath(src.cgroupRoot + "/nope"), 0u);
}

// A real child in a new cgroup2 directory of this (hybrid) host, with the
// default roots: its directory's inode maps to the container.
TEST(CgroupIDs, RealChildInNewCgroup) {
  const std::string unified = "/sys/fs/cgroup/unified";
  const std::string pure = "/sys/fs/cgroup";
  std::string base;
  // The unified directory is tried first, because on a hybrid host cgroup2 is mounted there and
  // not at /sys/fs/cgroup itself.
  if (fs::exists(unified + "/cgroup.procs")) {
    base = unified;
  } else if (fs::exists(pure + "/cgroup.procs")) {
    base = pure;
  } else {
    GTEST_SKIP() << "no writable cgroup2 hierarchy";
  }
  const std::string dir = base + "/quarn-telemetry-test-" + std::to_string(::getpid());
  if (::mkdir(dir.c_str(), 0755) != 0) GTEST_SKIP() << "cannot create a cgroup: " << std::strerror(errno);

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  // The child must close its copy of the write end: its read sees end of file only once no write
  // end is open, and that is its signal to leave.
  if (child == 0) {
    ::close(ready[1]);
    char b;
    (void)::read(ready[0], &b, 1);  // parent closes: exit
    // _exit skips the exit handlers and stream buffers copied from the test process.
    _exit(0);
  }
  ::close(ready[0]);
  bool moved = false;
  {
    std::ofstream procs(dir + "/cgroup.procs");
    // Writing the pid moves the child. The flush forces the write now, so that a refusal by the
    // kernel shows in good().
    procs << child << std::flush;
    moved = procs.good();
  }
  TempDir tmp;
  FakeEngine engine(tmp.path() + "/d.sock");
  engine.SetScript([&](const std::string& t) -> Reply {
    if (t == "/containers/json?all=false") return {200, R"([{"Id":"real","Names":["/real"]}])"};
    return {200, Inspect(child, false)};
  });
  ASSERT_TRUE(engine.Start());
  ContainerSources src;
  src.socketPath = tmp.path() + "/d.sock";
  ContainerEnricher e(src);
  // Runs while the child is still blocked in read, because the refresh needs its live /proc entry.
  base::Error err = e.refresh();
  const uint64_t id = Inode(dir);
  auto got = e.Enrich(id);

  ::close(ready[1]);
  // The child is reaped before rmdir, since a cgroup with a live process in it cannot be removed.
  int status = 0;
  ::waitpid(child, &status, 0);
  engine.Stop();
  ::rmdir(dir.c_str());

  // Checked only now because a failed ASSERT returns from the test and would skip the clean-up
  // above.
  ASSERT_TRUE(moved);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ContainerName, "real");
}

}  // namespace
}  // namespace quarn::agent::telemetry
