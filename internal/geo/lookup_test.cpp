/*
 * Exercises the country lookup against sample databases from the shared test data and against
 * small ones built during the run. The generated files cover what the tests want to control: an
 * unknown type, lower-case codes, a country without a code and an IPv4-only tree. They need perl
 * with the MaxMind::DB::Writer module. The network listing is checked against the JSON source of a
 * sample database, with both sides turned into merged 128-bit ranges, because the tree may cut the
 * address space differently from the source.
 */
#include "internal/geo/lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace quarn::geo {
namespace {

const std::string kMMDB = std::string(QUARN_SHARED_DIR) + "/testdata/mmdb/";

// A failed open is recorded but does not stop the test, since the expectation sits in a helper;
// callers must assert that the pointer is not null before using it.
std::shared_ptr<MaxMindLookup> OpenOrDie(const std::string& path) {
  auto r = MaxMindLookup::Open(path);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : nullptr;
}

// A scratch folder for databases written by the test itself.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer. The vector is
    // copied from the string without its terminator, which is why a NUL is added.
    std::string tmpl = ::testing::TempDir() + "geo_test_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes a database with the Perl writer: `inserts` is Perl code of
// $tree->insert_network calls. Returns false when the writer failed.
bool WriteDB(const std::string& out, const std::string& type, int ipVersion, const std::string& inserts) {
  // The script is put beside the database, so TempDir removes both.
  std::string script = out + ".pl";
  std::ofstream f(script);
  f << "use strict; use MaxMind::DB::Writer::Tree;\n"
       "my %types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string',\n"
       "             autonomous_system_number => 'uint32');\n"
       "my $tree = MaxMind::DB::Writer::Tree->new(ip_version => "
    << ipVersion << ", record_size => 24, database_type => '" << type
    << "', languages => ['en'], description => { en => 'test' },\n"
       "  map_key_type_callback => sub { $types{ $_[0] } }, remove_reserved_networks => 0,\n"
       "  alias_ipv6_to_ipv4 => "
    << (ipVersion == 6 ? 1 : 0) << ");\n"
    << inserts
    << "open my $fh, '>:raw', $ARGV[0] or die; $tree->write_tree($fh); close $fh;\n";
  // Flushes the script to disk before perl reads it.
  f.close();
  return std::system(("perl '" + script + "' '" + out + "' 2>&1").c_str()) == 0;
}

TEST(NoopLookupTest, KnowsNoCountry) {
  NoopLookup noop;
  auto r = noop.Country("81.2.69.160");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  // Calls through the interface as well, the way a holder of domain::GeoLookup does.
  domain::GeoLookup* p = &noop;
  EXPECT_EQ(p->Country("not an ip").value(), "");
}

TEST(NewMaxMindLookupTest, EmptyPathMissingFileAndBrokenFiles) {
  auto blank = NewMaxMindLookup("   ");
  ASSERT_TRUE(blank.ok());
  EXPECT_NE(dynamic_cast<NoopLookup*>(blank.value().get()), nullptr);

  auto missing = NewMaxMindLookup("/nonexistent/geo.mmdb");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("/nonexistent/geo.mmdb"), std::string::npos) << missing.error().message();

  // Not a database at all, a truncated one and one with a damaged metadata
  // block are refused at open; none of them may crash.
  TempDir dir;
  // The metadata block sits at the end of the format, so the first half of the file has lost it.
  std::string truncated = dir.path() + "/truncated.mmdb";
  {
    std::ifstream in(kMMDB + "GeoIP2-Country-Test.mmdb", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  for (const std::string& bad : {kMMDB + "GeoIP2-Country-Test.source.json", kMMDB + "LICENSE-MIT", truncated,
                                 kMMDB + "GeoIP2-City-Test-Invalid-Node-Count.mmdb", std::string("/dev/null")}) {
    auto r = NewMaxMindLookup(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }

  // Leading blanks and a trailing newline, as a setting might carry them, must not become part of
  // the file name.
  auto ok = NewMaxMindLookup("  " + kMMDB + "GeoIP2-Country-Test.mmdb\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto* mm = dynamic_cast<MaxMindLookup*>(ok.value().get());
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(mm->Path(), kMMDB + "GeoIP2-Country-Test.mmdb");  // trimmed
}

TEST(MaxMindLookupTest, CountryFromRealDatabases) {
  struct Case {
    const char* ip;
    const char* want;
  };
  // From the databases' JSON source: only `country` counts (81.2.69.160 is
  // registered in US, 202.196.224.1 represents US).
  const Case cases[] = {
      {"81.2.69.160", "GB"},
      {"::ffff:81.2.69.160", "GB"},  // mapped form looked up as IPv4
      {"::ffff:5102:45a0", "GB"},
      {"89.160.20.112", "SE"},
      {"202.196.224.1", "PH"},
      {"2a02:d180::1", "DE"},
      {"2001:218::1", "JP"},
      {"2001:220::1", "KR"},
      {"2a02:d500::1", ""},  // record without a country
      {"214.1.1.1", ""},
      {"10.0.0.1", ""},      // not in the database
      {"::1", ""},
      {"2002:5102:45a0::", "GB"},  // the 6to4 alias of 81.2.69.160
      {"not an ip", ""},
      {" 81.2.69.160", ""},  // untrimmed: not an address
      {"81.2.69.160:80", ""},
  };
  // The same table holds for both files, because City records carry the same country block as
  // Country records.
  for (const char* file : {"GeoIP2-Country-Test.mmdb", "GeoIP2-City-Test.mmdb"}) {
    auto lookup = OpenOrDie(kMMDB + file);
    ASSERT_NE(lookup, nullptr);
    for (const auto& c : cases) {
      auto r = lookup->Country(c.ip);
      // Success is required for rows that want an empty code too: no country and a failed lookup
      // are different results.
      ASSERT_TRUE(r.ok()) << file << " " << c.ip << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << file << " " << c.ip;
    }
  }
  for (const char* file : {"GeoLite2-Country-Test.mmdb", "GeoLite2-City-Test.mmdb"}) {
    auto lookup = OpenOrDie(kMMDB + file);
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(lookup->Country("81.2.69.160").value_or("?"), "GB") << file;
  }
}

TEST(MaxMindLookupTest, DatabaseTypes) {
  // An ASN database opens, but holds no country data: the lookup fails.
  auto asn = OpenOrDie(kMMDB + "GeoLite2-ASN-Test.mmdb");
  ASSERT_NE(asn, nullptr);
  // The address is valid, so the call gets as far as the reader, which then refuses because of the
  // database type.
  auto r = asn->Country("1.0.0.1");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("GeoLite2-ASN"), std::string::npos) << r.error().message();
  EXPECT_EQ(asn->Country("bogus").value_or("?"), "");  // an unparsable address is no error

  TempDir dir;
  std::string unknown = dir.path() + "/unknown.mmdb";
  // The record does hold a country, so the refusal can come from the type name alone.
  ASSERT_TRUE(WriteDB(unknown, "Quarn-Test-Thing", 6,
                      "$tree->insert_network('203.0.113.0/24', { country => { iso_code => 'DE' } });\n"));
  auto u = MaxMindLookup::Open(unknown);
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.error().message().find("Quarn-Test-Thing"), std::string::npos) << u.error().message();
}

TEST(MaxMindLookupTest, LowerCaseCodesAndIPv4OnlyDatabase) {
  TempDir dir;
  std::string lower = dir.path() + "/lower.mmdb";
  // Codes are stored in lower case to show that the lookup raises them. The third network has a
  // country with a name but no iso_code, which must read as an empty code.
  ASSERT_TRUE(WriteDB(lower, "GeoIP2-Country", 6,
                      "$tree->insert_network('203.0.113.0/24', { country => { iso_code => 'de' } });\n"
                      "$tree->insert_network('2001:db8:1::/48', { country => { iso_code => 'fr' } });\n"
                      "$tree->insert_network('198.51.100.0/24', { country => { names => { en => 'x' } } });\n"));
  auto lookup = OpenOrDie(lower);
  ASSERT_NE(lookup, nullptr);
  // The fallback "?" is not a possible answer here, so a failed lookup cannot be mistaken for an
  // empty code.
  EXPECT_EQ(lookup->Country("203.0.113.7").value_or("?"), "DE");
  EXPECT_EQ(lookup->Country("::ffff:203.0.113.7").value_or("?"), "DE");
  EXPECT_EQ(lookup->Country("2001:db8:1::5").value_or("?"), "FR");
  EXPECT_EQ(lookup->Country("198.51.100.1").value_or("?"), "");

  std::string v4 = dir.path() + "/v4.mmdb";
  ASSERT_TRUE(WriteDB(v4, "GeoLite2-Country", 4,
                      "$tree->insert_network('203.0.113.0/24', { country => { iso_code => 'NL' } });\n"));
  auto l4 = OpenOrDie(v4);
  ASSERT_NE(l4, nullptr);
  EXPECT_EQ(l4->Country("203.0.113.1").value_or("?"), "NL");
  // Works in an IPv4-only file because the mapped address is reduced to four bytes first; the
  // native IPv6 address below cannot be, and gives an error rather than an empty code.
  EXPECT_EQ(l4->Country("::ffff:203.0.113.1").value_or("?"), "NL");
  EXPECT_FALSE(l4->Country("2001:db8::1").ok());  // IPv6 in an IPv4-only database
  std::vector<std::string> nets;
  // The stored code is NL and the request nl: both sides are upper-cased before they are compared.
  ASSERT_TRUE(l4->ForEachCountryCIDR({"nl"}, [&](const IPNet& n) { nets.push_back(n.String()); }).ok());
  EXPECT_EQ(nets, std::vector<std::string>{"203.0.113.0/24"});
}

TEST(MaxMindLookupTest, ReloadAndClose) {
  auto lookup = OpenOrDie(kMMDB + "GeoIP2-Country-Test.mmdb");
  ASSERT_NE(lookup, nullptr);
  // The new file is opened before anything is swapped, so this failure must leave both the reader
  // and the path as they were.
  EXPECT_FALSE(lookup->Reload("/nonexistent.mmdb").ok());
  EXPECT_EQ(lookup->Country("81.2.69.160").value_or("?"), "GB");  // old reader kept
  EXPECT_EQ(lookup->Path(), kMMDB + "GeoIP2-Country-Test.mmdb");

  EXPECT_TRUE(lookup->Reload(" " + kMMDB + "GeoLite2-City-Test.mmdb ").ok());
  EXPECT_EQ(lookup->Path(), kMMDB + "GeoLite2-City-Test.mmdb");
  EXPECT_EQ(lookup->Country("89.160.20.112").value_or("?"), "SE");

  EXPECT_TRUE(lookup->Reload("  ").ok());
  EXPECT_EQ(lookup->Path(), "");
  EXPECT_EQ(lookup->Country("81.2.69.160").value_or("?"), "");

  // A lookup left without a reader by a blank path can be brought back by a later Reload.
  EXPECT_TRUE(lookup->Reload(kMMDB + "GeoIP2-Country-Test.mmdb").ok());
  EXPECT_TRUE(lookup->Close().ok());
  EXPECT_TRUE(lookup->Close().ok());
  EXPECT_EQ(lookup->Country("81.2.69.160").value_or("?"), "");
  int calls = 0;
  // With no path there is nothing to walk: the call succeeds and the callback does not run.
  EXPECT_TRUE(lookup->ForEachCountryCIDR({"GB"}, [&](const IPNet&) { ++calls; }).ok());
  EXPECT_EQ(calls, 0);
}

// Four threads look up one address while the main thread swaps readers 50 times. Both files give
// GB for it, so a different code or an error would point to a reader used during its replacement.
TEST(MaxMindLookupTest, ConcurrentLookupsDuringReload) {
  auto lookup = OpenOrDie(kMMDB + "GeoIP2-Country-Test.mmdb");
  ASSERT_NE(lookup, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto r = lookup->Country("81.2.69.160");
        // An empty code is allowed, because after a Close there is no reader until the next
        // Reload.
        if (!r.ok() || (*r != "GB" && !r->empty())) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // Expectations rather than assertions: returning early would destroy threads that are still
    // joinable, which terminates the program.
    EXPECT_TRUE(lookup->Reload(i % 2 ? kMMDB + "GeoIP2-City-Test.mmdb" : kMMDB + "GeoIP2-Country-Test.mmdb").ok());
    if (i % 10 == 0) {
      EXPECT_TRUE(lookup->Close().ok());
    }
  }
  // Must come before the joins, since the threads loop until they see it.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// 128-bit ranges, IPv4 placed at ::a.b.c.d as the JSON source writes it.
using U128 = unsigned __int128;
// Both ends are inclusive, so the whole address space fits without an end value of 2^128.
struct Range {
  U128 lo, hi;
};

Range RangeOf(const IPNet& n) {
  const IP& ip = n.ip;
  int prefix = n.PrefixLength();
  U128 v = 0;
  if (ip.len == 4) {
    for (int i = 0; i < 4; ++i) v = (v << 8) | ip.bytes[i];
    // Moves a 4-byte network to its place below ::/96, so that it meets the 16-byte ::a.b.c.d
    // spelling of the source in the same range.
    prefix += 96;
  } else {
    for (int i = 0; i < 16; ++i) v = (v << 8) | ip.bytes[i];
  }
  U128 size = prefix == 0 ? ~U128(0) : (U128(1) << (128 - prefix)) - 1;
  return {v, v + size};
}

// Brings two lists with different cuts to one form. After sorting by start, a range that overlaps
// or directly follows the last one extends it: 0-7 and 8-15 become 0-15.
std::vector<Range> Merge(std::vector<Range> rs) {
  std::sort(rs.begin(), rs.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  std::vector<Range> out;
  for (const auto& r : rs) {
    if (!out.empty() && r.lo <= out.back().hi + 1) {
      // The larger end is kept, so a range nested in the previous one does not shorten it.
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<Range> SourceRanges(const std::string& code) {
  std::ifstream in(kMMDB + "GeoIP2-Country-Test.source.json");
  auto doc = nlohmann::json::parse(in);
  std::vector<Range> rs;
  for (const auto& entry : doc) {
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      // A record without a country yields an empty object, and the next line then reads an empty
      // code from it instead of failing.
      const auto& country = it.value().value("country", nlohmann::json::object());
      if (country.value("iso_code", "") != code) continue;
      auto cidr = ParseCIDR(it.key());
      EXPECT_TRUE(cidr.has_value()) << it.key();
      // The expectation above records the bad key; skipping it avoids dereferencing an empty
      // optional.
      if (!cidr) continue;
      rs.push_back(RangeOf(cidr->net));
    }
  }
  return Merge(rs);
}

TEST(ForEachCountryCIDRTest, MatchesTheSourceOfTheRealDatabase) {
  auto lookup = OpenOrDie(kMMDB + "GeoIP2-Country-Test.mmdb");
  ASSERT_NE(lookup, nullptr);
  for (const std::string code : {"GB", "DE", "SE", "US", "KR"}) {
    std::vector<IPNet> nets;
    // The request is in lower case while the source is searched with the original code, so the
    // comparison also covers case folding.
    std::string lowered = code;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
    ASSERT_TRUE(lookup->ForEachCountryCIDR({lowered}, [&](const IPNet& n) { nets.push_back(n); }).ok());
    std::vector<Range> got;
    for (const auto& n : nets) {
      // No alias of the IPv4 space may come out: mapped, Teredo and 6to4.
      std::string s = n.String();
      if (n.ip.len == 16) {
        EXPECT_FALSE(n.ip.Is4()) << s;
        EXPECT_FALSE(n.ip.bytes[0] == 0x20 && n.ip.bytes[1] == 0x02) << s;
        EXPECT_FALSE(n.ip.bytes[0] == 0x20 && n.ip.bytes[1] == 0x01 && n.ip.bytes[2] == 0 && n.ip.bytes[3] == 0) << s;
        // An IPv6 result whose first 12 bytes are zero lies in the IPv4 area. RangeOf puts both
        // widths in the same place, so the range comparison could not notice the wrong form.
        bool compat = true;
        for (int i = 0; i < 12; ++i) compat = compat && n.ip.bytes[i] == 0;
        EXPECT_FALSE(compat) << s << " should be reported in 4-byte form";
      }
      got.push_back(RangeOf(n));
    }
    std::vector<Range> want = SourceRanges(code);
    // Without this, a code absent from the source would pass by comparing two empty lists.
    ASSERT_FALSE(want.empty()) << code;
    got = Merge(got);
    // The loop below indexes both lists with one counter, so a difference in size has to end the
    // test here.
    ASSERT_EQ(got.size(), want.size()) << code;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].lo == want[i].lo && got[i].hi == want[i].hi) << code << " range " << i;
    }
  }
  // GB's IPv4 networks come as IPv4.
  std::vector<std::string> gb4;
  ASSERT_TRUE(lookup
                  ->ForEachCountryCIDR({"GB"},
                                       [&](const IPNet& n) {
                                         if (n.ip.len == 4) gb4.push_back(n.String());
                                       })
                  .ok());
  // Pins one network in its exact written form, which merging hides in the comparison above.
  EXPECT_NE(std::find(gb4.begin(), gb4.end(), "81.2.69.160/27"), gb4.end());

  // An empty code list selects nothing, rather than standing for all countries.
  int calls = 0;
  ASSERT_TRUE(lookup->ForEachCountryCIDR({}, [&](const IPNet&) { ++calls; }).ok());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quarn::geo
