/*
 * Exercises the security-data fetcher against a local stub HTTP server and a temporary directory,
 * so no test needs the network. Tests of the pure helpers feed tables of inputs to the selection,
 * formatting, line-parsing and archive-path functions. The fixture tests set stub replies by path,
 * build a config whose addresses point at the stub, call FetchAll, and then compare its results,
 * the files on disk, the progress lines and the requests the stub recorded. Within a test these
 * share one directory, one server and one line collector, so later runs see the files and lines
 * that earlier ones left.
 */
#include "internal/setup/fetcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/setup/fetch_internal.h"
#include "internal/setup/testarchive_test.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::setup {
namespace {

namespace fs = std::filesystem;
using testing::Gzip;
using testing::TarBuilder;
using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::Conn;
using testsupport::httpstub::Request;
using testsupport::httpstub::Server;

// Copies the whole file without newline translation. A file that cannot be opened reads as an
// empty string, so a match against non-empty text also proves that the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders first and replaces earlier content. The temporary stream closes
// at the end of its statement, so the bytes are flushed before a test starts a run that looks at
// the file.
void WriteFile(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// A fresh directory for one test, removed with everything in it when the object goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/setup-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A wall time at local noon of the given date.
std::chrono::system_clock::time_point LocalNoon(int y, int m, int d) {
  // std::tm counts years from 1900 and months from 0, so 31 March 2026 is stored as year 126,
  // month 2, day 31.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving applies on that date. A fixed 0
  // or 1 could move the result by an hour in some time zones.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Collects progress lines from any thread.
struct Lines {
  // Guards the vector in the sink and in Has. Tests read the vector directly only after FetchAll
  // has returned, when no run is adding lines.
  std::mutex mu;
  std::vector<std::string> all;
  // The returned function keeps a pointer to this object, so the collector must outlive each
  // config that holds the sink and each run that uses it.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      all.push_back(l);
    };
  }
  bool Has(const std::string& l) {
    std::lock_guard lock(mu);
    return std::find(all.begin(), all.end(), l) != all.end();
  }
};

const fs::path kCRS = fs::path(QUARN_SHARED_DIR) / "crs" / "v4.9.0";

// The rule-set archive of the shared v4.9.0 tree under a top folder; the
// bytes of the files that land in the target (tests/ is left out).
std::string CRSArchive(int64_t* kept = nullptr, int* keptFiles = nullptr,
                       const std::function<void(TarBuilder&)>& extra = {}) {
  // The top folder imitates a release archive, whose entries share one leading folder that is
  // dropped on extraction. Entries from the extra callback follow the tree, and their bytes are
  // not part of the kept totals.
  TarBuilder tb;
  tb.Dir("coreruleset-4.9.0/");
  tb.Tree(kCRS, "coreruleset-4.9.0/");
  if (extra) extra(tb);
  // The two counters go together: pass both or neither, because a non-null kept also writes
  // through keptFiles.
  if (kept != nullptr) {
    *kept = 0;
    *keptFiles = 0;
    for (const auto& e : fs::recursive_directory_iterator(kCRS)) {
      // The totals come from the source tree and not from the archive, which gives an independent
      // figure to compare with the fetcher's. The slash in the prefix limits the exclusion to the
      // top-level tests folder.
      if (!e.is_regular_file() || fs::relative(e.path(), kCRS).string().starts_with("tests/")) continue;
      *kept += static_cast<int64_t>(e.file_size());
      (*keptFiles)++;
    }
  }
  return tb.Finish();
}

// Gives each test its own directory, stub server and line collector. Members are destroyed in
// reverse order, so the server is gone before the directory is removed.
class FetcherTest : public ::testing::Test {
 protected:
  // Fixes the umask so that the permission checks do not depend on the caller's shell: 0666
  // becomes 0644 for files and 0777 becomes 0755 for folders.
  void SetUp() override { ::umask(022); }

  // Builds a config with each source address redirected to the stub. An empty list selects the
  // full set of components. The target directory is not created here, so a run also has to cope
  // with its absence.
  FetchConfig Config(std::vector<std::string> only) {
    FetchConfig c;
    c.Dir = (tmp.path / "sd").string();
    c.Only = std::move(only);
    c.Log = lines.Sink();
    // The last day of a 31-day month is chosen on purpose. Taking one month off the month field
    // alone gives 31 February, which date normalisation turns into 3 March, so a careless month
    // fallback would ask for March twice.
    c.Clock = std::make_shared<base::FakeClock>(LocalNoon(2026, 3, 31));
    // The fetcher fills in the placeholders: with this clock the country database is requested as
    // /dbip/country-2026-03.mmdb.gz, and the rule set at its default version as
    // /crs/v4.9.0.tar.gz.
    c.URLs.dbip = srv.URL("/dbip/{kind}-{month}.mmdb.gz");
    c.URLs.maxmind = srv.URL("/maxmind");
    c.URLs.crs = srv.URL("/crs/{tag}.tar.gz");
    c.URLs.fireholLevel1 = srv.URL("/firehol1");
    c.URLs.fireholLevel2 = srv.URL("/firehol2");
    c.URLs.ja3Salesforce = srv.URL("/ja3-sf");
    c.URLs.ja3SSLBL = srv.URL("/ja3-sslbl");
    c.URLs.badUserAgents = srv.URL("/ua");
    return c;
  }
  fs::path sd() const { return tmp.path / "sd"; }

  TempDir tmp;
  Server srv;
  Lines lines;
};

TEST(SelectionTest, OnlyNamesSelectComponents) {
  // An empty list selects everything. Names match without regard to case or surrounding blanks,
  // and "geoip" stands for its three databases. A bare prefix such as "geo" or an unknown name
  // selects nothing and is not an error.
  const struct {
    std::vector<std::string> only;
    std::vector<std::string> selected;
  } cases[] = {
      {{}, {"geoip-country", "geoip-city", "geoip-asn", "crs", "firehol", "ja3", "ua"}},
      {{"GEOIP"}, {"geoip-country", "geoip-city", "geoip-asn"}},
      {{" geoip-city "}, {"geoip-city"}},
      {{"CRS", "Ja3"}, {"crs", "ja3"}},
      {{"nonsense"}, {}},
      {{"geo"}, {}},
  };
  const std::vector<std::string> all = {"geoip-country", "geoip-city", "geoip-asn", "crs", "firehol", "ja3", "ua"};
  for (const auto& c : cases) {
    FetchConfig cfg;
    cfg.Only = c.only;
    std::vector<std::string> got;
    for (const auto& n : all) {
      // Candidates are tried in a fixed order, so the result can be compared as a plain list
      // whatever order the names were given in.
      if (shouldFetch(cfg, n)) got.push_back(n);
    }
    EXPECT_EQ(got, c.selected) << (c.only.empty() ? "(all)" : c.only[0]);
  }
}

TEST(FormatTest, SizesCountsAndLines) {
  // The unit is chosen from the byte count before rounding. 1048575 is one byte short of a
  // megabyte, so it stays in KB and rounds to "1024.0 KB" instead of moving up to "1.0 MB".
  const std::pair<int64_t, const char*> sizes[] = {{0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
                                                   {1536, "1.5 KB"},    {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
                                                   {5 << 20, "5.0 MB"}};
  for (const auto& [n, want] : sizes) EXPECT_EQ(fmtSize(n), want) << n;
  // Commas are set every three digits from the right: 999 gets none and 1234567 gets two.
  const std::pair<int64_t, const char*> counts[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(fmtCount(n), want) << n;

  TempDir t;
  // Three lines count: the network, the address ending in a carriage return, and the last address,
  // which has no newline. Blank lines, lines of spaces and comments, indented ones included, do
  // not.
  WriteFile(t.path / "list", "# comment\n1.2.3.0/24\n\n   \n  # indented comment\n5.6.7.8\r\n9.9.9.9");
  EXPECT_EQ(countLines((t.path / "list").string()), 3);
  // A file that cannot be read counts as zero entries and raises no error.
  EXPECT_EQ(countLines((t.path / "missing").string()), 0);
  // The first address is counted, then the 70000-character line ends the reading, so the address
  // after it is lost. The result is 1, not 2 or 3.
  WriteFile(t.path / "long", "1.1.1.1\n" + std::string(70000, 'x') + "\n2.2.2.2\n");
  EXPECT_EQ(countLines((t.path / "long").string()), 1) << "reading stops at an overlong line";
}

TEST(ListLineTest, JA3AndUserAgentLines) {
  const std::string fp(32, 'a');
  struct sf {
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // A valid line is a 32-character hash, a comma and a note. The hash is lowered to small letters,
  // and the note loses outer blanks and quotes, even doubled ones. The first comma alone
  // separates, so "a,b" stays whole. An empty note is accepted, but a line without a comma is not,
  // and neither is a hash of 31 or 33 characters.
  const sf salesforce[] = {
      {"  " + std::string(32, 'A') + ", \"Tor Browser\"  ", std::make_pair(fp, "Tor Browser")},
      {fp + ",\"\"quoted twice\"\"", std::make_pair(fp, "quoted twice")},
      {fp + ",", std::make_pair(fp, "")},
      {fp + ",a,b", std::make_pair(fp, "a,b")},
      {std::string(31, 'a') + ",short", std::nullopt},
      {std::string(33, 'a') + ",long", std::nullopt},
      {fp, std::nullopt},
      {"\"Copyright (c) 2017, salesforce.com\"", std::nullopt},
      {"All rights reserved.", std::nullopt},
      {"Licensed under BSD-3-Clause", std::nullopt},
      {"For full license text, see LICENSE", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : salesforce) {
    auto e = parseSalesforceLine(c.line);
    // A mismatch must end the test here, because the comparison below dereferences the expected
    // value whenever the parser returned one.
    ASSERT_EQ(e.has_value(), c.want.has_value()) << c.line;
    if (e) {
      EXPECT_EQ(std::make_pair(e->hash, e->note), *c.want) << c.line;
    }
  }
  // This format has two date columns between hash and note. The note is whatever follows the third
  // comma, so further commas belong to it. With two commas the line is rejected, while a fourth
  // field that is present but empty gives an empty note.
  const sf sslbl[] = {
      {fp + ",2017-07-15 19:05:11,2019-07-27 20:00:57,TrickBot", std::make_pair(fp, "TrickBot")},
      {fp + ",a,b,  Note, with comma  ", std::make_pair(fp, "Note, with comma")},
      {fp + ",a,b,", std::make_pair(fp, "")},
      {fp + ",a,b", std::nullopt},
      {"# ja3_md5,Firstseen,Lastseen,Listingreason", std::nullopt},
      {std::string(33, 'b') + ",a,b,c", std::nullopt},
  };
  for (const auto& c : sslbl) {
    auto e = parseSSLBLLine(c.line);
    ASSERT_EQ(e.has_value(), c.want.has_value()) << c.line;
    if (e) {
      EXPECT_EQ(std::make_pair(e->hash, e->note), *c.want) << c.line;
    }
  }
  // Each entry becomes a regular expression anchored at the start and open at the end. Outer
  // quotes go and a backslash before a space is dropped, while other backslashes and
  // metacharacters are escaped to match literally. Thus "a\b" turns into "^a\\b.*". Bytes that are
  // not valid UTF-8 pass through unchanged, and an entry that is empty once unquoted gives no
  // pattern.
  const std::pair<std::string, std::optional<std::string>> ua[] = {
      {"Mozilla/5.0\\ (compatible)", "^Mozilla/5\\.0 \\(compatible\\).*"},
      {"  \"360Spider\"  ", "^360Spider.*"},
      {"a\\b", "^a\\\\b.*"},
      {"\xff\xfe bot\xc3", "^\xff\xfe bot\xc3.*"},
      {"x+y*z?[]{}|^$", "^x\\+y\\*z\\?\\[\\]\\{\\}\\|\\^\\$.*"},
      {"# comment", std::nullopt},
      {"\"\"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [line, want] : ua) EXPECT_EQ(badUAPattern(line), want) << line;
}

TEST(CRSEntryTest, EntryNamesMapIntoTheStagingDirectoryOnly) {
  // The part up to the first slash is dropped and the rest is normalised. "top/a/../../x" leaves
  // "../x", which climbs out and is refused. "top///../etc/x" leaves a rooted remainder, where
  // ".." cannot rise above the root, so it becomes "etc/x" inside the target. The excluded folder
  // names count only at the top of the remainder, which is why "rules/util/x" is kept.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"coreruleset-4.9.0/rules/REQUEST-901.conf", "rules/REQUEST-901.conf"},
      {"coreruleset-4.9.0/crs-setup.conf.example", "crs-setup.conf.example"},
      {"top/rules/", "rules"},
      {"top/a/./b//c", "a/b/c"},
      {"top/a/../b", "b"},
      {"top/a/../../x", std::nullopt},
      {"top/../x", std::nullopt},
      {"top/..", std::nullopt},
      {"top//etc/x", "etc/x"},
      {"top///../etc/x", "etc/x"},
      {"top/", std::nullopt},
      {"top", std::nullopt},
      {"top/.", std::nullopt},
      {"top/a/..", std::nullopt},
      {"top/.github/workflows/x.yml", std::nullopt},
      {"top/util/x", std::nullopt},
      {"top/tests/regression/x.yaml", std::nullopt},
      {"top/rules/util/x", "rules/util/x"},
      {"/abs/rules/x", "abs/rules/x"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(crsEntryPath(name), want) << name;
}

TEST_F(FetcherTest, FullRunWritesEveryComponentInOrder) {
  // The sizes feed the expected progress lines: 18 bytes print as "18 B", and 3000 bytes, about
  // 2.93 KB, as "2.9 KB".
  const std::string country = "mmdb country bytes", city(3000, 'c'), asn = "asn";
  srv.Set("/dbip/country-2026-03.mmdb.gz", Server::Body(Gzip(country)));
  srv.Set("/dbip/city-2026-03.mmdb.gz", Server::Body(Gzip(city)));
  srv.Set("/dbip/asn-2026-03.mmdb.gz", Server::Body(Gzip(asn)));
  int64_t crsBytes = 0;
  int crsFiles = 0;
  srv.Set("/crs/v4.9.0.tar.gz", Server::Body(CRSArchive(&crsBytes, &crsFiles)));
  srv.Set("/firehol1", Server::Body("# level 1\n1.0.0.0/8\n2.0.0.0/8\n"));
  srv.Set("/firehol2", Server::Body("# level 2\n3.3.3.3\n"));
  // The first hash appears in both JA3 sources with different notes, and the earlier source's note
  // must win. The 33- and 31-character hashes must be dropped, which leaves three fingerprints.
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  srv.Set("/ja3-sf", Server::Body("\"Copyright 2017\"\n" + a + ",\"first note\"\n" + b + ",\n" + std::string(33, 'd') +
                                  ",too long\n"));
  srv.Set("/ja3-sslbl", Server::Body("# ja3_md5,Firstseen,Lastseen,Listingreason\n" + a +
                                     ",x,y,second note\n" + c + ",x,y,Dridex\n" + std::string(31, 'e') + ",x,y,z\n"));
  srv.Set("/ua", Server::Body("# bad bots\n\"360Spider\"\nMozilla/5.0\\ (compatible)\n\n"));

  FetchConfig cfg = Config({});
  cfg.Dir = (tmp.path / "sd").string();
  auto results = FetchAll(base::Context(), cfg);

  // The results follow this order. The GeoIP group yields three results and the blocklists two, so
  // seven component names give eight entries.
  const std::vector<std::string> components = {"geoip/country.mmdb", "geoip/city.mmdb", "geoip/asn.mmdb", "crs",
                                               "firehol/firehol_level1.netset", "firehol/firehol_level2.netset",
                                               "ja3", "ua"};
  // The checks below index into the results, so a wrong count has to stop the test first.
  ASSERT_EQ(results.size(), components.size());
  for (size_t i = 0; i < results.size(); i++) {
    EXPECT_EQ(results[i].Component, components[i]);
    EXPECT_TRUE(results[i].Err.ok()) << results[i].Component << ": " << results[i].Err.message();
    EXPECT_FALSE(results[i].Skipped);
  }
  EXPECT_EQ(results[0].Path, (sd() / "geoip/country.mmdb").string());
  EXPECT_EQ(ReadFile(sd() / "geoip/country.mmdb"), country);
  EXPECT_EQ(results[1].Size, 3000);
  EXPECT_EQ(ReadFile(sd() / "geoip/asn.mmdb"), asn);
  EXPECT_EQ(results[3].Path, (sd() / "crs/coreruleset").string());
  EXPECT_EQ(results[3].Size, crsBytes);
  EXPECT_EQ(ReadFile(sd() / "crs/coreruleset/rules/REQUEST-901-INITIALIZATION.conf"),
            ReadFile(kCRS / "rules/REQUEST-901-INITIALIZATION.conf"));
  EXPECT_FALSE(fs::exists(sd() / "crs/coreruleset/tests"));
  // The archive's example file is copied to the live name when the new tree has no setup file of
  // its own.
  EXPECT_EQ(ReadFile(sd() / "crs/coreruleset/crs-setup.conf"), ReadFile(kCRS / "crs-setup.conf.example"));
  struct stat st {};
  ASSERT_EQ(::stat((sd() / "crs/coreruleset/crs-setup.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((sd() / "geoip/country.mmdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "0666 before the umask";
  ASSERT_EQ(::stat((sd() / "geoip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The rule set is unpacked in a staging folder beside the target, and that folder must be gone
  // after a good run.
  EXPECT_FALSE(fs::exists(sd() / "crs/coreruleset.tmp"));
  EXPECT_EQ(ReadFile(sd() / "firehol/firehol_level1.netset"), "# level 1\n1.0.0.0/8\n2.0.0.0/8\n");

  // The frozen clock makes the download time predictable, so the whole file can be compared. The
  // fingerprint without a note ends right after its hash, with no trailing blank.
  EXPECT_EQ(ReadFile(sd() / "ja3/ja3.txt"), "# JA3 malicious TLS fingerprints\n# Sources: " + cfg.URLs.ja3Salesforce +
                                                 " + " + cfg.URLs.ja3SSLBL + "\n# Downloaded: " +
                                                 base::FormatRFC3339Nano(LocalNoon(2026, 3, 31)) + "\n" + a +
                                                 " first note\n" + b + "\n" + c + " Dridex\n");
  EXPECT_EQ(results[6].Size, static_cast<int64_t>(fs::file_size(sd() / "ja3/ja3.txt")));
  const std::string ua = ReadFile(sd() / "user-agents/bot.txt");
  EXPECT_EQ(ua, "# Bad bot user-agent patterns — source: " + cfg.URLs.badUserAgents + "\n# Downloaded: " +
                    base::FormatRFC3339Nano(LocalNoon(2026, 3, 31)) + "\n^360Spider.*\n^Mozilla/5\\.0 \\(compatible\\).*\n");
  EXPECT_EQ(results[7].Size, static_cast<int64_t>(ua.size()));

  // The full log in order, not just a sample: an added, missing or reordered line fails the test.
  // Section headings begin with a newline that sets them apart.
  const std::vector<std::string> wantLines = {
      "\n[GeoIP] Provider: DB-IP (free, no registration required)",
      "  ↓ country.mmdb ...",
      "  ✓ country.mmdb → " + results[0].Path + " (18 B)",
      "  ↓ city.mmdb ...",
      "  ✓ city.mmdb → " + results[1].Path + " (2.9 KB)",
      "  ↓ asn.mmdb ...",
      "  ✓ asn.mmdb → " + results[2].Path + " (3 B)",
      "\n[CRS] OWASP Core Rule Set v4.9.0",
      "  ↓ coreruleset v4.9.0 from GitHub...",
      "  ✓ coreruleset/ → " + results[3].Path + " (" + std::to_string(crsFiles) + " files, " + fmtSize(crsBytes) + ")",
      "  ✓ crs-setup.conf created from .example",
      "\n[Firehol] IP Reputation Blocklists",
      "  ↓ firehol_level1.netset ...",
      "  ✓ firehol_level1.netset → " + results[4].Path + " (2 entries)",
      "  ↓ firehol_level2.netset ...",
      "  ✓ firehol_level2.netset → " + results[5].Path + " (1 entries)",
      "\n[JA3] Malicious TLS Fingerprints",
      "  ↓ ja3.txt from Salesforce JA3 CSV...",
      "  ↓ ja3.txt from SSL Blacklist (SSLBL) JA3 CSV...",
      "  ✓ ja3.txt → " + results[6].Path + " (3 fingerprints)",
      "\n[Bot UA] Bad Bot User Agents",
      "  ↓ bot.txt from nginx-ultimate-bad-bot-blocker...",
      "  ✓ bot.txt → " + results[7].Path + " (2 entries)",
  };
  EXPECT_EQ(lines.all, wantLines);
  for (const auto& req : srv.Requests()) {
    EXPECT_EQ(req.Header("User-Agent"), "Quarn/1.0 (security-data-fetcher)") << req.target;
  }
  // DB-IP addresses were probed before the download.
  auto reqs = srv.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "GET");
}

// Existing data is set up in several states and the run goes without Force, so what is fetched
// again shows where the skip rule draws its line.
TEST_F(FetcherTest, SkipRuleKeepsNonEmptyFilesAndARuleSetWithItsExample) {
  WriteFile(sd() / "geoip/country.mmdb", "");
  WriteFile(sd() / "geoip/city.mmdb", "x");
  // For the rule set the presence of the example file decides, not its size. This one is empty,
  // and the component is still skipped with a reported size of 0.
  WriteFile(sd() / "crs/coreruleset/crs-setup.conf.example", "");
  WriteFile(sd() / "ja3/ja3.txt", "old ja3");
  WriteFile(sd() / "user-agents/bot.txt", "old ua");
  WriteFile(sd() / "firehol/firehol_level1.netset", "1.1.1.1\n");
  // Replies are set for just the two items that should be downloaded: the country file, which is
  // empty, and the second blocklist, which is absent.
  srv.Set("/dbip/country-2026-03.mmdb.gz", Server::Body(Gzip("new country")));
  srv.Set("/firehol2", Server::Body("2.2.2.2\n"));
  auto results = FetchAll(base::Context(), Config({"geoip-country", "geoip-city", "crs", "firehol", "ja3", "ua"}));
  // The ASN database is not selected, so the rule set moves up to index 2 and the blocklists to 3
  // and 4.
  ASSERT_EQ(results.size(), 7u);
  EXPECT_FALSE(results[0].Skipped) << "a 0-byte file is fetched again";
  EXPECT_EQ(ReadFile(sd() / "geoip/country.mmdb"), "new country");
  EXPECT_TRUE(results[1].Skipped);
  EXPECT_EQ(results[1].Size, 1);
  EXPECT_TRUE(results[2].Skipped);
  EXPECT_EQ(results[2].Component, "crs");
  EXPECT_EQ(results[2].Size, 0);
  EXPECT_TRUE(results[3].Skipped);
  // A skipped item reports the size of the file already there: seven characters and a newline make
  // 8.
  EXPECT_EQ(results[3].Size, 8);
  EXPECT_FALSE(results[4].Skipped);
  EXPECT_TRUE(results[5].Skipped);
  EXPECT_TRUE(results[6].Skipped);
  for (const auto& r : results) EXPECT_TRUE(r.Err.ok()) << r.Component << ": " << r.Err.message();
  EXPECT_TRUE(lines.Has("  ✓ city.mmdb — already exists (use --force to re-download)"));
  EXPECT_TRUE(lines.Has("  ✓ coreruleset/ — already exists (use --force to re-download)"));
  EXPECT_TRUE(lines.Has("  ✓ firehol_level1.netset — already exists (use --force to re-download)"));
  EXPECT_TRUE(lines.Has("  ✓ ja3.txt — already exists (use --force to re-download)"));
  EXPECT_TRUE(lines.Has("  ✓ bot.txt — already exists (use --force to re-download)"));
  EXPECT_EQ(srv.RequestCount("/crs/v4.9.0.tar.gz"), 0u);
}

TEST_F(FetcherTest, DBIPFallsBackToThePreviousCalendarMonth) {
  srv.Set("/dbip/country-2026-02.mmdb.gz", Server::Body(Gzip("february")));
  auto results = FetchAll(base::Context(), Config({"geoip-country", "geoip-asn"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].Err.ok()) << results[0].Err.message();
  EXPECT_EQ(ReadFile(sd() / "geoip/country.mmdb"), "february");
  // March gets a single request, the probe. Its failure moves the run on to February, and no
  // download of March is tried.
  EXPECT_EQ(srv.RequestCount("/dbip/country-2026-03.mmdb.gz"), 1u);
  EXPECT_EQ(results[1].Err.message(), "DB-IP asn: no accessible URL found for current/previous month");
  EXPECT_TRUE(lines.Has("  ✗ asn.mmdb: DB-IP asn: no accessible URL found for current/previous month"));

  // Concatenated gzip members are one stream.
  srv.Set("/dbip/asn-2026-03.mmdb.gz", Server::Body(Gzip(std::string(100000, '1')) + Gzip("second member")));
  FetchConfig asn = Config({"geoip-asn"});
  auto r1 = FetchAll(base::Context(), asn);
  ASSERT_TRUE(r1[0].Err.ok()) << r1[0].Err.message();
  // The expected data is 100000 bytes from the first member and 13 from the second. A reader that
  // stopped at the end of the first member would lose the last 13 without an error.
  EXPECT_EQ(ReadFile(sd() / "geoip/asn.mmdb"), std::string(100000, '1') + "second member");

  // January falls back to December of the year before.
  srv.Set("/dbip/city-2025-12.mmdb.gz", Server::Body(Gzip("december")));
  FetchConfig jan = Config({"geoip-city"});
  // Month 1 less one has to become month 12 and also take a year off, giving 2025-12.
  jan.Clock = std::make_shared<base::FakeClock>(LocalNoon(2026, 1, 1));
  auto r2 = FetchAll(base::Context(), jan);
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_TRUE(r2[0].Err.ok()) << r2[0].Err.message();
  EXPECT_EQ(ReadFile(sd() / "geoip/city.mmdb"), "december");
}

TEST_F(FetcherTest, BadStreamsFailTheComponentAndKeepTheTarget) {
  const std::string gz = Gzip(std::string(200000, 'g'));
  srv.Set("/dbip/country-2026-03.mmdb.gz", Server::Body("<html>not gzip</html>", 200, "text/html"));
  // Half of a valid stream starts correctly and then breaks off, so this failure appears during
  // decompression and not at the header.
  srv.Set("/dbip/city-2026-03.mmdb.gz", Server::Body(gz.substr(0, gz.size() / 2)));
  // The probe succeeds and the download fails, which shows that the status of the second request
  // is checked as well.
  srv.Set("/dbip/asn-2026-03.mmdb.gz", [](const Request& req, Conn& c) {
    if (req.method == "HEAD") {
      c.Respond(200, "");
    } else {
      c.Respond(500, "oops");
    }
  });
  // Empty targets do not count as existing, so the run downloads without Force, and there is a
  // file in place that a failure could disturb.
  for (const char* f : {"country", "city", "asn"}) WriteFile(sd() / "geoip" / (std::string(f) + ".mmdb"), "");
  FetchConfig cfg = Config({"geoip"});
  auto results = FetchAll(base::Context(), cfg);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Err.message(), "DB-IP country: gzip: incorrect header check");
  EXPECT_TRUE(lines.Has("  ✗ country.mmdb: gzip: incorrect header check"));
  EXPECT_TRUE(results[1].Err.message().starts_with("DB-IP city: ")) << results[1].Err.message();
  EXPECT_EQ(results[2].Err.message(), "DB-IP asn: HTTP 500");
  for (const char* f : {"country", "city", "asn"}) {
    EXPECT_EQ(ReadFile(sd() / "geoip" / (std::string(f) + ".mmdb")), "") << f;
    EXPECT_FALSE(fs::exists(sd() / "geoip" / (std::string(f) + ".mmdb.tmp"))) << f;
  }

  // Redirect loops, endless bodies cut by the download limit, refused ports.
  srv.Set("/firehol1", Server::Redirect("/firehol1"));
  srv.Set("/firehol2", Server::Stall("1.1.1.1\n"));
  cfg = Config({"firehol", "ua"});
  // The stalled body does not end by itself, so a short limit keeps the test quick while still
  // going through the timeout path.
  cfg.Limits.download = std::chrono::milliseconds(1500);
  ClosedPort closed;
  cfg.URLs.badUserAgents = closed.URL("/ua");
  results = FetchAll(base::Context(), cfg);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.Err.ok()) << r.Component;
    EXPECT_FALSE(fs::exists(r.Path)) << r.Component;
    // Downloads are staged under the target name plus ".tmp". A failure must leave neither the
    // staged file nor a target, since a partial target would be skipped as complete by the next
    // run.
    EXPECT_FALSE(fs::exists(r.Path + ".tmp")) << r.Component;
  }
}

TEST_F(FetcherTest, MaxMindQueryRejectionsAndArchive) {
  const std::string key = "Kq7secretLicenceKey42";
  const std::string mmdb = "country mmdb from maxmind";
  // One address serves all editions, so the reply depends on the query. The key is checked first,
  // then the edition: Country gets a good archive, City one without a database, and ASN valid gzip
  // data that is not a tar archive.
  srv.Set("/maxmind", [&](const Request& req, Conn& c) {
    if (req.target.find("license_key=" + key) == std::string::npos) {
      c.Respond(401, "unauthorised");
    } else if (req.target.find("GeoLite2-Country") != std::string::npos) {
      c.Respond(200, TarBuilder()
                         .File("GeoLite2-Country_20260301/COPYRIGHT.txt", "c")
                         .File("GeoLite2-Country_20260301/GeoLite2-Country.mmdb", mmdb)
                         .Finish());
    } else if (req.target.find("GeoLite2-City") != std::string::npos) {
      c.Respond(200, TarBuilder().File("GeoLite2-City_20260301/README", "no db").Finish());
    } else {
      c.Respond(200, Gzip("not a tar archive at all, just text that is long enough"));
    }
  });
  FetchConfig cfg = Config({"geoip"});
  cfg.MaxMindKey = key;
  auto results = FetchAll(base::Context(), cfg);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].Err.ok()) << results[0].Err.message();
  EXPECT_EQ(ReadFile(sd() / "geoip/country.mmdb"), mmdb);
  EXPECT_EQ(results[0].Size, static_cast<int64_t>(mmdb.size()));
  EXPECT_EQ(results[1].Err.message(), "MaxMind GeoLite2-City: GeoLite2-City.mmdb not found in MaxMind archive");
  EXPECT_TRUE(results[2].Err.message().starts_with("MaxMind GeoLite2-ASN: tar: ")) << results[2].Err.message();
  auto reqs = srv.Requests();
  // One request for each edition: unlike the DB-IP path, this one sends no probe before the
  // download.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/maxmind?edition_id=GeoLite2-Country&license_key=" + key + "&suffix=tar.gz");
  EXPECT_EQ(lines.all.front(), "\n[GeoIP] Provider: MaxMind GeoLite2 (license key configured)");

  // A rejected key; and a cause that quotes the key is redacted everywhere.
  cfg.MaxMindKey = "WrongKey-" + key;
  // The first run left a non-empty country file, which would be skipped without Force.
  cfg.Force = true;
  cfg.Only = {"geoip-country"};
  auto rejected = FetchAll(base::Context(), cfg);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].Err.message(), "MaxMind GeoLite2-Country: HTTP 401 — invalid MaxMind license key");
  EXPECT_TRUE(lines.Has("  ✗ country.mmdb: HTTP 401 — invalid MaxMind license key"));
  // The rejected download must leave the earlier database as it was.
  EXPECT_EQ(ReadFile(sd() / "geoip/country.mmdb"), mmdb);

  FetchConfig dirWithKey = cfg;
  // Naming the directory after the key puts the key into each path the run reports, so redaction
  // has to cover the progress lines and the result's path, not just request errors.
  dirWithKey.Dir = (tmp.path / key).string();
  dirWithKey.MaxMindKey = key;
  auto quoted = FetchAll(base::Context(), dirWithKey);
  ASSERT_EQ(quoted.size(), 1u);
  // The collector still holds the lines of the earlier runs, so this covers all three.
  for (const auto& l : lines.all) EXPECT_EQ(l.find(key), std::string::npos) << l;
  for (const auto& r : quoted) {
    EXPECT_EQ(r.Path.find(key), std::string::npos) << r.Path;
    EXPECT_EQ(r.Err.message().find(key), std::string::npos) << r.Err.message();
  }
}

TEST_F(FetcherTest, RuleSetArchiveEntriesLandOnlyInTheTarget) {
  const fs::path outside = tmp.path / "outside";
  fs::create_directories(outside);
  int64_t crsBytes = 0;
  int crsFiles = 0;
  // Hostile and odd entries are added after a normal tree. The symlink comes before the file
  // stored beneath its name on purpose: an extractor that created the link would write that file
  // into the outside folder.
  std::string archive = CRSArchive(&crsBytes, &crsFiles, [&](TarBuilder& tb) {
    tb.File("coreruleset-4.9.0/a/../../x", "escape by dots");
    tb.File("coreruleset-4.9.0/" + outside.string() + "/abs", "absolute remainder");
    tb.File(outside.string() + "/rooted", "rooted entry");
    tb.File("coreruleset-4.9.0/util/tool.py", "skipped");
    tb.File("coreruleset-4.9.0/.github/ci.yml", "skipped");
    tb.File("coreruleset-4.9.0/.", "dot");
    tb.File("coreruleset-4.9.0", "no remainder");
    tb.Symlink("coreruleset-4.9.0/link", outside.string());
    tb.Hardlink("coreruleset-4.9.0/hard", "coreruleset-4.9.0/LICENSE");
    tb.File("coreruleset-4.9.0/link/through", "never through a link");
    // The name has 300 characters, above the usual limit of 255 bytes, so creating the file fails.
    // The run leaves that entry out and still succeeds.
    tb.File("coreruleset-4.9.0/" + std::string(300, 'n'), "name too long for the file system");
  });
  srv.Set("/crs/v4.9.0.tar.gz", Server::Body(archive));
  // A previous rule set, and an interrupted fallback swap of an earlier run.
  WriteFile(sd() / "crs/coreruleset/old-only.conf", "old");
  // The target exists as well, so this leftover is not needed for recovery and has to be cleared
  // away.
  WriteFile(sd() / "crs/coreruleset.old/stale.conf", "stale");
  FetchConfig cfg = Config({"crs"});
  cfg.Force = true;
  auto results = FetchAll(base::Context(), cfg);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].Err.ok()) << results[0].Err.message();
  const fs::path target = sd() / "crs/coreruleset";
  EXPECT_FALSE(fs::exists(target / "old-only.conf")) << "the previous tree is replaced whole";
  EXPECT_FALSE(fs::exists(sd() / "crs/coreruleset.old"));
  EXPECT_FALSE(fs::exists(sd() / "crs/coreruleset.tmp"));
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing written outside the target";
  // These are the places above the target where an entry that climbs by dots could end up.
  EXPECT_FALSE(fs::exists(tmp.path / "x"));
  EXPECT_FALSE(fs::exists(sd() / "crs/x"));
  EXPECT_FALSE(fs::exists(sd() / "x"));
  // The leading slash is cut off because joining a path with an absolute one discards the left
  // side, and the check would then look in the outside folder instead of under the target.
  EXPECT_EQ(ReadFile(target / fs::path(outside.string().substr(1)) / "abs"), "absolute remainder");
  EXPECT_FALSE(fs::exists(target / "util"));
  EXPECT_FALSE(fs::exists(target / ".github"));
  EXPECT_EQ(ReadFile(target / fs::path(outside.string().substr(1)) / "rooted"), "rooted entry");
  EXPECT_FALSE(fs::exists(target / "hard"));
  EXPECT_FALSE(fs::is_symlink(target / "link"));
  EXPECT_EQ(ReadFile(target / "link/through"), "never through a link") << "a plain directory, not the link";
  // The tree plus the three extra files kept; the failed long name left out silently.
  EXPECT_EQ(results[0].Size, crsBytes + static_cast<int64_t>(std::string("absolute remainder").size()) +
                                 static_cast<int64_t>(std::string("rooted entry").size()) +
                                 static_cast<int64_t>(std::string("never through a link").size()));
}

TEST_F(FetcherTest, SwapFallsBackWhenTheExchangeIsRefused) {
  srv.Set("/crs/v4.9.0.tar.gz",
          Server::Body(TarBuilder().File("top/crs-setup.conf.example", "new example").File("top/rules/a.conf", "a").Finish()));
  // The old tree has a rule and a setup file that the new archive lacks, so the checks can tell a
  // full replacement from a merge.
  WriteFile(sd() / "crs/coreruleset/rules/old.conf", "old");
  WriteFile(sd() / "crs/coreruleset/crs-setup.conf", "kept setup");
  FetchConfig cfg = Config({"crs"});
  cfg.Force = true;
  int exchanges = 0;
  // Imitates a system call that fails with EINVAL, which forces the swap by plain renames. The
  // counter proves that the exchange was tried once before the fallback.
  cfg.Exchange = [&](const std::string&, const std::string&) {
    exchanges++;
    errno = EINVAL;
    return -1;
  };
  auto results = FetchAll(base::Context(), cfg);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].Err.ok()) << results[0].Err.message();
  EXPECT_EQ(exchanges, 1);
  const fs::path target = sd() / "crs/coreruleset";
  EXPECT_EQ(ReadFile(target / "rules/a.conf"), "a");
  EXPECT_FALSE(fs::exists(target / "rules/old.conf"));
  EXPECT_FALSE(fs::exists(sd() / "crs/coreruleset.old"));
  EXPECT_EQ(ReadFile(target / "crs-setup.conf"), "new example") << "the new tree had none: made from the example";

  // The real exchange (no injection) on this file system.
  cfg.Exchange = {};
  srv.Set("/crs/v4.9.0.tar.gz", Server::Body(TarBuilder().File("top/crs-setup.conf.example", "third").Finish()));
  results = FetchAll(base::Context(), cfg);
  ASSERT_TRUE(results[0].Err.ok()) << results[0].Err.message();
  EXPECT_EQ(ReadFile(target / "crs-setup.conf.example"), "third");
  // The third archive holds nothing but the example file, so a remaining rules folder would mean
  // that the old tree had leaked into the new one.
  EXPECT_FALSE(fs::exists(target / "rules"));
  EXPECT_FALSE(fs::exists(sd() / "crs/coreruleset.tmp"));

  // A run that stopped between the fallback's renames left only ".old": it is put back.
  fs::rename(target, sd() / "crs/coreruleset.old");
  // Without Force the restored tree should satisfy the skip rule.
  cfg.Force = false;
  results = FetchAll(base::Context(), cfg);
  // The result shows the order of steps: the old tree is renamed back before the skip check, which
  // then finds its example file. In the reverse order the rule set would look absent and be
  // downloaded again.
  EXPECT_TRUE(results[0].Skipped);
  EXPECT_EQ(ReadFile(target / "crs-setup.conf.example"), "third");
}

TEST_F(FetcherTest, BrokenRuleSetDownloadsKeepThePreviousRuleSet) {
  const std::string archive = CRSArchive();
  // The reply announces the full length but closes after half of the bytes, like a connection lost
  // in the middle of a download.
  srv.Set("/crs/v4.9.0.tar.gz", [&](const Request&, Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) + "\r\nConnection: close\r\n\r\n" +
            archive.substr(0, archive.size() / 2));
  });
  srv.Set("/crs/v0.0.0.tar.gz", Server::Body("Not Found", 404));
  srv.Set("/crs/v1.html.tar.gz", Server::Body("<html>", 200, "text/html"));
  srv.Set("/crs/v2.plain.tar.gz", Server::Body(Gzip("this is not a tar archive, only text in a gzip stream.")));
  WriteFile(sd() / "crs/coreruleset/rules/old.conf", "old");
  // The tag goes into the address and picks the stub reply, so each case fails at its own stage: a
  // cut stream, an HTTP status, a bad gzip header, and good gzip data that is not a tar archive.
  const struct {
    std::string tag;
    std::string errPrefix;
  } cases[] = {
      {"v4.9.0", "tar: "},
      {"v0.0.0", "HTTP 404 (unknown version \"v0.0.0\"?)"},
      {"v1.html", "gzip: incorrect header check"},
      {"v2.plain", "tar: "},
  };
  for (const auto& c : cases) {
    FetchConfig cfg = Config({"crs"});
    cfg.Force = true;
    cfg.CRSVersion = c.tag;
    auto results = FetchAll(base::Context(), cfg);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].Err.message().starts_with(c.errPrefix)) << c.tag << ": " << results[0].Err.message();
    // Checked after each case, because all four share one directory and damage from an early one
    // would otherwise be blamed on a later one.
    EXPECT_EQ(ReadFile(sd() / "crs/coreruleset/rules/old.conf"), "old") << c.tag;
    EXPECT_FALSE(fs::exists(sd() / "crs/coreruleset.tmp")) << c.tag;
  }
  EXPECT_TRUE(lines.Has("  ✗ CRS: HTTP 404 (unknown version \"v0.0.0\"?)"));
  EXPECT_TRUE(lines.Has("\n[CRS] OWASP Core Rule Set v0.0.0"));
}

TEST_F(FetcherTest, JA3SourcesThatFailAddNothing) {
  WriteFile(sd() / "ja3/ja3.txt", "previous list\n");
  srv.Set("/ja3-sf", Server::Body("Not Found", 404));
  // The request succeeds but yields nothing: one comment and one hash of 33 characters. A reply
  // with status 200 and no usable entry must count the same as a failed source.
  srv.Set("/ja3-sslbl", Server::Body("# only comments\n" + std::string(33, 'a') + ",x,y,z\n"));
  FetchConfig cfg = Config({"ja3"});
  // The existing list is not empty, so Force is needed to reach the sources at all.
  cfg.Force = true;
  auto results = FetchAll(base::Context(), cfg);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Err.message(), "no JA3 entries fetched from any source");
  EXPECT_TRUE(lines.Has("  ✗ ja3: no JA3 entries fetched from any source"));
  EXPECT_EQ(ReadFile(sd() / "ja3/ja3.txt"), "previous list\n");
  // Both sources failing outright: no line of their own, the same error.
  {
    ClosedPort closed;
    FetchConfig down = cfg;
    down.URLs.ja3Salesforce = closed.URL("/sf");
    srv.Set("/ja3-sslbl-500", Server::Body("boom", 500));
    down.URLs.ja3SSLBL = srv.URL("/ja3-sslbl-500");
    // The collector keeps the lines of the previous run, so just the growth is compared.
    const size_t before = lines.all.size();
    results = FetchAll(base::Context(), down);
    EXPECT_EQ(results[0].Err.message(), "no JA3 entries fetched from any source");
    EXPECT_EQ(lines.all.size() - before, 4u) << "section, two source lines and the failure";
    EXPECT_EQ(ReadFile(sd() / "ja3/ja3.txt"), "previous list\n");
  }

  // A source cut mid-body adds nothing; an overlong line ends a source but
  // keeps what came before it.
  const std::string a(32, 'a'), b(32, 'b');
  srv.Set("/ja3-sf", [&](const Request&, Conn& c) {
    // The header promises 10000 bytes and 37 arrive. The one line is complete and valid, yet its
    // entry has to be dropped, so entries may be merged only after the whole body has arrived.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + a + ",cut\n");
  });
  // Unlike a cut body, an overlong line is no failure: the entry before the 70000 characters is
  // kept, and the valid one after them is not read.
  srv.Set("/ja3-sslbl", Server::Body(b + ",x,y,kept\n" + std::string(70000, 'z') + "\n" + std::string(32, 'c') +
                                     ",x,y,after\n"));
  results = FetchAll(base::Context(), cfg);
  ASSERT_TRUE(results[0].Err.ok()) << results[0].Err.message();
  const std::string text = ReadFile(sd() / "ja3/ja3.txt");
  EXPECT_EQ(text.find(a), std::string::npos);
  EXPECT_NE(text.find(b + " kept\n"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST_F(FetcherTest, RunsOnOneDirectoryAreSerialised) {
  // The held reply keeps the first run inside the directory until Release is called.
  srv.Set("/firehol1", Server::Hold(Server::Body("1.1.1.1\n")));
  srv.Set("/firehol2", Server::Body("2.2.2.2\n"));
  srv.Set("/ua", Server::Body("bot\n"));
  FetchConfig first = Config({"firehol"});
  FetchConfig second = Config({"ua"});
  // The extra dot and trailing slash check that the lock goes by the cleaned path and not by the
  // text of the setting.
  second.Dir = (tmp.path / "." / "sd" / "").string();  // the same directory, spelled otherwise
  // The async policy forces a thread of its own. A deferred call would not start before get(), and
  // the wait below would see no request.
  auto a = std::async(std::launch::async, [&] { return FetchAll(base::Context(), first); });
  // Once this request has arrived, the first run is known to hold the directory, so the second
  // cannot get ahead of it.
  ASSERT_TRUE(srv.WaitForRequests("/firehol1", 1));
  // Signals that the second thread is running, so the pause below is not used up by a slow thread
  // start.
  std::promise<void> secondStarted;
  auto b = std::async(std::launch::async, [&] {
    secondStarted.set_value();
    return FetchAll(base::Context(), second);
  });
  secondStarted.get_future().wait();
  // Gives an unblocked second run time to reach the server, so a count of zero afterwards means
  // that it is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(srv.RequestCount("/ua"), 0u) << "the second run started while the first held the directory";
  // Must come before the get() calls: the first run waits for this reply and the second waits for
  // the first.
  srv.Release();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_EQ(ra.size(), 2u);
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_TRUE(ra[0].Err.ok() && ra[1].Err.ok() && rb[0].Err.ok());
  EXPECT_EQ(rb[0].Path, (sd() / "user-agents/bot.txt").string()) << "joined and cleaned";
  EXPECT_EQ(srv.RequestCount("/ua"), 1u);
}

TEST_F(FetcherTest, CancellingTheContextAbortsTheRequestInFlight) {
  // The body never completes, so the first request can be ended early only by the cancellation.
  srv.Set("/firehol1", Server::Stall("1.1.1.1\n"));
  srv.Set("/firehol2", Server::Body("2.2.2.2\n"));
  auto ctx = base::Context::WithCancel();
  auto run = std::async(std::launch::async, [&] { return FetchAll(ctx, Config({"firehol"})); });
  // Cancelling before the request arrives would test a run that is stopped at the start, not one
  // interrupted in the middle of a transfer.
  ASSERT_TRUE(srv.WaitForRequests("/firehol1", 1));
  ctx.Cancel();
  auto results = run.get();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Err.message(), "context canceled");
  EXPECT_FALSE(fs::exists(results[0].Path));
  // The second list has a good reply ready, so its failure can come only from the cancelled
  // context.
  EXPECT_FALSE(results[1].Err.ok()) << "later requests of a cancelled run fail too";
}

}  // namespace
}  // namespace quarn::setup
