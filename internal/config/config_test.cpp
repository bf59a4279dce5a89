#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/log.h"

namespace quarn::config {
namespace {

namespace fs = std::filesystem;

std::vector<std::string>* g_lines = nullptr;
void capture(std::string_view line) {
  if (g_lines) g_lines->emplace_back(line);
}

// Runs each test in a fresh working directory with no QUARN_ variables.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("quarn-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    for (const char* v : kVars) ::unsetenv(v);
    g_lines = &lines_;
    base::SetLogSinkForTest(capture);
  }
  void TearDown() override {
    base::SetLogSinkForTest(nullptr);
    g_lines = nullptr;
    for (const char* v : kVars) ::unsetenv(v);
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path().empty() ? "." : p.parent_path());
    std::ofstream(p) << text;
  }
  static constexpr const char* kVars[] = {"QUARN_CRS_DEFAULT_DIR", "QUARN_CRS_DIR", "QUARN_GEOIP_DB_PATH",
                                          "QUARN_GEO_COUNTRY_DB_PATH", "QUARN_SERVER_BASE_URL", "QUARN_JWT_SECRET",
                                          "QUARN_SERVER_CORS_ENABLED", "QUARN_DATABASE_PORT"};
  fs::path old_, dir_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigLoad, DefaultsWithoutFileOrEnvironment) {
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Server.HTTPAddr, ":9087");
  EXPECT_EQ(c->Server.CORSMaxAgeSec, 600);
  EXPECT_TRUE(c->Server.SecurityHeadersEnabled);
  EXPECT_EQ(c->CRS.DefaultDir, "security-data/crs");
  EXPECT_EQ(c->CRS.CRSSetup, "coreruleset/crs-setup.conf.example");
  EXPECT_EQ(c->CRS.CRSRules, "coreruleset/rules/*.conf");
  EXPECT_EQ(c->Geo.CountryDBPath, "security-data/geoip/country.mmdb");
  EXPECT_EQ(c->JWT.ExpireHours, 72);
  EXPECT_EQ(c->Database.DSN(), "postgres://:@localhost:5432/?sslmode=disable");
  EXPECT_TRUE(c->BotDefaults.UABadBotFile.empty());
  EXPECT_TRUE(c->BotDefaults.JA3BlacklistFile.empty());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("[SECURITY WARNING] insecure JWT secret detected."), std::string::npos);
}

TEST_F(ConfigLoad, FileSearchOrderAndPrecedence) {
  write("config.yaml", "crs:\n  default_dir: from-working-dir\n");
  write("config/config.yml", "CRS:\n  Default_Dir: from-config-dir\njwt:\n  expire_hours: -5\n  secret: '   '\n");
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->CRS.DefaultDir, "from-config-dir") << "the config directory is searched first";
  EXPECT_EQ(c->JWT.ExpireHours, 72);
  EXPECT_EQ(c->JWT.Secret, "   ");
  EXPECT_EQ(lines_.size(), 1u);

  ::setenv("QUARN_CRS_DEFAULT_DIR", "from-env", 1);
  EXPECT_EQ(Load()->CRS.DefaultDir, "from-env");
  ::setenv("QUARN_CRS_DEFAULT_DIR", "", 1);
  ::setenv("QUARN_CRS_DIR", "from-older-name", 1);
  EXPECT_EQ(Load()->CRS.DefaultDir, "from-older-name");
}

TEST_F(ConfigLoad, OverridesNeedAKnownKey) {
  ::setenv("QUARN_SERVER_BASE_URL", "https://ignored", 1);
  ::setenv("QUARN_GEOIP_DB_PATH", "/data/older.mmdb", 1);
  ::setenv("QUARN_SERVER_CORS_ENABLED", "true", 1);
  write("config", "geo:\n  country_db_path: /file.mmdb\nbotdefaults:\n  ua_bad_bot_file: /ua.txt\n");
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Server.BaseURL, "") << "no default and not in the file: the variable alone does nothing";
  EXPECT_EQ(c->Geo.CountryDBPath, "/data/older.mmdb");
  EXPECT_TRUE(c->Server.CORSEnabled);
  EXPECT_EQ(c->BotDefaults.UABadBotFile, "/ua.txt");
}

TEST_F(ConfigLoad, BadValuesFail) {
  write("config.yaml", "server:\n  cors_max_age_sec: soon\n");
  EXPECT_FALSE(Load().ok());
  write("config.yaml", "server: [1, 2\n");
  EXPECT_FALSE(Load().ok());
  write("config.yaml", "mtls:\n  server_cert_renew_before_days: 0\n  server_cert_auto_renew: false\n");
  auto c = Load();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->MTLS.ServerCertRenewBefore, 0);
  ::setenv("QUARN_DATABASE_PORT", "0x10", 1);
  EXPECT_EQ(Load()->Database.Port, 16);
  ::setenv("QUARN_DATABASE_PORT", "many", 1);
  EXPECT_FALSE(Load().ok());
}

}  // namespace
}  // namespace quarn::config
