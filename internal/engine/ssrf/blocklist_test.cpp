/*
 * Checks how blocklist text becomes host and suffix entries, from a file or from lines, and how
 * isBlocklistedHostname judges names by them. The file tests mostly write their content through
 * TempFile, load it and look into Hosts and Suffixes directly, without the lock, as no other
 * thread adds entries meanwhile. The last test runs lookups and additions at the same time to
 * exercise that lock.
 */
#include "internal/engine/ssrf/blocklist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn::engine {
namespace {

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/ssrf_blocklist_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before a test loads the file.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Hosts has no fixed order, so the names are sorted for comparison.
std::vector<std::string> sortedHosts(const SSRFBlocklist& bl) {
  std::vector<std::string> out;
  for (const auto& [h, on] : bl.Hosts) {
    if (on) out.push_back(h);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SSRFBlocklistFile, CommentsBlanksCaseAndDuplicateSuffixes) {
  for (const char* eol : {"\n", "\r\n"}) {
    std::string nl = eol;
    TempFile f("# list" + nl + nl + "  DB01  " + nl + ".svc" + nl + ".SVC" + nl + "   " + nl + "Cache.Local");
    auto [bl, err] = LoadSSRFBlocklistFromFile(f.path());
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_NE(bl, nullptr);
    EXPECT_EQ(sortedHosts(*bl), (std::vector<std::string>{"cache.local", "db01"})) << "line end " << (nl.size());
    EXPECT_EQ(bl->Suffixes, std::vector<std::string>{".svc"});
  }
}

TEST(SSRFBlocklistFile, MissingFileGivesOpenError) {
  auto [bl, err] = LoadSSRFBlocklistFromFile("/nonexistent/ssrf-list");
  EXPECT_EQ(bl, nullptr);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("open /nonexistent/ssrf-list: ", 0), 0u) << err.message();
}

// After four reads of 16,384 bytes the long line holds 65,527, still within the limit; the fifth
// read takes it over. Loading stops there, so "three" is not reached.
TEST(SSRFBlocklistFile, OverlongLineKeepsEntriesReadBeforeIt) {
  TempFile f("one\n.two\n" + std::string(70000, 'x') + "\nthree\n");
  auto [bl, err] = LoadSSRFBlocklistFromFile(f.path());
  EXPECT_FALSE(err.ok());
  ASSERT_NE(bl, nullptr);
  EXPECT_EQ(sortedHosts(*bl), std::vector<std::string>{"one"});
  EXPECT_EQ(bl->Suffixes, std::vector<std::string>{".two"});
}

TEST(SSRFBlocklistFile, LineLimitIsExact) {
  // 65,535 bytes fit; with a carriage return the content may be one shorter.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {std::string(65535, 'a') + "\n", true},
      {std::string(65536, 'a') + "\n", false},
      {std::string(65534, 'a') + "\r\n", true},
      {std::string(65535, 'a') + "\r\n", false},
      {std::string(65535, 'a'), true},
      {std::string(65536, 'a'), false},
  };
  for (const Case& c : cases) {
    TempFile f(c.body);
    auto [bl, err] = LoadSSRFBlocklistFromFile(f.path());
    EXPECT_EQ(err.ok(), c.ok) << c.body.size();
    // An overlong line still returns a list, unlike a failed open.
    ASSERT_NE(bl, nullptr);
    EXPECT_EQ(bl->Hosts.size(), c.ok ? 1u : 0u);
  }
}

// Linux lets fopen open a directory for reading and fails the first read, so the error arises in
// the read loop.
TEST(SSRFBlocklistFile, DirectoryIsAReadError) {
  auto [bl, err] = LoadSSRFBlocklistFromFile("/tmp");
  EXPECT_FALSE(err.ok());
}

TEST(SSRFBlocklistLines, SkippedEntriesGiveEmptyList) {
  auto bl = BuildSSRFBlocklistFromLines({"# x", ""});
  ASSERT_NE(bl, nullptr);
  EXPECT_TRUE(bl->Hosts.empty());
  EXPECT_TRUE(bl->Suffixes.empty());

  auto full = BuildSSRFBlocklistFromLines({" Vault ", ".Mesh", ".mesh", "  ", "#.x"});
  EXPECT_EQ(sortedHosts(*full), std::vector<std::string>{"vault"});
  EXPECT_EQ(full->Suffixes, std::vector<std::string>{".mesh"});
}

// ".svc" covers "x.svc" and the bare "svc" but not "xsvc", because the dot is part of the suffix.
// The port is cut at the last colon only if no closing bracket follows it, so "[::1]" keeps its
// colons, while ":" shrinks to nothing and matches no rule.
TEST(SSRFHostname, BuiltinAndConfiguredRules) {
  auto bl = BuildSSRFBlocklistFromLines({"db01", ".svc"});
  struct Case {
    const char* host;
    bool withList;
    bool internal;
  } cases[] = {
      {"db01", true, true},
      {"DB01:5432", true, true},
      {"x.svc", true, true},
      {"svc", true, true},
      {"xsvc", true, false},
      {"db01", false, false},
      {"api.corp", false, true},
      {"corp", false, true},
      {"LOCALHOST", false, true},
      {" localhost:8080 ", false, true},
      {"[localhost]", false, true},
      {"mycorp", false, false},
      {"metadata.google.internal", false, true},
      {"instance-data", false, true},
      {"169.254.169.254", false, true},
      {"example.com", true, false},
      {"[::1]:80", false, false},
      {"[::1]", false, false},
      {"", true, false},
      {"   ", true, false},
      {":", true, false},
      {"printer.home:631", false, true},
      {"x.invalid", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isBlocklistedHostname(c.host, c.withList ? bl.get() : nullptr), c.internal)
        << "'" << c.host << "' list=" << c.withList;
  }
}

TEST(SSRFHostname, ReadersAndWritersAtOnce) {
  auto bl = BuildSSRFBlocklistFromLines({"seed"});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // The lookup comes before the test of stop, so each of the four readers finds "seed" at
      // least once even if the writer finishes first; the minimum of 4 below relies on this.
      do {
        if (isBlocklistedHostname("seed", bl.get())) seen.fetch_add(1);
        isBlocklistedHostname("h.s7", bl.get());
      } while (!stop.load());
    });
  }
  for (int i = 0; i < 200; ++i) {
    bl->AddHost("h" + std::to_string(i));
    // Only 20 different suffixes occur, so 180 of the 200 calls are repeats that must not grow the
    // list.
    bl->AddSuffix(".s" + std::to_string(i % 20));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GE(seen.load(), 4);
  EXPECT_TRUE(isBlocklistedHostname("h199", bl.get()));
  EXPECT_TRUE(isBlocklistedHostname("a.s7", bl.get()));
  EXPECT_EQ(bl->Suffixes.size(), 20u);
}

}  // namespace
}  // namespace quarn::engine
