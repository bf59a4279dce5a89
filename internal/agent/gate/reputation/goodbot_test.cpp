/*
 * Checks what goodBotIPChecker answers after a bundle load, after a refresh over HTTP, and after
 * one replaces the other. The cases that call refresh() directly set bodies on a stub server
 * first, then compare the captured log lines and the answers of IsGoodBotIP. The last two cases
 * start the checker through newGoodBotIPChecker, so they wait for a log line or a request before
 * asserting. Server, log capture and run context are declared before the checker, so they outlive
 * it.
 */
#include "internal/agent/gate/reputation/goodbot.h"

#include <gtest/gtest.h>

#include "internal/testsupport/httpstub/httpstub.h"
#include "internal/testsupport/httpstub/logcapture.h"

namespace quarn::agent::gate::reputation {
namespace {

using testsupport::httpstub::ClosedPort;
using testsupport::httpstub::LogCapture;
using testsupport::httpstub::Server;

// Both loops share first, so a comma is left out only before the first entry of the whole array:
// an empty v4 with one v6 entry still gives valid JSON. The prefixes go in unescaped, so they must
// hold no quotes or backslashes.
std::string Doc(const std::vector<std::string>& v4, const std::vector<std::string>& v6 = {}) {
  std::string s = R"({"creationTime":"2024-01-01T00:00:00","prefixes":[)";
  bool first = true;
  for (const auto& p : v4) {
    s += (first ? "" : ",") + std::string(R"({"ipv4Prefix":")") + p + "\"}";
    first = false;
  }
  for (const auto& p : v6) {
    s += (first ? "" : ",") + std::string(R"({"ipv6Prefix":")") + p + "\"}";
    first = false;
  }
  return s + "]}";
}

// Googlebot stays first because the cases below read log lines by position.
GoodBotSettings Sources(const std::string& google, const std::string& bing) {
  GoodBotSettings s;
  s.sources = {{"Googlebot", google}, {"Bingbot", bing}};
  return s;
}

TEST(GoodBotTest, BundleLists) {
  // Closed ports suffice here: refresh() is not called, so the ranges come from LoadFromCIDRs
  // alone.
  ClosedPort closed;
  LogCapture log;
  goodBotIPChecker c(Sources(closed.URL("/g"), closed.URL("/b")));
  EXPECT_FALSE(c.IsGoodBotIP("66.249.64.1"));

  c.LoadFromCIDRs({"66.249.64.0/19", "bad", "2001:db8::/32"});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[goodbot] loaded 1 IPv4 ranges from control plane bundle"});
  struct tc {
    const char* addr;
    bool want;
  };
  for (const tc& t : {tc{"66.249.64.0", true}, tc{"66.249.64.1", true}, tc{"66.249.95.255", true},
                      tc{"66.249.96.0", false}, tc{"66.249.63.255", false}, tc{"66.249.64.1:443", false},
                      tc{"066.249.064.001", true}, tc{" 66.249.64.1", false}, tc{"::ffff:66.249.64.1", false},
                      tc{"2001:db8::1", false}}) {
    EXPECT_EQ(c.IsGoodBotIP(t.addr), t.want) << t.addr;
  }

  // Overlapping networks: two usable entries, one range.
  log.Clear();
  c.LoadFromCIDRs({"10.0.0.0/8", "10.1.0.0/16"});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[goodbot] loaded 2 IPv4 ranges from control plane bundle"});
  EXPECT_TRUE(c.IsGoodBotIP("10.200.0.1"));
  EXPECT_FALSE(c.IsGoodBotIP("66.249.64.1"));  // the whole set was replaced

  // Nothing usable changes nothing: an empty list, a mapped /32 (masks to
  // ::), entries with blanks (never trimmed), bare addresses.
  log.Clear();
  for (const std::vector<std::string>& unusable : std::vector<std::vector<std::string>>{
           {}, {"::ffff:1.2.3.4/32"}, {" 1.2.3.0/24", "1.2.3.0/24 "}, {"1.2.3.4"}, {"2001:db8::/32", ""}}) {
    c.LoadFromCIDRs(unusable);
  }
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(c.IsGoodBotIP("10.200.0.1"));

  // A mapped network counts by the last 32 bits of its mask.
  c.LoadFromCIDRs({"::ffff:192.0.2.0/120"});
  EXPECT_TRUE(c.IsGoodBotIP("192.0.2.77"));
  EXPECT_FALSE(c.IsGoodBotIP("10.200.0.1"));
}

TEST(GoodBotTest, RefreshKeepsEachSourcesLastGoodRanges) {
  Server srv;
  LogCapture log;
  // The Googlebot list also names an IPv6 network and one broken entry.
  srv.Set("/g", Server::Body(Doc({"66.249.64.0/27", "not-a-network"}, {"2001:4860:4801::/64"}), 200,
                             "application/json"));
  srv.Set("/b", Server::Body(Doc({"157.55.39.0/24"}), 200, "application/json"));
  goodBotIPChecker c(Sources(srv.URL("/g"), srv.URL("/b")));
  c.refresh();
  // The broken entry and the IPv6 network are passed over, neither counted nor failing the source.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[goodbot] loaded Googlebot: 1 IPv4 ranges",
                                                   "[goodbot] loaded Bingbot: 1 IPv4 ranges"}));
  // A /27 leaves 5 host bits, so .31 is the last address inside and .32 the first outside.
  EXPECT_TRUE(c.IsGoodBotIP("66.249.64.31"));
  EXPECT_FALSE(c.IsGoodBotIP("66.249.64.32"));
  EXPECT_TRUE(c.IsGoodBotIP("157.55.39.1"));
  for (const auto& r : srv.Requests()) EXPECT_FALSE(r.Has("User-Agent")) << r.target;

  // Googlebot fails (a body that is no document; the status does not
  // matter), Bingbot moves: the old Googlebot and the new Bingbot ranges.
  srv.Set("/g", Server::Body("<html>oops</html>", 200));
  srv.Set("/b", Server::Body(Doc({"40.77.167.0/24"})));
  log.Clear();
  c.refresh();
  auto lines = log.Lines();
  // This must stop the case on a mismatch, since indexing lines past its end is undefined.
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(lines[0].rfind("[goodbot] fetch Googlebot: invalid JSON", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 24), " (keeping previous data)");
  EXPECT_EQ(lines[1], "[goodbot] loaded Bingbot: 1 IPv4 ranges");
  EXPECT_TRUE(c.IsGoodBotIP("66.249.64.1"));
  // A source's new ranges replace its old ones rather than adding to them.
  EXPECT_FALSE(c.IsGoodBotIP("157.55.39.1"));
  EXPECT_TRUE(c.IsGoodBotIP("40.77.167.9"));

  // A status other than 200 with a good document still loads.
  srv.Set("/g", Server::Body(Doc({"66.249.66.0/24"}), 500));
  c.refresh();
  EXPECT_TRUE(c.IsGoodBotIP("66.249.66.1"));
  EXPECT_FALSE(c.IsGoodBotIP("66.249.64.1"));

  // A valid document without IPv4 prefixes empties that source's share.
  srv.Set("/g", Server::Body(Doc({}, {"2001:4860:4801::/64"})));
  log.Clear();
  c.refresh();
  EXPECT_EQ(log.Matching("[goodbot] loaded Googlebot: 0 IPv4 ranges").size(), 1u);
  EXPECT_FALSE(c.IsGoodBotIP("66.249.66.1"));
  EXPECT_TRUE(c.IsGoodBotIP("40.77.167.9"));

  // Both valid and empty: the joined list is empty and the set stays.
  srv.Set("/b", Server::Body(R"({"prefixes":[]})"));
  // /g still serves its IPv6-only document, so neither source contributes a range to this refresh.
  c.refresh();
  EXPECT_TRUE(c.IsGoodBotIP("40.77.167.9"));

  // Every source failing leaves the set as well.
  srv.Set("/g", Server::Body("", 404));
  // This is valid JSON with the wrong type for prefixes, so the error names the field instead of
  // reporting invalid JSON.
  srv.Set("/b", Server::Body(R"({"prefixes":5})"));
  log.Clear();
  c.refresh();
  EXPECT_EQ(log.Matching("(keeping previous data)").size(), 2u);
  EXPECT_EQ(log.Matching("[goodbot] fetch Bingbot: prefixes: ").size(), 1u);
  EXPECT_TRUE(c.IsGoodBotIP("40.77.167.9"));
}

TEST(GoodBotTest, RefreshAndBundleReplaceEachOther) {
  Server srv;
  LogCapture log;
  srv.Set("/g", Server::Body(Doc({"66.249.64.0/19"})));
  srv.Set("/b", Server::Body(Doc({"157.55.39.0/24"})));
  goodBotIPChecker c(Sources(srv.URL("/g"), srv.URL("/b")));
  c.LoadFromCIDRs({"10.0.0.0/8"});
  c.refresh();
  // Whichever load came last owns the whole set; bundle and source ranges are not merged, in
  // either direction.
  EXPECT_FALSE(c.IsGoodBotIP("10.0.0.1"));
  EXPECT_TRUE(c.IsGoodBotIP("66.249.64.1"));
  c.LoadFromCIDRs({"10.0.0.0/8"});
  EXPECT_TRUE(c.IsGoodBotIP("10.0.0.1"));
  EXPECT_FALSE(c.IsGoodBotIP("66.249.64.1"));
  EXPECT_FALSE(c.IsGoodBotIP("157.55.39.1"));
}

TEST(GoodBotTest, BodiesOverTwoMiBAreCutAndFail) {
  Server srv;
  LogCapture log;
  // A well-formed document of about 3 MiB: cut at 2 MiB it no longer parses.
  std::vector<std::string> many(3 * 1024 * 1024 / 30, "66.249.64.0/27");
  std::string big = Doc(many);
  // 5 << 19 is 2.5 MiB. The 104,857 entries take 32 bytes each with their comma, about 3.2 MiB
  // together, so the body is well past the cut.
  ASSERT_GT(big.size(), size_t{5} << 19);
  srv.Set("/g", Server::Body(big));
  srv.Set("/b", Server::Body(Doc({"157.55.39.0/24"})));
  goodBotIPChecker c(Sources(srv.URL("/g"), srv.URL("/b")));
  auto r = c.fetchSource("Googlebot", srv.URL("/g"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("invalid JSON"), std::string::npos) << r.error().message();
  // Googlebot has no earlier good list to fall back on, so the set ends up with the Bingbot range
  // alone.
  c.refresh();
  EXPECT_EQ(log.Matching("[goodbot] fetch Googlebot: ").size(), 1u);
  EXPECT_FALSE(c.IsGoodBotIP("66.249.64.1"));
  EXPECT_TRUE(c.IsGoodBotIP("157.55.39.1"));
}

TEST(GoodBotTest, BothSourcesFailingAtStartLeavesTheEmptySet) {
  ClosedPort closed;
  LogCapture log;
  base::Context run = base::Context::WithCancel();
  auto c = newGoodBotIPChecker(run, Sources(closed.URL("/g?key=x"), closed.URL("/b")));
  // Bingbot is the last source, so once its line is there the Googlebot line is too.
  ASSERT_TRUE(log.WaitFor("[goodbot] fetch Bingbot: "));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[goodbot] fetch Googlebot: ", 0), 0u);
  // The query part of a source URL must stay out of the log.
  EXPECT_EQ(lines[0].find("key=x"), std::string::npos) << lines[0];
  for (const char* addr : {"0.0.0.0", "66.249.64.1", "255.255.255.255"}) EXPECT_FALSE(c->IsGoodBotIP(addr));
  // The bundle still loads after the run ended.
  run.Cancel();
  c->LoadFromCIDRs({"66.249.64.0/19"});
  EXPECT_TRUE(c->IsGoodBotIP("66.249.64.1"));
}

TEST(GoodBotTest, NothingIsGoodBeforeTheFirstRefreshFinishes) {
  Server srv;
  LogCapture log;
  srv.Set("/g", Server::Hold(Server::Body(Doc({"66.249.64.0/19"}))));
  srv.Set("/b", Server::Body(Doc({"157.55.39.0/24"})));
  base::Context run = base::Context::WithCancel();
  auto c = newGoodBotIPChecker(run, Sources(srv.URL("/g"), srv.URL("/b")));
  // Once /g has been asked, the refresh is under way but held at its first source, which makes the
  // next check deterministic.
  ASSERT_TRUE(srv.WaitForRequests("/g", 1));
  EXPECT_FALSE(c->IsGoodBotIP("66.249.64.1"));
  srv.Release();
  ASSERT_TRUE(log.WaitFor("[goodbot] loaded Bingbot"));
  // The set is published right after the last source's line.
  for (int i = 0; i < 3000 && !c->IsGoodBotIP("157.55.39.1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Both sources are published as one set, so this needs no wait of its own.
  EXPECT_TRUE(c->IsGoodBotIP("66.249.64.1"));
  EXPECT_TRUE(c->IsGoodBotIP("157.55.39.1"));
  run.Cancel();
}

}  // namespace
}  // namespace quarn::agent::gate::reputation
