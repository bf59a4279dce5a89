/*
 * Pins down the detector from the outside in: signals and scores for whole texts, early exits,
 * limits and configuration, then the candidate and address helpers on their own. Most detector
 * cases go through analyze, which passes an empty method, route and location and no policy, and
 * signals, which reduces a result to a map for comparison. The expected numbers follow from the
 * confidence and weight constants in the detector, so changing those means changing the tests.
 */
#include "internal/engine/ssrf/ssrf.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quarn::engine {
namespace {

SSRFSemanticResult analyze(std::string_view text, const SSRFConfig* cfg = nullptr) {
  return AnalyzeSSRFSemantic(text, "", "", "", cfg, nullptr);
}

// Signal -> confidence of the collapsed evidence.
std::map<std::string, double> signals(const SSRFSemanticResult& r) {
  // Comparing whole maps makes an unexpected extra signal fail a case just as a missing one does.
  std::map<std::string, double> out;
  for (const auto& e : r.Evidence) out[e.Signal] = e.Confidence;
  return out;
}

TEST(SSRFTables, Compile) { EXPECT_TRUE(InitSSRFTables().ok()) << InitSSRFTables().message(); }

TEST(SSRFDetector, MetadataURL) {
  auto r = analyze("http://169.254.169.254/x");
  // The text is found both as a whole and by the URL pattern; deduplication leaves one candidate
  // and so one record.
  ASSERT_EQ(r.Evidence.size(), 1u);
  EXPECT_EQ(r.Evidence[0].Signal, "metadata");
  EXPECT_EQ(r.Evidence[0].Location, "payload");
  EXPECT_EQ(r.Evidence[0].Context, "http://169.254.169.254/x");
  // Confidence times weight: 0.98 * 4.0 = 3.92.
  EXPECT_NEAR(r.Score, 3.92, 1e-9);
  EXPECT_TRUE(r.BlockHit);
  EXPECT_TRUE(r.SoftHit);
  EXPECT_EQ(r.Severity, "critical");
  EXPECT_EQ(r.TopSignal, "metadata");
  EXPECT_EQ(ssrfSignalToMatchDetail(r.TopSignal), "ssrf_metadata");
  EXPECT_EQ(extractURLCandidates("http://169.254.169.254/x"), std::vector<std::string>{"http://169.254.169.254/x"});
}

TEST(SSRFDetector, SignalTable) {
  using S = std::map<std::string, double>;
  struct Case {
    const char* input;
    S want;
  } cases[] = {
      {"file:///etc/passwd", {{"file_protocol", 0.97}}},
      {"gopher://127.0.0.1:6379/_x", {{"gopher_protocol", 0.97}, {"localhost", 0.95}}},
      {"dict://10.1.2.3:11211/stats", {{"dict_protocol", 0.95}, {"private_ip", 0.93}}},
      {"next=0", {{"private_ip", 0.9}, {"alt_ip_encoding", 0.96}}},
      {"next=1", {}},
      {"url=http://2130706433/", {{"localhost", 0.95}, {"alt_ip_encoding", 0.96}}},
      {"url=0x7f000001", {{"localhost", 0.95}, {"alt_ip_encoding", 0.96}}},
      {"url=127.1", {{"localhost", 0.95}, {"alt_ip_encoding", 0.96}}},
      {"url=0177.0.0.1", {{"localhost", 0.95}, {"alt_ip_encoding", 0.96}}},
      {"url=0x7f.0.0.1", {{"localhost", 0.95}, {"alt_ip_encoding", 0.96}}},
      {"url=10.1.2", {{"private_ip", 0.93}, {"alt_ip_encoding", 0.96}}},
      {"url=0251.0376.0251.0376", {{"metadata", 0.98}, {"alt_ip_encoding", 0.96}}},
      {"url=[::1]", {{"localhost", 0.95}}},
      {"url=[::ffff:10.0.0.1]", {{"private_ip", 0.93}}},
      {"url=[::ffff:169.254.169.254]", {{"metadata", 0.98}}},
      {"url=[fd00:ec2::254]", {{"metadata", 0.98}}},
      {"url=[FD00:EC2:0:0::254]", {{"metadata", 0.98}}},
      {"url=[fe80::1]", {{"link_local", 0.88}}},
      {"url=[ff02::1]", {{"link_local", 0.88}}},
      {"url=[fc00::5]", {{"private_ip", 0.9}}},
      {"url=[2001:db8::1]", {}},
      {"redirect=http%3A%2F%2F10.0.0.5%2F", {{"private_ip", 0.93}}},
      {"url=http://8.8.8.8/", {}},
      {"169.254.169.254", {}},
      {"url=ldaps://x", {{"ldap_protocol", 0.93}}},
      {"tftp://x", {{"tftp_protocol", 0.88}}},
      {"url=http://169.254.10.1/", {{"link_local", 0.88}}},
      {"url=http://172.16.0.1/", {{"private_ip", 0.93}}},
      {"url=http://172.32.0.1/", {}},
      {"url=http://192.168.1.1/", {{"private_ip", 0.93}}},
      {"url=http://100.64.0.1/", {{"private_ip", 0.9}}},
      {"url=http://100.128.0.1/", {}},
      {"url=http://0.0.0.0/", {{"private_ip", 0.9}}},
      {"url=http://100.100.100.200/latest", {{"metadata", 0.98}}},
      {"url=http://user:pw@127.0.0.1:8080/x", {{"localhost", 0.95}}},
      {"url=http://db.internal/", {{"internal_hostname", 0.88}}},
      {"url=//localhost/admin", {{"internal_hostname", 0.88}}},
      {"//localhost/admin", {{"internal_hostname", 0.88}}},
      {"see http://localhost:8080/admin).", {{"internal_hostname", 0.88}}},
      // A public host; a number that is not an address; a name like an address.
      {"url=http://example.com/", {}},
      {"dest=4294967296", {}},
      {"target=1.2.3.4.5", {}},
      {"url=http://0x7g.0.0.1/", {}},
      {"url=http://127.0.0.1\\@evil/", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signals(analyze(c.input)), c.want) << c.input;
  }
}

TEST(SSRFDetector, ScoresAndFlags) {
  auto r = analyze("next=0");
  // Two records add up: 0.9 * 2.8 = 2.52 for the address and 0.96 * 3.5 = 3.36 for its notation,
  // together 5.88.
  EXPECT_NEAR(r.Score, 5.88, 1e-9);
  EXPECT_TRUE(r.BlockHit);
  auto ctx = [&](const std::string& sig) {
    for (const auto& e : r.Evidence)
      if (e.Signal == sig) return e.Context;
    return std::string("?");
  };
  // The notation record carries the host and the class record the candidate; for a bare value both
  // are "0".
  EXPECT_EQ(ctx("alt_ip_encoding"), "0");
  EXPECT_EQ(ctx("private_ip"), "0");

  // This text passes the gate but yields no candidate, so it still goes through scoring. The
  // thresholds are filled in, unlike in the early results tested below, where the block threshold
  // stays 0.
  auto none = analyze("169.254.169.254");
  EXPECT_TRUE(none.Evidence.empty());
  EXPECT_EQ(none.Severity, "low");
  EXPECT_EQ(none.BlockThreshold, 2.5);
  EXPECT_EQ(none.SoftThreshold, 1.5);
  EXPECT_FALSE(none.SoftHit);
  EXPECT_TRUE(none.TopSignal.empty());
}

// Covers the ways out before scoring. Raw is kept in each, but Normalized is filled only when the
// input got past the length and gate checks.
TEST(SSRFDetector, EarlyResults) {
  auto gate = analyze("  plain words  ");
  EXPECT_EQ(gate.Raw, "  plain words  ");
  EXPECT_EQ(gate.Normalized, "");
  EXPECT_EQ(gate.Severity, "low");
  EXPECT_EQ(gate.BlockThreshold, 0);

  // "ldaps://" is not among the gate's alternatives.
  EXPECT_TRUE(analyze("ldaps://x").Normalized.empty());

  auto req = analyze("GET /x?url=http://127.0.0.1 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(req.Evidence.empty());
  // The trailing line breaks are gone because the text is trimmed before the request check.
  EXPECT_EQ(req.Normalized, "GET /x?url=http://127.0.0.1 HTTP/1.1\r\nHost: a");
  EXPECT_EQ(req.BlockThreshold, 0);

  // The prefix has 21 characters, so the padding brings the total to 65537, one more than the
  // limit.
  std::string big = "url=http://127.0.0.1/" + std::string(65537 - 21, 'a');
  ASSERT_EQ(big.size(), 65537u);
  auto large = analyze(big);
  EXPECT_TRUE(large.Evidence.empty());
  EXPECT_TRUE(large.Normalized.empty());
  EXPECT_EQ(large.Raw.size(), 65537u);

  // Exactly 65536 bytes is still examined, which fixes the limit as inclusive.
  auto limit = analyze("url=http://127.0.0.1/" + std::string(65536 - 21, 'a'));
  EXPECT_EQ(limit.TopSignal, "localhost");
}

TEST(SSRFDetector, BlocklistFromConfiguration) {
  SSRFConfig cfg{BuildSSRFBlocklistFromLines({"vault", ".mesh"})};
  EXPECT_EQ(signals(analyze("url=http://vault:8200/v1", &cfg)), (std::map<std::string, double>{{"internal_hostname", 0.88}}));
  EXPECT_EQ(signals(analyze("url=https://api.mesh/", &cfg)), (std::map<std::string, double>{{"internal_hostname", 0.88}}));
  // The same text without the configuration gives nothing, so the hits above come from the
  // supplied list and not from built-in rules.
  EXPECT_TRUE(analyze("url=http://vault:8200/v1").Evidence.empty());
  // A default configuration has to behave like a null one for this host.
  SSRFConfig empty{};
  EXPECT_TRUE(analyze("url=http://vault/", &empty).Evidence.empty());
}

TEST(SSRFDetector, StopsAfterSixteenRecords) {
  // Each private parameter adds one record; a candidate after the sixteenth
  // record is not examined, so the metadata address behind it goes unseen.
  auto text = [](int privates) {
    std::string t;
    for (int i = 1; i <= privates; ++i) t += "url=http://10.0.0." + std::to_string(i) + "/ ";
    return t + "url=http://169.254.169.254/";
  };
  // With 15 records the limit is not yet reached, so the metadata candidate is still judged and
  // outranks the private addresses.
  EXPECT_EQ(analyze(text(15)).TopSignal, "metadata");
  auto r = analyze(text(16));
  // Sixteen records with the same signal collapse into a single piece of evidence.
  ASSERT_EQ(r.Evidence.size(), 1u);
  EXPECT_EQ(r.TopSignal, "private_ip");
  // Two records per candidate: the limit is checked after a whole candidate.
  std::string alt;
  for (int i = 1; i <= 8; ++i) alt += "next=0" + std::string(i, '0') + " ";
  alt += "url=http://169.254.169.254/";
  EXPECT_EQ(signals(analyze(alt)).count("metadata"), 0u);
}

TEST(SSRFCandidates, OrderDedupAndTrim) {
  // The parameter value keeps its comma, while the URL pattern's match is trimmed, so the first
  // address appears twice in different spellings.
  EXPECT_EQ(extractURLCandidates("url=http://a.example/x, see http://b.example/y)."),
            (std::vector<std::string>{"http://a.example/x,", "http://a.example/x", "http://b.example/y"}));
  EXPECT_EQ(extractURLCandidates("//host/p"), (std::vector<std::string>{"http://host/p"}));
  // A parameter name may end a longer word, and an undecodable value stays as it was.
  EXPECT_EQ(extractURLCandidates("myurl=abc&next=%zz"), (std::vector<std::string>{"abc", "%zz"}));
  EXPECT_EQ(extractURLCandidates("q=a+b&url=a+b"), (std::vector<std::string>{"a+b", "a b"}));
  // The prefix test ignores case, but the candidate keeps its original letters.
  EXPECT_EQ(extractURLCandidates("HTTPS://X.example"), (std::vector<std::string>{"HTTPS://X.example"}));
  EXPECT_TRUE(extractURLCandidates("").empty());
}

// Covers one-number, shortened and four-part forms. The limits lie at 4294967295 for a whole
// number and 255 for a part. "09.1" shows the decimal fallback and "018.1" the octal failure.
TEST(SSRFAddresses, AlternativeNotations) {
  struct Case {
    const char* host;
    const char* want;  // nullptr: none
  } cases[] = {
      {"2130706433", "127.0.0.1"},
      {"0177", "0.0.0.177"},
      {"0", "0.0.0.0"},
      {"00", "0.0.0.0"},
      {"0x0", "0.0.0.0"},
      {"0x7f000001", "127.0.0.1"},
      {"0XA9FEA9FE", "169.254.169.254"},
      {"0x100000000", nullptr},
      {"4294967295", "255.255.255.255"},
      {"4294967296", nullptr},
      {"127.1", "127.0.0.1"},
      {"10.1.2", "10.1.0.2"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"127.0.0.256", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..2", nullptr},
      {"09.1", "9.0.0.1"},
      {"08", "0.0.0.8"},
      {"018.1", nullptr},
      {"0x", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
      {"::1", "::1"},
  };
  for (const Case& c : cases) {
    auto a = parseAlternativeIP(c.host);
    if (c.want == nullptr) {
      // The streamed message is evaluated only when the check fails, so a->canonical() does not
      // run on an empty optional.
      EXPECT_FALSE(a.has_value()) << c.host << " -> " << a->canonical();
    } else {
      ASSERT_TRUE(a.has_value()) << c.host;
      EXPECT_EQ(a->canonical(), c.want) << c.host;
    }
  }
}

// The accepted range here is wider than a byte; parseAlternativeIP applies the 255 limit itself.
// Signs are refused because digits are the only characters accepted after the base is chosen.
TEST(SSRFAddresses, OctetValues) {
  EXPECT_EQ(*parseOctetValue("0x10"), 16u);
  EXPECT_EQ(*parseOctetValue("010"), 8u);
  EXPECT_EQ(*parseOctetValue("65535"), 65535u);
  EXPECT_FALSE(parseOctetValue("65536").ok());
  EXPECT_FALSE(parseOctetValue("0xfffff").ok());
  EXPECT_FALSE(parseOctetValue("").ok());
  EXPECT_FALSE(parseOctetValue("-1").ok());
  EXPECT_FALSE(parseOctetValue("+1").ok());
  EXPECT_FALSE(parseOctetValue("019").ok());
}

TEST(SSRFAddresses, CanonicalAndStandardParse) {
  // Leading zeros in IPv6 groups vanish, which lets the metadata comparison work on any spelling.
  EXPECT_EQ(parseStandardIP("fd00:0ec2:0000::0254")->canonical(), "fd00:ec2::254");
  EXPECT_EQ(parseStandardIP("1:0:0:1:0:0:0:1")->canonical(), "1:0:0:1::1");
  // A lone zero group stays "0", since "::" needs a run of at least two.
  EXPECT_EQ(parseStandardIP("1:0:1:1:1:1:1:1")->canonical(), "1:0:1:1:1:1:1:1");
  EXPECT_EQ(parseStandardIP("::")->canonical(), "::");
  EXPECT_FALSE(parseStandardIP("01.2.3.4").has_value());
  // A zone suffix is not part of the standard notation accepted here.
  EXPECT_FALSE(parseStandardIP("fe80::1%eth0").has_value());
  EXPECT_FALSE(classifyIP(std::nullopt).has_value());
}

TEST(SSRFDetector, PublicTrafficDoesNotHit) {
  const char* benign[] = {
      "https://www.example.com/search?q=weather&lang=en",
      "redirect=https://shop.example.org/cart&next=/checkout",
      "see https://docs.example.net/guide, and http://cdn.example.com/app.js.",
      "url=http://93.184.216.34/index.html",
      "return=/account/settings",
      "img=https://images.example.com/a.png&src=//static.example.com/b.css",
      "callback=jsonp_12345",
      "href=mailto:someone@example.com",
      "page=2&target=_blank",
  };
  for (const char* b : benign) {
    auto r = analyze(b);
    EXPECT_TRUE(r.Evidence.empty()) << b << " -> " << r.TopSignal;
    EXPECT_FALSE(r.SoftHit) << b;
  }
}

TEST(SSRFDetector, MethodAndPolicy) {
  SSRFSemanticPolicy p;
  // A block threshold of 10 lies above the score, so only the soft flag remains set.
  p.BlockThreshold = 10;
  auto r = AnalyzeSSRFSemantic("http://169.254.169.254/", "POST", "", "query", nullptr, &p);
  EXPECT_EQ(r.BlockThreshold, 10);
  EXPECT_FALSE(r.BlockHit);
  EXPECT_TRUE(r.SoftHit);
  // A given location is passed through; an empty one is reported as "payload" in the first
  // detector test.
  EXPECT_EQ(r.Evidence[0].Location, "query");
  auto builtin = AnalyzeSSRFSemantic("http://169.254.169.254/", "post", "", "", nullptr, nullptr);
  // The POST factor is 1.15, giving 3.92 * 1.15 = 4.508. The lower-case method shows that case
  // does not matter.
  EXPECT_NEAR(builtin.Score, 3.92 * 1.15, 1e-9);
}

TEST(SSRFDetector, MatchDetail) {
  // Spaces and capitals are normalised before the prefix is joined on, and an empty signal gets no
  // prefix.
  EXPECT_EQ(ssrfSignalToMatchDetail(" Private_IP "), "ssrf_private_ip");
  EXPECT_EQ(ssrfSignalToMatchDetail(""), "");
}

}  // namespace
}  // namespace quarn::engine
