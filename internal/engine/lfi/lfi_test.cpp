#include "internal/engine/lfi/lfi.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/path.h"
#include "internal/engine/lfi/lfi_internal.h"

namespace quarn::engine {
namespace {

LFISemanticResult analyze(std::string_view in) { return AnalyzeLFISemantic(in, "", "", "", nullptr); }

// The record of a signal, copied out so that it may outlive the result.
std::optional<SemanticEvidence> find(const LFISemanticResult& r, std::string_view signal) {
  for (const auto& e : r.Evidence) {
    if (e.Signal == signal) return e;
  }
  return std::nullopt;
}

std::vector<std::string> signals(const LFISemanticResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Evidence) out.push_back(e.Signal);
  return out;
}

TEST(LFITables, BuildCleanly) {
  EXPECT_TRUE(InitLFITables().ok()) << InitLFITables().message();
  EXPECT_EQ(lfi::lfiTables().traversal.size(), 33u);
  EXPECT_EQ(lfi::lfiTables().pathParams.size(), 24u);
}

TEST(LFIGate, EarlyResults) {
  std::string over(65537, '.');
  auto r = analyze(over);
  EXPECT_EQ(r.Raw, over);
  EXPECT_EQ(r.Normalized, "");
  EXPECT_EQ(r.Severity, "low");
  EXPECT_EQ(r.BlockThreshold, 0);

  auto blank = analyze("  \t ");
  EXPECT_EQ(blank.Normalized, "");
  EXPECT_EQ(blank.BlockThreshold, 0);

  auto miss = analyze("  hello world  ");
  EXPECT_EQ(miss.Raw, "  hello world  ");
  EXPECT_EQ(miss.Normalized, "hello world");
  EXPECT_TRUE(miss.Evidence.empty());
  EXPECT_EQ(miss.BlockThreshold, 0);

  // "%c1%9c" holds no gate alternative.
  EXPECT_EQ(analyze("%c1%9c").BlockThreshold, 0);
  EXPECT_TRUE(find(analyze("..%c1%9c"), "iis_unicode").has_value());

  // Through the gate with nothing found: resolved thresholds, no evidence.
  auto only = analyze("abc%2Edef");
  EXPECT_TRUE(only.Evidence.empty());
  EXPECT_EQ(only.Severity, "low");
  EXPECT_EQ(only.BlockThreshold, 3.0);
  EXPECT_EQ(only.SoftThreshold, 1.3);
}

TEST(LFIWrappers, FilterChainAndOrder) {
  auto r = analyze("php://filter/convert.base64-encode|convert.iconv.utf8.utf16/resource=index.php");
  ASSERT_EQ(signals(r), (std::vector<std::string>{"php_filter", "php_filter_chain"}));
  EXPECT_NEAR(r.Score, 7.014, 1e-9);
  EXPECT_EQ(r.Severity, "critical");
  EXPECT_TRUE(r.BlockHit);
  EXPECT_EQ(lfiSignalToMatchDetail(r.TopSignal), "lfi_php_filter");

  // The first row in table order wins, wherever it stands in the text.
  auto first = analyze("php://input then php://filter");
  EXPECT_TRUE(find(first, "php_filter").has_value());
  EXPECT_FALSE(find(first, "php_input").has_value());

  auto enc = analyze("php%3a%2f%2ffilter/resource=x");
  EXPECT_EQ(enc.TopSignal, "php_filter_encoded");
  EXPECT_DOUBLE_EQ(enc.Evidence[0].Confidence, 0.97);
  EXPECT_DOUBLE_EQ(enc.Evidence[0].Weight, 3.5);

  EXPECT_EQ(analyze("PHP://STDIN").TopSignal, "php_input");
  EXPECT_EQ(analyze("zip://x.zip#a ..").TopSignal, "zip");
}

TEST(LFIWrappers, EveryRowIsFound) {
  for (const lfi::StreamWrapper& w : lfi::kStreamWrappers) {
    std::string in = std::string(w.prefix) + "x ..";  // ".." opens the gate for rar:// and ogg://
    EXPECT_EQ(analyze(in).TopSignal, w.signal) << in;
  }
}

TEST(LFIWrappers, NetworkPaths) {
  // A network path alone misses the gate.
  EXPECT_EQ(analyze(R"(\\server\share)").BlockThreshold, 0);
  struct Case {
    const char* in;
    bool unc;
  } cases[] = {
      {R"(\\server\share\..)", true},
      {"x=//host/share/..", true},
      {"a %5c%5cfileserver%5cpub %2e", true},
      {"p://a.b/c ..", false},                                 // a scheme separator
      {"Referer: https://example.com/page.html", false},       // ".ht" passes the gate; the link is no network path
      {"next=https%3A%2F%2Fexample.com%2Fpage.html", false},   // decoded, still a scheme separator
      {"u=http://a.example/x \\\\srv\\share ..", true},        // a later real network path still counts
      {"1://host/share ..", true},                             // digits alone are no scheme
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find(analyze(c.in), "unc_path").has_value(), c.unc) << c.in;
  }
  auto ref = analyze("Referer: https://example.com/page.html");
  EXPECT_TRUE(ref.Evidence.empty());
  EXPECT_FALSE(ref.SoftHit);
}

TEST(LFIPatterns, Rows) {
  struct Case {
    const char* in;
    const char* signal;
    double product;
  } cases[] = {
      {"..%2fetc", "encoded", 0.93 * 2.8},
      {"%252e%252e%252f", "double_encoded", 0.96 * 3.3},
      {"%C0%AE%C0%AE/", "unicode", 0.95 * 3.0},
      {"a%00.jpg", "null_byte", 0.95 * 3.2},
      {"..\\x", "windows", 0.9 * 2.5},
      {"..;/x", "literal", 0.88 * 2.3},  // row 7's values when row 2 does not match
      {"/a/..;x", "path_param", 0.88 * 2.3},
      {"progra~1", "shortname", 0.88 * 2.1},
  };
  for (const Case& c : cases) {
    auto r = analyze(c.in);
    auto e = find(r, c.signal);
    ASSERT_TRUE(e.has_value()) << c.in;
    EXPECT_NEAR(e->Confidence * e->Weight, c.product, 1e-9) << c.in;
  }
  // Row 2 decides "literal" when both rows 2 and 7 match.
  auto lit = find(analyze("../..;/x"), "literal");
  ASSERT_TRUE(lit.has_value());
  EXPECT_DOUBLE_EQ(lit->Confidence, 0.9);
}

TEST(LFISensitive, ClimbToPasswd) {
  auto r = analyze("../../../etc/passwd");
  ASSERT_EQ(signals(r), (std::vector<std::string>{"literal", "sensitive_unix"}));
  EXPECT_NEAR(r.Score, 4.186, 1e-9);
  EXPECT_EQ(r.Severity, "critical");
  EXPECT_FALSE(find(r, "normalized").has_value());

  // Both files name one signal, with the earlier row's values.
  auto u = find(analyze("/etc/passwd /etc/shadow"), "sensitive_unix");
  ASSERT_TRUE(u.has_value());
  EXPECT_DOUBLE_EQ(u->Confidence, 0.88);
  EXPECT_DOUBLE_EQ(u->Weight, 2.2);

  // Decoded pass, then the slash-converted pass.
  EXPECT_TRUE(find(analyze("..%2fproc%2fself%2fenviron"), "sensitive_proc").has_value());
  EXPECT_TRUE(find(analyze(R"(C:\inetpub\wwwroot\web.config)"), "sensitive_windows").has_value());
  EXPECT_TRUE(find(analyze(R"(..\windows\win.ini)"), "sensitive_windows").has_value());
  EXPECT_TRUE(find(analyze(R"(x\.git\config)"), "sensitive_app").has_value());
  // An encoded path alone misses the gate.
  EXPECT_EQ(analyze("%2fproc%2fself%2fenviron").BlockThreshold, 0);
}

TEST(LFISensitive, EveryRowIsFound) {
  for (const lfi::SensitivePath& p : lfi::kSensitivePaths) {
    std::string in = "GET " + std::string(p.path) + " ..";  // ".." opens the gate
    auto e = find(analyze(in), p.signal);
    EXPECT_TRUE(e.has_value()) << in;
  }
}

TEST(LFIStructural, PathParameters) {
  auto r = analyze("/index.php?file=../../secret.txt");
  auto e = find(r, "path_escape");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Context, "../../secret.txt");
  EXPECT_TRUE(find(r, "literal").has_value());

  auto other = analyze("/index.php?q=../../secret.txt");
  EXPECT_FALSE(find(other, "path_escape").has_value());
  EXPECT_TRUE(find(other, "literal").has_value());

  // Name matched without regard to case; extra decoding passes on the value.
  auto enc = analyze("/x?PAGE=%25252e%25252e%25252fa&q=%252e");
  auto d = find(enc, "path_escape");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Context, "%252e%252e%252fa");

  // A file name beginning with two dots escapes; a name followed by "/.." cleans to ".".
  EXPECT_TRUE(find(analyze("/x?file=..hidden"), "path_escape").has_value());
  auto dot = analyze("/x?file=name/..");
  EXPECT_FALSE(find(dot, "path_escape").has_value());
  EXPECT_TRUE(find(dot, "normalized").has_value());

  // A line feed makes the text no URL reference; a ";" drops its pair.
  EXPECT_FALSE(find(analyze("/x?file=..hidden\nx"), "path_escape").has_value());
  EXPECT_FALSE(find(analyze("/x?file=..hidden;a"), "path_escape").has_value());
  EXPECT_FALSE(find(analyze("/x?a=1&file=%zz..&b"), "path_escape").has_value());
}

TEST(LFINormalized, OnlyWhenNothingElse) {
  auto ellipsis = analyze("...");
  ASSERT_EQ(signals(ellipsis), (std::vector<std::string>{"path_escape"}));
  EXPECT_NEAR(ellipsis.Score, 2.392, 1e-9);
  EXPECT_TRUE(ellipsis.SoftHit);
  EXPECT_FALSE(ellipsis.BlockHit);

  EXPECT_EQ(signals(analyze("a/..")), (std::vector<std::string>{"normalized"}));
  EXPECT_EQ(signals(analyze("a%2f..")), (std::vector<std::string>{"normalized"}));
}

TEST(LFIHelpers, DecodeCleanEscape) {
  EXPECT_EQ(lfi::recursiveDecode("%25252e", 3), ".");
  EXPECT_EQ(lfi::recursiveDecode("%25252e", 2), "%2e");
  EXPECT_EQ(lfi::recursiveDecode("%252e%zz", 3), "%252e%zz");  // a bad escape stops at the last good text
  EXPECT_EQ(lfi::recursiveDecode("a+b", 1), "a b");
  EXPECT_EQ(lfi::decodeForPath(R"(a\b%5cc)"), "a/b/c");

  struct Clean {
    const char* in;
    const char* out;
  } cleans[] = {
      {"", "."},          {"a//b", "a/b"},     {"./a/./b/", "a/b"},      {"a/../b", "b"},
      {"/../../a", "/a"}, {"../../a", "../../a"}, {"a/b/../../..", ".."}, {"/", "/"},
      {"a\\..\\b", "a\\..\\b"},
  };
  for (const Clean& c : cleans) EXPECT_EQ(base::CleanPath(c.in), c.out) << c.in;

  EXPECT_TRUE(lfi::pathEscapesRoot(".."));
  EXPECT_TRUE(lfi::pathEscapesRoot("..x"));
  EXPECT_TRUE(lfi::pathEscapesRoot("a/../b"));
  EXPECT_TRUE(lfi::pathEscapesRoot("a/.."));
  EXPECT_TRUE(lfi::pathEscapesRoot("/.."));
  EXPECT_FALSE(lfi::pathEscapesRoot("a/..b"));
  EXPECT_FALSE(lfi::pathEscapesRoot("."));
  EXPECT_FALSE(lfi::pathEscapesRoot("/a/b"));
}

TEST(LFIScoring, PolicyAndLocation) {
  LFISemanticPolicy p;
  p.MethodRisk = {{"POST", 2.0}};
  auto r = AnalyzeLFISemantic("../../../etc/passwd", "post", "", "header:referer", &p);
  EXPECT_NEAR(r.Score, 2 * 4.186, 1e-9);
  EXPECT_EQ(r.Evidence[0].Location, "header:referer");
  EXPECT_EQ(lfiSignalToMatchDetail(" Literal"), "lfi_literal");
  EXPECT_EQ(lfiSignalToMatchDetail(""), "");
}

}  // namespace
}  // namespace quarn::engine
