// `cmake --install` of this build tree into a temporary prefix: the
// executable, a systemd unit written for that prefix and the example
// environment file; the service manager's own checker accepts the unit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarn::cmd {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command line; its exit status, its output in `out`.
int run(const std::string& command, const fs::path& log, std::string& out) {
  int status = std::system((command + " >" + log.string() + " 2>&1").c_str());
  out = readAll(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Install, IntoATemporaryPrefixGivesAUnitTheServiceManagerAccepts) {
  const fs::path prefix = fs::temp_directory_path() / ("agent-install-" + std::to_string(::getpid()));
  fs::remove_all(prefix);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{prefix};
  fs::create_directories(prefix);
  std::string out;
  ASSERT_EQ(run("cmake --install '" + std::string(QUARN_BINARY_DIR) + "' --prefix '" + prefix.string() + "'",
                prefix / "install.log", out),
            0)
      << out;

  const fs::path exe = prefix / "bin/quarn-waf-agent";
  const fs::path unit = prefix / "lib/systemd/system/quarn-waf-agent.service";
  const fs::path example = prefix / "share/doc/quarn-waf-agent/quarn-waf-agent.env.example";
  ASSERT_EQ(::access(exe.c_str(), X_OK), 0) << out;
  ASSERT_TRUE(fs::exists(unit)) << out;
  ASSERT_TRUE(fs::exists(example)) << out;

  const std::string text = readAll(unit);
  for (const std::string& line : std::vector<std::string>{"Type=notify", "NotifyAccess=all", "EnvironmentFile=/etc/quarn/quarn-waf-agent.env",
        "ExecStart=" + exe.string() + " --pid-file /run/quarn-waf-agent/quarn-waf-agent.pid",
        "ExecReload=/bin/kill -USR2 $MAINPID", "Restart=always", "WantedBy=multi-user.target"}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // Every flag that has a variable, each on a line of its own (set or
  // commented out).
  const std::string env = readAll(example);
  for (const char* name :
       {"QUARN_GRPC_SERVER", "QUARN_GRPC_SERVER_NAME", "QUARN_GRPC_CLIENT_CERT", "QUARN_GRPC_CLIENT_KEY",
        "QUARN_GRPC_CA_CERT", "QUARN_AGENT_NAME", "QUARN_HOST_KEY", "QUARN_CRS_DEFAULT_DIR", "QUARN_CRS_SETUP_FILE",
        "QUARN_CRS_RULES_GLOB", "QUARN_GEO_COUNTRY_DB_PATH", "QUARN_GEO_CITY_DB_PATH", "QUARN_GEO_ASN_DB_PATH",
        "QUARN_UA_BAD_BOT_FILE", "QUARN_JA3_BLACKLIST_FILE", "QUARN_IPREP_LEVEL1_FILE",
        "QUARN_IPREP_LEVEL2_FILE"}) {
    const std::string n(name);
    EXPECT_TRUE(env.find("\n" + n + "=") != std::string::npos || env.find("\n#" + n + "=") != std::string::npos)
        << name;
  }

  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  }
  EXPECT_EQ(run("systemd-analyze verify '" + unit.string() + "'", prefix / "verify.log", out), 0) << out;
  EXPECT_EQ(out.find("quarn-waf-agent.service"), std::string::npos) << out;
}

}  // namespace
}  // namespace quarn::cmd
