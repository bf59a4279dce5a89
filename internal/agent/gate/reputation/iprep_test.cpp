/*
 * Checks the path from list text to answer: reading addresses, parsing and merging netset lines,
 * loading from files or a stub server, and what Check returns afterwards. The load cases call
 * load() on their own thread, so results and log lines are there when it returns. The refresh
 * cases go through newIPRepChecker and synchronise with its thread by waiting for requests or log
 * lines. Several cases run load() repeatedly on one checker, so each step depends on the ranges
 * the previous one left in force.
 */
#include "internal/agent/gate/reputation/iprep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/testsupport/httpstub/httpstub.h"
#include "internal/testsupport/httpstub/logcapture.h"

namespace quarn::agent::gate::reputation {
namespace {

using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::LogCapture;
using testsupport::httpstub::Server;

// A malformed address is recorded as a failure but does not stop the case.
uint32_t IP(const char* s) {
  uint32_t v = 0;
  EXPECT_TRUE(parseIPv4Fast(s, v)) << s;
  return v;
}

// Both ends are inclusive, so a single address is a range with equal ends.
ipRange R(const char* a, const char* b) { return ipRange{IP(a), IP(b)}; }

class tempDir {
 public:
  tempDir() {
    // This must be a writable array, because mkdtemp replaces the X characters in place with the
    // name it picked.
    char tmpl[] = "/tmp/iprep-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~tempDir() { std::filesystem::remove_all(path_); }
  // Overwrites an existing file of that name, which the load cases use to change a list between
  // loads. The temporary stream is closed at the end of its statement, so the text is in the file
  // before load() opens it.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Only builds the name and creates nothing, so it can stand for a file that is missing.
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Settings whose downloads go to a closed loopback port.
IPRepSettings NoDownloads(const ClosedPort& closed) {
  IPRepSettings s;
  // Both URLs are replaced because the defaults point at public lists, and a case must not reach
  // out to the network.
  s.level1URL = closed.URL("/level1.netset");
  s.level2URL = closed.URL("/level2.netset");
  return s;
}

// Settings that download both lists from srv's /l1 and /l2.
IPRepSettings FromServer(const Server& srv) {
  IPRepSettings s;
  s.level1URL = srv.URL("/l1");
  s.level2URL = srv.URL("/l2");
  return s;
}

TEST(IPv4ReadTest, Table) {
  struct tc {
    const char* in;
    bool ok;
    uint32_t want;
  };
  const tc cases[] = {
      {"203.0.113.7", true, 0xCB007107},
      {"203.000.113.007", true, 0xCB007107},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"1.2.3.0000000004", true, 0x01020304},
      {"203.0.113.256", false, 0},
      {"1.2.3.00000000256", false, 0},
      {"203.0.113", false, 0},
      {"203.0.113.7.", false, 0},
      {"203.0.113.7.1", false, 0},
      {" 203.0.113.7", false, 0},
      {"203.0.113.7 ", false, 0},
      {"203..113.7", false, 0},
      {".203.0.113.7", false, 0},
      {"+1.2.3.4", false, 0},
      {"1.2.3.-4", false, 0},
      {"203.0.113.7:80", false, 0},
      {"2001:db8::1", false, 0},
      {"::ffff:1.2.3.4", false, 0},
      {"", false, 0},
      {"1.2.3.4\n", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 0x5A5A5A5A;
    EXPECT_EQ(parseIPv4Fast(c.in, v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(NetsetTest, LinesAndMerging) {
  struct tc {
    std::string name;
    std::string text;
    std::vector<ipRange> want;
  };
  const tc cases[] = {
      {"two /25 make one range", "198.51.100.0/25\n198.51.100.128/25\n", {R("198.51.100.0", "198.51.100.255")}},
      {"a bare address is one address", "198.51.100.10\n", {R("198.51.100.10", "198.51.100.10")}},
      {"a comment after a network skips the line", "198.51.100.0/24 # listed\n198.51.100.0/24\t#x\n", {}},
      {"comments, blanks, CRLF and surrounding space",
       "# FireHOL\n\n   \r\n  192.0.2.0/24  \r\n#192.0.3.0/24\n",
       {R("192.0.2.0", "192.0.2.255")}},
      {"0.0.0.0/0 lists all", "0.0.0.0/0\n", {R("0.0.0.0", "255.255.255.255")}},
      {"host bits are cleared", "10.0.0.77/24\n", {R("10.0.0.0", "10.0.0.255")}},
      {"a mapped network counts", "::ffff:198.51.100.0/120\n", {R("198.51.100.0", "198.51.100.255")}},
      {"a mapped /32 masks to :: and is refused", "::ffff:1.2.3.4/32\n::ffff:1.2.3.4\n", {}},
      {"IPv6 and bad prefixes are refused", "2001:db8::/32\n2001:db8::1\n10.0.0.0/33\n10.0.0.0/\n10.0.0/8\nx\n", {}},
      {"overlap, containment and adjacency merge; gaps stay",
       "10.0.0.0/24\n10.0.0.128/25\n10.0.1.0/24\n10.0.3.0/24\n10.0.2.0/30\n",
       {R("10.0.0.0", "10.0.2.3"), R("10.0.3.0", "10.0.3.255")}},
      {"unsorted input; a range ending at the last address does not wrap",
       "255.255.255.255\n0.0.0.0/8\n255.255.255.0/25\n255.255.255.128/25\n",
       {R("0.0.0.0", "0.255.255.255"), R("255.255.255.0", "255.255.255.255")}},
      {"a last line without line end counts", "192.0.2.1\n192.0.2.9", {R("192.0.2.1", "192.0.2.1"), R("192.0.2.9", "192.0.2.9")}},
      {"comments only is an empty list", "# nothing\n# at all\n", {}},
  };
  for (const auto& c : cases) {
    auto got = parseNetset(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // The comparison is exact, so the ranges must come out sorted and merged, not merely cover the
    // same addresses.
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Lines up to the limit are read; one byte more fails the whole list.
  std::string longComment = "#" + std::string(netsetParser::kMaxLine - 1, 'x');
  EXPECT_TRUE(parseNetset("1.2.3.4\n" + longComment + "\n").ok());
  // The '#' and kMaxLine - 1 letters make 65,535 bytes, the longest line accepted; the extra x
  // makes 65,536. A comment counts against the limit too, and the good addresses around it are
  // lost with the list.
  auto tooLong = parseNetset("1.2.3.4\n" + longComment + "x\n5.6.7.8\n");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message(), "line longer than 65535 bytes");

  // Streaming: a line split across chunks reads as one.
  netsetParser p;
  for (std::string_view piece : {"198.51", ".100.0/2", "5\n198.51.100.", "128/25"}) ASSERT_TRUE(p.Feed(piece).ok());
  auto streamed = p.Finish();
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(*streamed, std::vector<ipRange>{R("198.51.100.0", "198.51.100.255")});
}

TEST(IPRepCheckTest, AnswersFromLoadedLists) {
  ClosedPort closed;
  tempDir dir;
  LogCapture log;
  IPRepSettings s = NoDownloads(closed);
  s.level1File = dir.Write("l1.netset", "# level 1\n203.0.113.0/24\n");
  s.level2File = dir.Write("l2.netset", "203.0.113.0/24\n198.51.100.0/24\n10.0.0.1\n");
  // Constructing the checker loads nothing and starts no thread, which is what makes the two
  // checks before load() meaningful.
  ipRepChecker c(s);

  // Before the first load, 0 everywhere.
  EXPECT_EQ(c.Check("203.0.113.7"), kIPRepNone);
  EXPECT_EQ(c.Check("198.51.100.1"), kIPRepNone);

  c.load(base::Context());
  // The three level-2 entries neither overlap nor touch, so they stay three ranges. The network on
  // both lists is kept in both; Check settles which level wins.
  EXPECT_EQ(log.Matching("[iprep] loaded (local files): 1 block ranges (level1), 3 challenge ranges (level2)").size(),
            1u);
  struct tc {
    const char* addr;
    int want;
  };
  const tc cases[] = {
      {"203.0.113.7", kIPRepLevel1},  // level 1 wins over level 2
      {"203.0.113.7:8080", kIPRepLevel1},
      {"203.000.113.007", kIPRepLevel1},
      {"198.51.100.200", kIPRepLevel2},
      {"198.51.100.200:1", kIPRepLevel2},
      {"10.0.0.1", kIPRepLevel2},
      {"10.0.0.2", kIPRepNone},
      {"2001:db8::1", kIPRepNone},
      {"[2001:db8::1]:80", kIPRepNone},
      {"::ffff:203.0.113.7", kIPRepNone},
      {" 203.0.113.7", kIPRepNone},
      {"203.0.113", kIPRepNone},
      {"203.0.113.7.", kIPRepNone},
      {"203.0.113.256", kIPRepNone},
      {"203.0.113.7:", kIPRepLevel1},  // one colon: the part before it
      {":203.0.113.7", kIPRepNone},
      {"", kIPRepNone},
  };
  for (const auto& t : cases) EXPECT_EQ(c.Check(t.addr), t.want) << t.addr;
}

TEST(IPRepLoadTest, FailedListsKeepTheirRanges) {
  ClosedPort closed;
  tempDir dir;
  LogCapture log;
  IPRepSettings s = NoDownloads(closed);
  s.level1File = dir.Path("missing-l1.netset");
  s.level2File = dir.Write("l2.netset", "198.51.100.0/24\n");
  ipRepChecker c(s);

  // A missing level-1 file: level 1 stays empty (nothing published before),
  // level 2 is replaced, and the log names level 1.
  c.load(base::Context());
  auto failed = log.Matching("[iprep] level1 load failed: ");
  ASSERT_EQ(failed.size(), 1u);
  // The whole line is compared, including the system's text for a missing file, so a change of
  // wording in load() shows up here.
  EXPECT_EQ(failed[0], "[iprep] level1 load failed: open " + s.level1File +
                           ": No such file or directory — using cached data for that list");
  EXPECT_TRUE(log.Matching("level2 load failed").empty());
  EXPECT_EQ(log.Matching("[iprep] loaded (local files): 0 block ranges (level1), 1 challenge ranges (level2)").size(),
            1u);
  EXPECT_EQ(c.Check("198.51.100.1"), kIPRepLevel2);

  // Level 1 appears; a later load without it keeps its ranges while level 2
  // is replaced.
  dir.Write("missing-l1.netset", "203.0.113.0/24\n");
  c.load(base::Context());
  EXPECT_EQ(c.Check("203.0.113.9"), kIPRepLevel1);
  std::filesystem::remove(s.level1File);
  dir.Write("l2.netset", "192.0.2.0/24\n");
  // Level 1 is missing again, so its ranges are carried over into the new state while level 2
  // comes from the rewritten file.
  c.load(base::Context());
  EXPECT_EQ(c.Check("203.0.113.9"), kIPRepLevel1);
  EXPECT_EQ(c.Check("198.51.100.1"), kIPRepNone);
  EXPECT_EQ(c.Check("192.0.2.1"), kIPRepLevel2);

  // Both failing leaves the state as it was.
  std::filesystem::remove(s.level2File);
  log.Clear();
  c.load(base::Context());
  auto both = log.Lines();
  // When both lists fail there is a single line for the two, not one per list, and no "loaded"
  // line.
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0], "[iprep] load failed (level1: open " + s.level1File +
                         ": No such file or directory, level2: open " + s.level2File +
                         ": No such file or directory) — using cached data");
  EXPECT_EQ(c.Check("203.0.113.9"), kIPRepLevel1);
  EXPECT_EQ(c.Check("192.0.2.1"), kIPRepLevel2);

  // A file of comments only is an empty list that replaces the one in force.
  dir.Write("l2.netset", "# emptied\n");
  // An empty list is a successful load, unlike a missing file, so level 2 is emptied. Level 1 is
  // still missing and is carried over once more.
  c.load(base::Context());
  EXPECT_EQ(c.Check("192.0.2.1"), kIPRepNone);
  EXPECT_EQ(c.Check("203.0.113.9"), kIPRepLevel1);
}

TEST(IPRepLoadTest, BothFailingAtFirstLeavesNothingPublished) {
  ClosedPort closed;
  LogCapture log;
  ipRepChecker c(NoDownloads(closed));
  c.load(base::Context());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[iprep] load failed (level1: ", 0), 0u) << lines[0];
  // The address of the download must not appear in the error text that is logged.
  EXPECT_EQ(lines[0].find(closed.URL("")), std::string::npos) << lines[0];
  EXPECT_EQ(c.Check("0.0.0.0"), kIPRepNone);
}

TEST(IPRepDownloadTest, DownloadsStatusesAndLongLines) {
  Server srv;
  LogCapture log;
  srv.Set("/l1", Server::Body("203.0.113.0/24\n"));
  srv.Set("/l2", Server::Body("198.51.100.0/24\n192.0.2.0/24\n"));
  IPRepSettings s = FromServer(srv);
  ipRepChecker c(s);
  c.load(base::Context());
  EXPECT_EQ(log.Matching("[iprep] loaded (downloaded): 1 block ranges (level1), 2 challenge ranges (level2)").size(), 1u);
  EXPECT_EQ(c.Check("203.0.113.1"), kIPRepLevel1);
  EXPECT_EQ(c.Check("192.0.2.1"), kIPRepLevel2);
  for (const auto& r : srv.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("User-Agent"), "quarn-iprep/1.0");
  }

  // A 500 fails level 1 with "HTTP 500" (its body is not read as a list); a
  // 70 KiB line fails level 2. Both keep their ranges.
  srv.Set("/l1", Server::Body("10.0.0.0/8\n", 500));
  // 70 * 1024 is 71,680 bytes, over the 65,535 limit. One network stands before the long line and
  // one after it, and neither may count: a list that fails part way is dropped whole.
  srv.Set("/l2", Server::Body("10.0.0.0/8\n" + std::string(70 * 1024, '#') + "\n172.16.0.0/12\n"));
  log.Clear();
  c.load(base::Context());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[iprep] load failed (level1: HTTP 500, level2: line longer than 65535 bytes) — using cached data");
  EXPECT_EQ(c.Check("203.0.113.1"), kIPRepLevel1);
  EXPECT_EQ(c.Check("10.1.1.1"), kIPRepNone);
  EXPECT_EQ(c.Check("172.16.0.1"), kIPRepNone);

  srv.Set("/l2", Server::Body("10.0.0.0/8\n"));
  log.Clear();
  // Only level 2 has recovered, so this load publishes its new range next to the level-1 range
  // kept from the first load.
  c.load(base::Context());
  EXPECT_EQ(log.Matching("[iprep] level1 load failed: HTTP 500 — using cached data for that list").size(), 1u);
  EXPECT_EQ(log.Matching("[iprep] loaded (downloaded): 1 block ranges (level1), 1 challenge ranges (level2)").size(), 1u);
  EXPECT_EQ(c.Check("10.1.1.1"), kIPRepLevel2);

  // Either path set: "local files", the other list still downloads.
  ClosedPort closed;
  tempDir dir;
  IPRepSettings mixed;
  // The closed port proves that the file takes precedence: a download of level 1 would fail and be
  // logged as such.
  mixed.level1URL = closed.URL("/l1");
  mixed.level2URL = srv.URL("/l2");
  mixed.level1File = dir.Write("l1", "203.0.113.0/24\n");
  ipRepChecker m(mixed);
  log.Clear();
  m.load(base::Context());
  EXPECT_EQ(log.Matching("[iprep] loaded (local files): 1 block ranges (level1), 1 challenge ranges (level2)").size(), 1u);
}

TEST(IPRepRefreshTest, NothingAnswersBeforeTheFirstLoadFinishes) {
  Server srv;
  LogCapture log;
  srv.Set("/l1", Server::Hold(Server::Body("203.0.113.0/24\n")));
  srv.Set("/l2", Server::Body("198.51.100.0/24\n"));
  IPRepSettings s = FromServer(srv);
  base::Context run = base::Context::WithCancel();
  auto c = newIPRepChecker(run, s);
  // The request shows that the thread is inside its first load, held at level 1. Level 2 has no
  // answer yet either, since both lists are published together.
  ASSERT_TRUE(srv.WaitForRequests("/l1", 1));
  EXPECT_EQ(c->Check("203.0.113.1"), kIPRepNone);
  EXPECT_EQ(c->Check("198.51.100.1"), kIPRepNone);
  srv.Release();
  // load() logs after it publishes, so once this line is seen both lists answer and no polling is
  // needed.
  ASSERT_TRUE(log.WaitFor("[iprep] loaded (downloaded)"));
  EXPECT_EQ(c->Check("203.0.113.1"), kIPRepLevel1);
  EXPECT_EQ(c->Check("198.51.100.1"), kIPRepLevel2);
  run.Cancel();
  c.reset();  // joins the refresh thread
  // The refresh interval is left at its 24 hour default, so the load at start is the only one.
  EXPECT_EQ(srv.RequestCount("/l1"), 1u);
}

TEST(IPRepRefreshTest, EndingTheRunContextEndsAStalledDownload) {
  Server srv;
  ClosedPort closed;
  LogCapture log;
  srv.Set("/l1", Server::Stall("203.0.113.0/24\n"));
  IPRepSettings s;
  s.level1URL = srv.URL("/l1");
  s.level2URL = closed.URL("/l2");
  base::Context run = base::Context::WithCancel();
  auto c = newIPRepChecker(run, s);
  ASSERT_TRUE(srv.WaitForRequests("/l1", 1));
  // Without the cancel the stalled download would last until the 60 second timeout of fetchNetset.
  run.Cancel();
  // Level 2 reports the cancellation and not a refused connection, because the context has already
  // ended when its turn comes.
  ASSERT_TRUE(log.WaitFor("[iprep] load failed (level1: context canceled, level2: context canceled)"));
  c.reset();
  EXPECT_EQ(srv.RequestCount("/l1"), 1u);
}

TEST(IPRepRefreshTest, LoadsAgainOnEveryTick) {
  Server srv;
  LogCapture log;
  srv.Set("/l1", Server::Body("203.0.113.0/24\n"));
  srv.Set("/l2", Server::Body("198.51.100.0/24\n"));
  IPRepSettings s = FromServer(srv);
  s.refreshInterval = std::chrono::milliseconds(20);
  base::Context run = base::Context::WithCancel();
  auto c = newIPRepChecker(run, s);
  // The first load runs at once, so a third request for /l2 means that at least two ticks have
  // fired.
  ASSERT_TRUE(srv.WaitForRequests("/l2", 3));
  // Destroying the checker stops its thread while the run goes on.
  c.reset();
  // The destructor cancels only the child context made in newIPRepChecker. The run was not
  // cancelled here, so the thread must have ended through that child, or the join in reset() would
  // hang.
  EXPECT_FALSE(run.Cancelled());
}

}  // namespace
}  // namespace quarn::agent::gate::reputation
