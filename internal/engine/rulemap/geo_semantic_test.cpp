/*
 * Tests the semantic policy and geo sections of the rule map, partly through parseRuleMapJSON and
 * partly on records built by hand. The parsing tests check that a malformed section is left out
 * while the parse as a whole succeeds. The geo tests compare prepared and unprepared records on
 * the same inputs, since both must give the same answers.
 */
#include <gtest/gtest.h>

#include "internal/engine/rulemap/rulemap.h"

namespace quarn::engine {
namespace {

// A literal that does not parse is reported as a failure, but the test goes on with a default
// address instead of reading an empty optional.
geo::IP ip(std::string_view s) {
  auto a = geo::ParseIP(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(geo::IP{});
}

TEST(SemanticPolicies, OnlyGivenFamiliesHaveAPolicy) {
  auto r = parseRuleMapJSON(R"({"semantic_policies":{"SQL":{"Block_Threshold":5,"soft_threshold":2.5}}})");
  ASSERT_TRUE(r.ok());
  const auto& sp = r->SemanticPolicies;
  ASSERT_TRUE(sp);
  ASSERT_TRUE(sp->SQL);
  // The input spells the keys "SQL" and "Block_Threshold", so this also shows that key case is
  // ignored.
  EXPECT_EQ(sp->SQL->BlockThreshold, 5.0);
  EXPECT_EQ(sp->SQL->SoftThreshold, 2.5);
  // Families missing from the input stay null pointers, which keeps "no policy" apart from a
  // policy full of zeros.
  EXPECT_FALSE(sp->XSS || sp->CMD || sp->PHP || sp->Python || sp->LFI || sp->SSRF || sp->Java);
  EXPECT_FALSE(sp->SkipRuleEngineWhenClean || sp->DisableSemantic);
  // A null record converts to a null policy, so callers can pass the pointer of an absent family
  // straight through.
  EXPECT_EQ(ToXSSPolicy(sp->XSS.get()), nullptr);
  EXPECT_NE(ToSQLPolicy(sp->SQL.get()), nullptr);

  // A wrong-typed field anywhere drops the whole section.
  for (const char* bad : {R"({"sql":{"block_threshold":"4"}})", R"({"xss":{"method_threshold":{"GET":{"block":true}}}})",
                          R"({"java":{"method_risk":[]}})", R"({"disable_semantic":1})", R"({"lfi":5})"}) {
    auto b = parseRuleMapJSON(std::string(R"({"semantic_policies":)") + bad + "}");
    // The parse itself must succeed; the bad field costs the section and nothing more.
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b->SemanticPolicies) << bad;
  }
  // A null family is neither an error nor a policy, and the flag next to it is still read.
  auto n = parseRuleMapJSON(R"({"semantic_policies":{"sql":null,"disable_semantic":true}})");
  ASSERT_TRUE(n.ok() && n->SemanticPolicies);
  EXPECT_FALSE(n->SemanticPolicies->SQL);
  EXPECT_TRUE(n->SemanticPolicies->DisableSemantic);
}

TEST(SemanticPolicies, ConvertersCopyTables) {
  auto r = parseRuleMapJSON(R"({"semantic_policies":{"cmd":{"block_threshold":3,"soft_threshold":1,
      "method_threshold":{" post ":{"block":9,"soft":4},"":{"Block":1}},"route_threshold":{},
      "method_risk":{"GET":0.5,"":2}}}})");
  ASSERT_TRUE(r.ok() && r->SemanticPolicies && r->SemanticPolicies->CMD);
  const SemanticPolicyJSON* j = r->SemanticPolicies->CMD.get();
  using Conv = std::shared_ptr<SemanticPolicy> (*)(const SemanticPolicyJSON*);
  // The converters share one signature, so a single record serves for all eight; that it was
  // parsed under "cmd" makes no difference to the others.
  for (Conv conv : {ToSQLPolicy, ToXSSPolicy, ToCMDPolicy, ToLFIPolicy, ToSSRFPolicy, ToPHPPolicy, ToPythonPolicy,
                    ToJavaPolicy}) {
    EXPECT_EQ(conv(nullptr), nullptr);
    auto p = conv(j);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->BlockThreshold, 3.0);
    EXPECT_EQ(p->SoftThreshold, 1.0);
    ASSERT_EQ(p->MethodThreshold.size(), 2u);
    EXPECT_EQ(p->MethodThreshold.at(" post ").Block, 9.0);  // keys kept with their blanks
    EXPECT_EQ(p->MethodThreshold.at(" post ").Soft, 4.0);
    EXPECT_EQ(p->MethodThreshold.at("").Block, 1.0);
    EXPECT_TRUE(p->RouteThreshold.empty());  // empty table: none
    // Compares the whole table, so the entry under the empty key has to survive the conversion
    // too.
    EXPECT_EQ(p->MethodRisk, j->MethodRisk);
  }
  // Two conversions are independent records with equal tables.
  auto a = ToCMDPolicy(j), b = ToCMDPolicy(j);
  // Comparing the shared pointers compares addresses, so this proves two separate objects, while
  // the next check compares contents.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->MethodRisk, b->MethodRisk);
}

TEST(GeoRules, PrepareNetworksAndSets) {
  GeoConfig g;
  g.AllowIPs = {"10.0.0.0/8", "192.0.2.7", "not-an-ip", "", "  10.1.2.3/8  ", "10.0.0.0/33", "2001:db8::/32",
                "::ffff:192.0.2.9", "2001:db8::1"};
  g.AllowCountries = {" de ", "fr", "  "};
  g.BlockCountries = {"cn"};
  PrepareGeoConfig(&g);
  ASSERT_TRUE(g.compiledAllowNets);
  const auto& nets = *g.compiledAllowNets;
  ASSERT_EQ(nets.size(), 6u);
  EXPECT_EQ(nets[0].String(), "10.0.0.0/8");
  EXPECT_EQ(nets[1].String(), "192.0.2.7/32");
  EXPECT_EQ(nets[1].ip.len, 4);
  EXPECT_EQ(nets[2].String(), "10.0.0.0/8");  // masked network
  EXPECT_EQ(nets[3].String(), "2001:db8::/32");
  EXPECT_EQ(nets[4].ip.len, 4);  // a mapped address is an IPv4 network
  EXPECT_EQ(nets[4].PrefixLength(), 32);
  EXPECT_EQ(nets[5].ip.len, 16);
  EXPECT_EQ(nets[5].PrefixLength(), 128);
  // An empty list still yields an engaged optional; otherwise the predicates would treat the
  // record as unprepared.
  EXPECT_TRUE(g.compiledBlockNets && g.compiledBlockNets->empty());
  EXPECT_EQ(*g.compiledAllowCountriesSet, (std::unordered_set<std::string>{"DE", "FR"}));
  EXPECT_EQ(*g.compiledBlockCountriesSet, (std::unordered_set<std::string>{"CN"}));

  EXPECT_FALSE(g.CountryAllowListed("de"));  // callers upper-case first
  EXPECT_TRUE(g.CountryAllowListed("DE"));
  EXPECT_TRUE(g.CountryBlocked("CN"));
  EXPECT_FALSE(g.CountryBlocked("cn"));

  // Preparing again recomputes from the lists.
  g.AllowIPs = {"203.0.113.0/24"};
  // Without this second call the six networks from the first one would stay in use.
  PrepareGeoConfig(&g);
  EXPECT_EQ(g.compiledAllowNets->size(), 1u);
  // Passes if the call returns without touching the null pointer.
  PrepareGeoConfig(nullptr);
}

TEST(GeoRules, ContainmentAcrossFamilies) {
  GeoConfig g;
  g.AllowIPs = {"10.0.0.0/8", "2001:db8::/32", "::ffff:198.51.100.0/120"};
  g.BlockIPs = {"192.0.2.7"};
  // The copy has to be taken before PrepareGeoConfig, or it would carry the prepared networks and
  // the raw path would go untested.
  GeoConfig raw = g;  // not prepared: answers from the lists
  PrepareGeoConfig(&g);
  struct Case {
    const char* addr;
    bool allowed, blocked;
  } cases[] = {
      {"10.1.2.3", true, false},        {"::ffff:10.1.2.3", true, false},     {"11.0.0.1", false, false},
      {"2001:db8::5", true, false},     {"2001:db9::5", false, false},        {"192.0.2.7", false, true},
      {"::ffff:192.0.2.7", false, true}, {"192.0.2.8", false, false},         {"198.51.100.77", true, false},
      {"::a01:203", false, false},  // IPv4-compatible, not mapped: native IPv6
  };
  for (const auto& c : cases) {
    geo::IP a = ip(c.addr);
    EXPECT_EQ(g.IPAllowed(a), c.allowed) << c.addr;
    EXPECT_EQ(g.IPBlocked(a), c.blocked) << c.addr;
    EXPECT_EQ(raw.IPAllowed(a), c.allowed) << "raw " << c.addr;
    EXPECT_EQ(raw.IPBlocked(a), c.blocked) << "raw " << c.addr;
  }
  // A native IPv6 network never holds IPv4, nor an IPv4 network native IPv6.
  GeoConfig v6;
  // The widest network of each family makes the point: if families mixed at all, these two would
  // match everything.
  v6.AllowIPs = {"::/0"};
  v6.BlockIPs = {"0.0.0.0/0"};
  PrepareGeoConfig(&v6);
  EXPECT_FALSE(v6.IPAllowed(ip("10.0.0.1")));
  EXPECT_TRUE(v6.IPAllowed(ip("2001:db8::1")));
  EXPECT_FALSE(v6.IPBlocked(ip("2001:db8::1")));
  // A mapped address counts as IPv4, so the IPv4 network holds it although it is written in IPv6
  // form.
  EXPECT_TRUE(v6.IPBlocked(ip("::ffff:10.0.0.1")));
}

TEST(GeoRules, CountryPredicatesRawAndPrepared) {
  GeoConfig raw;
  raw.AllowCountries = {" de ", "fr"};
  raw.BlockCountries = {" ru"};
  GeoConfig prepared = raw;
  PrepareGeoConfig(&prepared);
  // Entries such as " de " and " ru" need trimming and upper-casing on both paths: at lookup for
  // the raw record, beforehand for the prepared one.
  for (const GeoConfig* g : {&raw, &prepared}) {
    EXPECT_TRUE(g->CountryAllowListed("DE"));
    EXPECT_TRUE(g->CountryAllowListed("FR"));
    EXPECT_FALSE(g->CountryAllowListed("US"));
    EXPECT_TRUE(g->CountryBlocked("RU"));
    EXPECT_FALSE(g->CountryBlocked("DE"));
  }
  GeoConfig none;
  PrepareGeoConfig(&none);
  EXPECT_FALSE(none.CountryAllowListed("DE"));
  EXPECT_FALSE(none.CountryAllowListed(""));
  // The same question on a record that was never prepared; the check for an empty allow list
  // answers both.
  EXPECT_FALSE(GeoConfig{}.CountryAllowListed(""));
}

TEST(GeoRules, ParsedSectionIsPrepared) {
  auto r = parseRuleMapJSON(R"({"geo":{"ALLOW_IPS":["10.0.0.0/8"],"block_countries":["us"]}})");
  ASSERT_TRUE(r.ok() && r->Geo);
  // Parsing must have run the preparation itself, as the test makes no call to PrepareGeoConfig.
  ASSERT_TRUE(r->Geo->compiledAllowNets && r->Geo->compiledBlockCountriesSet);
  EXPECT_TRUE(r->Geo->IPAllowed(ip("10.9.9.9")));
  EXPECT_TRUE(r->Geo->CountryBlocked("US"));
  auto n = parseRuleMapJSON(R"({"geo":null})");
  // A null section gives an empty but prepared record, unlike the malformed one below, which gives
  // none.
  ASSERT_TRUE(n.ok() && n->Geo);
  EXPECT_TRUE(n->Geo->compiledAllowNets && n->Geo->compiledAllowNets->empty());
  // One number among the strings makes the list wrong-typed, and the valid entry before it does
  // not save the section.
  auto bad = parseRuleMapJSON(R"({"geo":{"block_ips":["1.2.3.4",5]}})");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->Geo);
}

}  // namespace
}  // namespace quarn::engine
