// The fetch-data subcommand in-process (fetcher sources on a loopback
// fixture server, streams and clock injected) and the built executable's
// parsing of it (nothing is fetched there).
#include "cmd/quarn-waf-agent/fetchdata.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/quarn-waf-agent/test_isolation.h"
#include "internal/agent/control/commands/fixtures_test.h"
#include "internal/testsupport/httpstub/httpstub.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable, which spawnAgent passes on to the child.
extern char** environ;

namespace quarn::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::Server;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// text mismatch, not as an open error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string ReplaceAllOf(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Stands still at its start for the first reading, then reads `elapsed`
// later: the run's duration is exactly that.
class StepClock : public base::Clock {
 public:
  explicit StepClock(std::chrono::nanoseconds elapsed) : elapsed_(elapsed) {}
  base::ClockReading Now() const override {
    // Only the first reading gets offset zero, and all later ones get the same offset. The fetcher
    // may therefore read the clock any number of times, but the run must take its start time
    // before it calls the fetcher.
    auto off = calls_++ == 0 ? std::chrono::nanoseconds(0) : elapsed_;
    // The cast is needed because the system clock may count in coarser units than nanoseconds, and
    // that conversion is not implicit.
    return {std::chrono::system_clock::time_point(std::chrono::seconds(1774958400)) +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(off),
            std::chrono::steady_clock::time_point(std::chrono::hours(1)) + off};
  }

 private:
  std::chrono::nanoseconds elapsed_;
  // Mutable because Now() is const but has to count its calls.
  mutable std::atomic<int> calls_{0};
};

class FetchDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/fetch-data-test-XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    // Sets up the working answers first; a test then replaces single paths with srv.Set to provoke
    // a failure.
    agent::controlcommands::testing::ServeSecurityData(srv);
  }
  void TearDown() override {
    // With an error_code a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  struct Run {
    base::Error err;
    std::string out, errText;
  };
  // Runs the action in-process with new streams and a new clock each time. The server is shared by
  // all runs of a test, so its request counts add up across them.
  Run run(fetchDataFlags f, std::function<std::string(const char*)> env = {},
          std::chrono::nanoseconds elapsed = 850ms) {
    std::ostringstream out, err;
    fetchDataIO io;
    io.out = &out;
    io.err = &err;
    io.clock = std::make_shared<StepClock>(elapsed);
    io.getenv = env ? env : [](const char*) { return std::string(); };
    io.sources = agent::controlcommands::testing::SourcesOn(srv);
    Run r;
    r.err = runAgentFetchData(f, io);
    r.out = out.str();
    r.errText = err.str();
    return r;
  }
  // The directory is named but not created, so a test can tell from its absence that nothing was
  // written.
  fetchDataFlags flags(std::string sub = "sd") {
    fetchDataFlags f;
    f.dir = (tmp_ / sub).string();
    return f;
  }
  std::string header(const std::string& dir, bool maxmind = false) {
    return "Quarn Agent — Security Data Fetcher\n" + rule() + "\n  GeoIP provider : " +
           (maxmind ? "MaxMind GeoLite2" : "DB-IP (free, no key)") + "\n  Output dir     : " + dir + "\n\n";
  }
  // A copy of its own, since the command's rule() is in an unnamed namespace and cannot be reached
  // from here.
  static std::string rule() {
    std::string r;
    for (int i = 0; i < 52; i++) r += "\u2500";
    return r;
  }
  // Built with the command's own function, so comparing against it proves that the hint is there
  // and where it stands, not that its wording is right. The golden text covers the wording.
  std::string hint(const std::string& dir) {
    std::ostringstream h;
    printAgentStartHint(h, dir);
    return h.str();
  }

  fs::path tmp_;
  Server srv;
};

// A name in --only that selects nothing is a typo, not a success: the
// command stops before it prints or fetches anything. Known names pass in
// any case, "geoip" included.
TEST_F(FetchDataTest, UnknownComponentNamesAreRefusedBeforeAnyFetch) {
  fetchDataFlags f = flags();
  // Splits into four names with the blanks trimmed. ja3 and GEOIP are known, which leaves two
  // names, reported in the order they were given.
  f.only = "ja3, bogus,GEOIP, crs-rules";
  Run r = run(f);
  EXPECT_EQ(r.err.message(),
            "--only: unknown component(s) \"bogus\", \"crs-rules\" (known: geoip, geoip-country, geoip-city, "
            "geoip-asn, crs, firehol, ja3, ua)");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.errText, "");
  EXPECT_FALSE(fs::exists(f.dir));
}

TEST_F(FetchDataTest, WholeRunMatchesTheGoldenTextThenASecondRunKeepsEverything) {
  fetchDataFlags f = flags();
  // 62.5 seconds takes the duration past a minute, while the second run below uses the default 850
  // ms, so both forms of the text are covered.
  Run r = run(f, {}, 62500ms);
  ASSERT_TRUE(r.err.ok()) << r.err.message() << r.out << r.errText;
  EXPECT_EQ(r.errText, "");
  std::string golden = ReadFile(fs::path(QUARN_SOURCE_DIR) / "testdata/fetchdata/full_run.txt");
  // The temporary directory and the server's address differ from run to run, so the golden file
  // holds placeholders for them.
  golden = ReplaceAllOf(golden, "<DIR>", f.dir);
  golden = ReplaceAllOf(golden, "<URL>", srv.URL(""));
  EXPECT_EQ(r.out, golden);

  Run again = run(f);
  ASSERT_TRUE(again.err.ok()) << again.out;
  EXPECT_NE(again.out.find("  ✓ ja3.txt — already exists (use --force to re-download)\n"), std::string::npos);
  EXPECT_TRUE(again.out.ends_with("\n" + rule() + "\n✅  All security data ready (850ms)\n\n" + hint(f.dir)))
      << again.out;
  // One request after two runs shows that the second run kept the file and did not download it
  // again.
  EXPECT_EQ(srv.RequestCount("/ua"), 1u);
}

TEST_F(FetchDataTest, ProfilesAndOnly) {
  const struct {
    std::string profile, only, profileLine;
    // A list of files that must be there, not a complete one; only the cases with a file count
    // below rule out extra files.
    std::vector<std::string> fetched;  // files under the directory afterwards
  } cases[] = {
      {"agent", "ja3, ua,", "", {"ja3/ja3.txt", "user-agents/bot.txt"}},
      {"host-agent", "", "  Profile        : host-agent → geoip-country\n\n", {"geoip/country.mmdb"}},
      {"control-plane", "",
       "  Profile        : control-plane → geoip-country, geoip-city, geoip-asn, ja3, ua\n\n",
       {"geoip/country.mmdb", "geoip/city.mmdb", "geoip/asn.mmdb", "ja3/ja3.txt", "user-agents/bot.txt"}},
      {"all", "", "", {"geoip/asn.mmdb", "crs/coreruleset/rules/a.conf", "firehol/firehol_level2.netset"}},
      {"", "", "", {"geoip/asn.mmdb", "crs/coreruleset/rules/a.conf", "firehol/firehol_level2.netset"}},
      {"Agent", "", "  Profile        : Agent → \n\n",
       {"geoip/asn.mmdb", "crs/coreruleset/rules/a.conf", "firehol/firehol_level2.netset"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A directory for each case, so that files from an earlier case neither satisfy the checks nor
    // add to the counts.
    fetchDataFlags f = flags("sd" + std::to_string(n++));
    f.profile = c.profile;
    f.only = c.only;
    Run r = run(f);
    ASSERT_TRUE(r.err.ok()) << c.profile << ": " << r.err.message() << r.out;
    EXPECT_TRUE(r.out.starts_with(header(f.dir) + c.profileLine)) << c.profile << "\n" << r.out;
    // starts_with also holds when nothing is expected after the header, so the absence of a
    // profile line needs its own check.
    if (c.profileLine.empty()) EXPECT_EQ(r.out.find("Profile"), std::string::npos) << c.profile;
    for (const auto& rel : c.fetched) EXPECT_TRUE(fs::exists(fs::path(f.dir) / rel)) << c.profile << " " << rel;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(f.dir)) files += e.is_regular_file();
    if (c.profile == "host-agent") {
      EXPECT_EQ(files, 1u);
    }
    // Two files also show that --only overrides the "agent" profile and that the trailing comma
    // adds no component.
    if (c.only == "ja3, ua,") {
      EXPECT_EQ(files, 2u);
    }
  }
}

TEST_F(FetchDataTest, MaxMindKeyFromFlagOrEnvironmentNeverShown) {
  // The answer is no usable archive, and the outcome of the runs is not checked. What counts is
  // which key was sent and that neither stream shows it.
  srv.Set("/maxmind", Server::Body("not an archive"));
  auto env = [](const char* name) {
    return std::string(name) == "QUARN_MAXMIND_LICENSE_KEY" ? std::string("envkey123") : std::string();
  };
  fetchDataFlags f = flags();
  f.only = "geoip-country";
  Run fromEnv = run(f, env);
  EXPECT_TRUE(fromEnv.out.starts_with(header(f.dir, true))) << fromEnv.out;
  f.maxmindKey = "flagkey456";
  // The environment still offers its key here, so this run shows that the flag takes precedence.
  Run fromFlag = run(f, env);
  EXPECT_TRUE(fromFlag.out.starts_with(header(f.dir, true)));
  auto reqs = srv.Requests();
  std::vector<std::string> keys;
  for (const auto& q : reqs) {
    if (!q.target.starts_with("/maxmind")) continue;
    if (q.target.find("license_key=envkey123") != std::string::npos) keys.push_back("env");
    if (q.target.find("license_key=flagkey456") != std::string::npos) keys.push_back("flag");
  }
  // Comparing the whole list checks order and number together: one request with the environment's
  // key, then one with the flag's.
  EXPECT_EQ(keys, (std::vector<std::string>{"env", "flag"}));
  for (const Run* r : {&fromEnv, &fromFlag}) {
    for (const std::string* s : {&r->out, &r->errText}) {
      EXPECT_EQ(s->find("envkey123"), std::string::npos) << *s;
      EXPECT_EQ(s->find("flagkey456"), std::string::npos) << *s;
    }
  }
}

TEST_F(FetchDataTest, TwoFailuresSummarisedWithErrorLinesOnStandardError) {
  // Only the first of the two firehol lists fails. Results are reported for each file, so the
  // error line names that file and the total is two.
  srv.Set("/firehol1", Server::Body("gone", 404));
  srv.Set("/ua", Server::Body("gone", 500));
  fetchDataFlags f = flags();
  f.only = "firehol,ja3,ua";
  // 12345678 microseconds are 12345.678 ms, which round to 12346 ms and print as 12.346s.
  Run r = run(f, {}, 12345678us);
  EXPECT_EQ(r.err.message(), "2 component(s) failed");
  EXPECT_TRUE(r.out.ends_with("\n" + rule() + "\n⚠️   Completed with 2 error(s) (12.346s)\n")) << r.out;
  std::istringstream lines(r.errText);
  std::vector<std::string> errs;
  for (std::string l; std::getline(lines, l);) errs.push_back(l);
  ASSERT_EQ(errs.size(), 2u) << r.errText;
  EXPECT_TRUE(errs[0].starts_with("  ERROR [firehol/firehol_level1.netset]: ")) << errs[0];
  EXPECT_TRUE(errs[1].starts_with("  ERROR [ua]: ")) << errs[1];
  EXPECT_EQ(r.out.find("Agent startup flags"), std::string::npos);
}

// The executable itself: parsing only; every run here stops before fetching.
int spawnAgent(std::vector<std::string> args, const fs::path& dir, std::string& out, std::string& err) {
  // args is a copy because the program path goes in front and argv needs writable strings. The
  // insertion must come before the data() pointers are taken, as it can move the strings.
  args.insert(args.begin(), QUARN_EXE_QUARN_WAF_AGENT);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Files instead of pipes, so the child cannot block on a full pipe while the parent waits for
  // it. O_TRUNC removes the output of an earlier call in the same directory.
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error code directly. The -1 cannot be confused with an exit status,
  // which lies between 0 and 255.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  out = ReadFile(dir / "stdout");
  err = ReadFile(dir / "stderr");
  // A child ended by a signal gives 128 plus the signal number, as in a shell: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(FetchDataTest, ExecutableParsesTheSubcommand) {
  QUARN_SKIP_UNLESS_ISOLATED();
  std::string out, err;
  EXPECT_EQ(spawnAgent({"fetch-data", "--dir", (tmp_ / "x").string(), "--bogus"}, tmp_, out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("quarn-waf-agent: "), std::string::npos) << err;
  // The output directory does not exist, so the unknown flag stopped the run before any fetch.
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
  EXPECT_EQ(spawnAgent({"fetch-data", "--only"}, tmp_, out, err), 1);
  EXPECT_EQ(out, "");

  EXPECT_EQ(spawnAgent({"fetch-data", "--help"}, tmp_, out, err), 0);
  EXPECT_NE(out.find("Download security data required by the WAF agent\n\n"
                     "Download all security data required by the WAF agent onto this machine.\n"),
            std::string::npos)
      << out;
  // This is the last line of the long text. Finding it with its indentation shows that the help
  // neither cuts nor rewraps the description.
  EXPECT_NE(out.find("  --iprep-level2-file <dir>/firehol/firehol_level2.netset"), std::string::npos);
  EXPECT_NE(out.find("--profile"), std::string::npos);
  EXPECT_NE(out.find("Preset component set: \"all\", \"control-plane\", \"agent\" (default: agent)"),
            std::string::npos);

  // The root's help lists the subcommand by its short description only.
  EXPECT_EQ(spawnAgent({"--help"}, tmp_, out, err), 0);
  EXPECT_NE(out.find("fetch-data"), std::string::npos) << out;
  // The phrase is in the long text but not in the short one, so it would appear here if the
  // listing were not cut at the first line.
  EXPECT_EQ(out.find("onto this machine"), std::string::npos) << out;
}

}  // namespace
}  // namespace quarn::cmd
