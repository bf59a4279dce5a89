/*
 * Checks the path a flag value takes: environment fallback, required check, path validation, then
 * export to the process environment. The fixture supplies real files and a set of values that
 * passes both checks, so a test alters only what it is about. The helpers that join, cut and check
 * strings are tested without the fixture, from literal inputs. Tests that touch the environment
 * change it for the whole process and unset their names at the end.
 */
#include "cmd/quarn-waf-agent/flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

// POSIX leaves this declaration to the program. The export test walks the array because getenv
// cannot show the order of entries.
extern char** environ;

namespace quarn::cmd {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh tree holding every file that the values from valid() name.
class FlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time out of each other's tree.
    dir_ = fs::temp_directory_path() / ("flags-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "crs" / "rules");
    for (const char* f : {"cert.pem", "key.pem", "ca.pem", "country.mmdb", "city.mmdb", "asn.mmdb", "ua.txt",
                          "ja3.txt", "crs/setup.conf", "crs/rules/a.conf"}) {
      // One byte is enough, but needed: validation rejects an empty file. The temporary stream
      // closes at the end of the statement, so the byte is on disk before any check.
      std::ofstream(dir_ / f) << "x";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The server name, host key, PID file and both iprep files stay empty, yet requireSet() accepts
  // the result, which shows they are optional. The setup file and rules pattern are relative, so
  // validation has to join them to crsDefaultDir.
  agentFlags valid() const {
    agentFlags f;
    f.grpcServer = "127.0.0.1:9443";
    f.clientCert = (dir_ / "cert.pem").string();
    f.clientKey = (dir_ / "key.pem").string();
    f.caCert = (dir_ / "ca.pem").string();
    f.agentName = "agent-1";
    f.crsDefaultDir = (dir_ / "crs").string();
    f.crsSetupFile = "setup.conf";
    f.crsRulesGlob = "rules/*.conf";
    f.geoCountryDB = (dir_ / "country.mmdb").string();
    f.geoCityDB = (dir_ / "city.mmdb").string();
    f.geoASNDB = (dir_ / "asn.mmdb").string();
    f.botUAFile = (dir_ / "ua.txt").string();
    f.botJA3File = (dir_ / "ja3.txt").string();
    return f;
  }

  fs::path dir_;
};

TEST_F(FlagsTest, FallbackOnlyForEmptyValues) {
  ::setenv("QUARN_AGENT_NAME", "from-env", 1);
  ::setenv("QUARN_GRPC_CLIENT_CERT", "/env/cert.pem", 1);
  ::setenv("QUARN_GEO_COUNTRY_DB_PATH", "/env/country.mmdb", 1);
  ::setenv("QUARN_UA_BAD_BOT_FILE", "/env/ua.txt", 1);
  agentFlags f;
  f.agentName = "   ";  // blanks are a value: no fallback, and still missing
  f.pidFile = "";
  f.envFallback();
  EXPECT_EQ(f.agentName, "   ");
  EXPECT_EQ(f.clientCert, "/env/cert.pem");
  EXPECT_EQ(f.geoCountryDB, "/env/country.mmdb");
  EXPECT_EQ(f.botUAFile, "/env/ua.txt");
  EXPECT_EQ(f.pidFile, "");
  for (const char* v : {"QUARN_AGENT_NAME", "QUARN_GRPC_CLIENT_CERT", "QUARN_GEO_COUNTRY_DB_PATH", "QUARN_UA_BAD_BOT_FILE"})
    ::unsetenv(v);

  // Default values list all 13 required flags in a fixed order; the other five of the 18 are never
  // reported.
  EXPECT_EQ(agentFlags{}.requireSet().message(),
            "missing required flag(s): --grpc-server, --client-cert, --client-key, --ca-cert, --agent-name, "
            "--crs-default-dir, --crs-setup-file, --crs-rules-glob, --geo-country-db, --geo-city-db, --geo-asn-db, "
            "--bot-ua-file, --bot-ja3-file");
  agentFlags v = valid();
  v.agentName = " \t";
  v.botJA3File = "";
  EXPECT_EQ(v.requireSet().message(), "missing required flag(s): --agent-name, --bot-ja3-file");
  EXPECT_TRUE(valid().requireSet().ok());
}

TEST_F(FlagsTest, ValidationTexts) {
  EXPECT_TRUE(valid().validatePaths().ok()) << valid().validatePaths().message();
  std::string d = dir_.string();
  struct Case {
    std::function<void(agentFlags&)> change;
    std::string want;
  };
  // Where several outcomes share a prefix, the tail tells them apart: a pattern without matches
  // ends in err=<nil>, a malformed one in the syntax error. In the last case the byte 0xff is
  // escaped inside the quotes but raw after "stat".
  const Case cases[] = {
      {[&](agentFlags& f) { f.clientKey = d + "/nope.pem"; },
       "--client-key: cannot stat \"" + d + "/nope.pem\": stat " + d + "/nope.pem: no such file or directory"},
      {[&](agentFlags& f) {
         // Opening the stream and dropping it at once leaves a file of zero length.
         std::ofstream(d + "/empty.mmdb");
         f.geoCityDB = d + "/empty.mmdb";
       },
       "--geo-city-db: \"" + d + "/empty.mmdb\" is empty"},
      {[&](agentFlags& f) { f.botUAFile = d + "/crs"; }, "--bot-ua-file: \"" + d + "/crs\" is a directory"},
      {[&](agentFlags& f) { f.crsDefaultDir = d + "/ua.txt"; },
       "--crs-default-dir: \"" + d + "/ua.txt\" is not a readable directory"},
      {[&](agentFlags& f) { f.crsSetupFile = "missing.conf"; },
       "--crs-setup-file: cannot stat \"" + d + "/crs/missing.conf\": stat " + d +
           "/crs/missing.conf: no such file or directory"},
      {[&](agentFlags& f) { f.crsRulesGlob = "rules/*.none"; },
       "--crs-rules-glob: pattern \"" + d + "/crs/rules/*.none\" matched no files (err=<nil>)"},
      {[&](agentFlags& f) { f.crsRulesGlob = "rules/[a.conf"; },
       "--crs-rules-glob: pattern \"" + d + "/crs/rules/[a.conf\" matched no files (err=syntax error in pattern)"},
      {[&](agentFlags& f) { f.caCert = d + "/\xff.pem"; },
       "--ca-cert: cannot stat \"" + d + "/\\xff.pem\": stat " + d + "/\xff.pem: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Validation stops at the first failure, so each case starts from a fresh valid set with a
    // single change.
    agentFlags f = valid();
    c.change(f);
    EXPECT_EQ(f.validatePaths().message(), c.want);
  }
}

TEST(ResolveCRS, Forms) {
  EXPECT_EQ(resolveCRS("/x/crs", ""), "");
  EXPECT_EQ(resolveCRS("/x/crs", "/abs/setup.conf"), "/abs/setup.conf");
  EXPECT_EQ(resolveCRS("/x/crs", "~/setup.conf"), "~/setup.conf");
  // Both trailing slashes go before the join, giving one separator.
  EXPECT_EQ(resolveCRS("/x/crs//", "rules/*.conf"), "/x/crs/rules/*.conf");
  // The join does not clean the name: "." and ".." stay in the result.
  EXPECT_EQ(resolveCRS("crs", "./a/../b.conf"), "crs/./a/../b.conf");
}

TEST(ServerName, CutBeforeTheLastColon) {
  EXPECT_EQ(serverNameFor("cp.example:443", ""), "cp.example");
  // Cutting at the first colon would leave only "[".
  EXPECT_EQ(serverNameFor("[::1]:443", ""), "[::1]");
  EXPECT_EQ(serverNameFor("cp.example", ""), "cp.example");
  EXPECT_EQ(serverNameFor("cp.example:443", "name.example"), "name.example");
}

TEST(SecurityDataDir, ParentOfTheRuleSetDirectory) {
  EXPECT_EQ(securityDataDir("/x/crs"), "/x");
  EXPECT_EQ(securityDataDir("/x/crs/"), "/x");
  // Cleaning turns "/x//y/../crs" into "/x/crs" before the parent is taken.
  EXPECT_EQ(securityDataDir("/x//y/../crs"), "/x");
  EXPECT_EQ(securityDataDir("crs"), ".");
  EXPECT_EQ(securityDataDir("/crs"), "/");
  EXPECT_EQ(securityDataDir("data/crs"), "data");
}

TEST(GlobSyntax, Patterns) {
  // After C++ escaping, the last pattern is a class holding an escaped "]", so the second "]"
  // closes it.
  for (const char* ok : {"*.conf", "rules/[a-c]*.conf", "[^x]", "\\[", "a?b", "[\\]]"})
    EXPECT_TRUE(checkGlobSyntax(ok).ok()) << ok;
  // A reversed range and a class starting with "-" are refused too, not just unclosed ones.
  for (const char* bad : {"[", "[a", "[]", "[z-a]", "x\\", "[a-", "[-a]"})
    EXPECT_FALSE(checkGlobSyntax(bad).ok()) << bad;
}

TEST_F(FlagsTest, ExportEnvOrderAndHostKey) {
  // Listed in the order exportEnv() must set them; the comparison below depends on it.
  const char* names[] = {"QUARN_AGENT_NAME",       "QUARN_HOST_KEY",          "QUARN_GRPC_SERVER",
                         "QUARN_CRS_DEFAULT_DIR",  "QUARN_CRS_SETUP_FILE",    "QUARN_CRS_RULES_GLOB",
                         "QUARN_GEO_COUNTRY_DB_PATH", "QUARN_GEO_CITY_DB_PATH", "QUARN_GEO_ASN_DB_PATH",
                         "QUARN_UA_BAD_BOT_FILE",  "QUARN_JA3_BLACKLIST_FILE"};
  // setenv replaces an existing name in place and the C library appends a new one, so the array
  // shows the export order only if no name is present beforehand.
  for (const char* n : names) ::unsetenv(n);
  agentFlags f = valid();
  f.exportEnv();
  // An empty host key leaves the variable unset, not set to an empty string.
  EXPECT_EQ(std::getenv("QUARN_HOST_KEY"), nullptr);
  EXPECT_STREQ(std::getenv("QUARN_CRS_SETUP_FILE"), "setup.conf");  // unresolved
  std::vector<std::string> order;
  for (char** e = environ; *e; ++e) {
    // Matching the name together with "=" at position 0 rules out longer names that merely start
    // the same.
    std::string kv(*e);
    for (const char* n : names)
      if (kv.rfind(std::string(n) + "=", 0) == 0) order.push_back(n);
  }
  std::vector<std::string> want(std::begin(names), std::end(names));
  want.erase(want.begin() + 1);  // no host key
  EXPECT_EQ(order, want);
  f.hostKey = "hk_123";
  f.exportEnv();
  EXPECT_STREQ(std::getenv("QUARN_HOST_KEY"), "hk_123");
  for (const char* n : names) ::unsetenv(n);
}

}  // namespace
}  // namespace quarn::cmd
