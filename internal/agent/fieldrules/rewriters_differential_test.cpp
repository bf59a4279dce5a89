// The in-place form and JSON rewriters against the plain reference ones, on
// a table of bodies and on many generated ones: the same bytes out and the
// same log lines.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/agent/fieldrules/fieldrules.h"
#include "internal/agent/fieldrules/fieldrules_test_support.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace quarn::agent::fieldrules {
namespace {

using namespace std::string_literals;
using testsupport::LogCapture;

using testkit::kKeyHex;
using testkit::rule;

std::string seal(std::string_view plain) {
  return base::Base64StdEncode(*aesGCMEncrypt(*aesKeyFromHex(kKeyHex), plain));
}

// Rules whose results do not depend on random nonces: "mask" (called here
// directly, where the pipeline would drop it), an action that keeps the
// value, and decryption, which fails on most values and logs.
const std::vector<std::vector<PathFieldRule>>& ruleSets() {
  static const std::vector<std::vector<PathFieldRule>> sets = {
      {rule("a", "mask")},
      {rule("b", "keep")},
      {rule("tok", "decrypt_aes"), rule("c", "decrypt_aes")},
      {rule("a", "decrypt_aes"), rule("a", "mask"), rule("a", "decrypt_aes")},
      {rule("a.b", "mask", "body.json"), rule("", "keep", "FORM"), rule("\xc3\xa9", "mask", "form")},
      {rule("a b", "mask"), rule("k=", "keep"), rule("tok", "decrypt_aes", "", "bad")},
      {rule("<", "keep"), rule("tok", "decrypt_aes"), rule("b", "mask", "xml")},
  };
  return sets;
}

std::vector<std::string> logLines() {
  std::vector<std::string> out;
  for (const auto& l : LogCapture::Lines()) out.push_back(l.size() > 20 ? l.substr(20) : l);  // without the time
  LogCapture::clear();
  return out;
}

using Rewriter = void (*)(std::string&, const std::vector<PathFieldRule>&);

// How many runs rewrote the body, so that a generator that stops reaching
// the rewriting is noticed.
struct Outcomes {
  int rewritten = 0, kept = 0;
};

void expectSame(const std::string& body, Rewriter fast, Rewriter slow, Outcomes& seen) {
  for (const auto& rules : ruleSets()) {
    std::string got = body, want = body;
    LogCapture::clear();
    fast(got, rules);
    const auto gotLogs = logLines();
    slow(want, rules);
    const auto wantLogs = logLines();
    ASSERT_EQ(got, want) << body.substr(0, 300) << "\nrules on " << rules[0].Field;
    ASSERT_EQ(gotLogs, wantLogs) << body.substr(0, 300);
    ++(got == body ? seen.kept : seen.rewritten);
  }
}

void expectSameForm(const std::string& body, Outcomes& seen) {
  expectSame(body, applyFieldRulesURLEncoded, reference::applyFieldRulesURLEncoded, seen);
}
void expectSameJSON(const std::string& body, Outcomes& seen) {
  expectSame(body, applyFieldRulesJSON, reference::applyFieldRulesJSON, seen);
}

const std::vector<std::string>& sealedTexts() {
  static const std::vector<std::string> texts = {seal("42"), seal("<\xc3\xa9>&\n"), seal(R"({"x":[1]})"), seal("")};
  return texts;
}

TEST(RewritersDifferential, FormTable) {
  LogCapture logs;
  const std::string tok = base::QueryEscape(sealedTexts()[1]);
  const std::vector<std::string> bodies = {
      "a=1",           "b=2&a=1",        "a=1&a=2&b=3&a=4", "a",              "a&a=",        "=&=x&a",
      "%61=1&a=2",     "a+b=1&a%20b=2",  "k%3D=v&k==v",     "%C3%A9=x&z=1",   "z=%zz&a=1",   "a=1;b=2",
      "a=1&;",         "&&a=1&&",        "b=1&a=%4",        "tok=" + tok,     "tok=" + tok + "&a=0&tok=x",
      "a=%2B%20+&b=~", "a=1&A=2&_=3&-=4", "c=%FF%00&a=\xff", "b=" + tok,     "%3C=1&%3c=2",  "",
      // Runs of pairs already in their written form, broken by one that is
      // not, by a gap, a pair without "=" or a replaced value.
      "a=1&b=2&c=3&tok=" + tok + "&x=1&y=2", "b=1&c=2&a=3&d=%2b&e=5&f=*", "a=1&&b=2&c&d=4", "c=1&d=2&a=x=y&b=2",
      "a=%7E&b=%41&c=%20&d=%2B",
  };
  Outcomes seen;
  for (const auto& b : bodies) expectSameForm(b, seen);
}

TEST(RewritersDifferential, JSONTable) {
  LogCapture logs;
  const std::string tok = "\"" + sealedTexts()[0] + "\"";
  const std::string deep999 = std::string(998, '[') + std::string(998, ']');
  const std::string deep1000 = std::string(999, '[') + std::string(999, ']');
  std::vector<std::string> bodies = {
      R"({"a":"x","b":1})", R"({"b":{"y":[1,{"b":2,"a":3}]},"a":[true,null]})", R"({"a":1,"a":2})",
      R"({"a":{"deep":1},"a":"s"})", R"({"\u0061":1,"a":2,"b":"\u0041"})", R"({"a.b":0,"a":{"b":1}})",
      R"({"tok":)" + tok + R"(,"z":[9007199254740993,1.5e3,-0,-0.0,1e21,1e-7,18446744073709551616]})",
      R"({"b":9007199254740993})", R"({"b":1.5e3})", R"({"b":-0})", R"({"b":1e-400})", R"({"b":1e400})",
      R"({"b":123456789012345678901234567890})", R"({"b":-9223372036854775809})", R"({"b":"\ud83d\ude00\u2028<>&"})",
      R"({"b":"\u0000\b\f\t"})", "{\"b\":\"caf\xc3\xa9\",\"a\":\"\xff\"}", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}\0x"s,
      R"([{"a":1}])", R"("a")", R"({"a":)", R"({"a":1,})", R"({"tok":"not base64","c":"YWJj"})", "{}",
      // Nesting at the writer's bound: a member replaced by its text, or kept.
      R"({"a":1,"d":)" + deep999 + "}", R"({"a":1,"d":)" + deep1000 + "}", R"({"b":)" + deep999 + "}",
      R"({"b":)" + deep1000 + "}", R"({"b":[)" + deep999 + "]}",
  };
  // A few kilobytes of the common shape: long integers, short floats and
  // strings, small arrays.
  std::string items = "{\"tok\":" + tok + ",\"b\":\"a@b.example\",\"items\":[";
  for (int i = 0; items.size() < 4000; ++i) {
    items += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(900719925474099 + i) + ",\"name\":\"item " +
             std::to_string(i) + "\",\"price\":" + std::to_string(i) + ".25,\"tags\":[\"a\",\"b\"]}";
  }
  bodies.push_back(items + "]}");
  Outcomes seen;
  for (const auto& b : bodies) expectSameJSON(b, seen);
}

// Generated bodies: a small alphabet of keys so that duplicates and rule
// hits are common, every kind of value, escapes and odd numbers.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string space() {
    static const char* kSpace[] = {"", "", "", " ", "\n\t", "\r\n  "};
    return kSpace[pick(6)];
  }

  std::string key() {
    static const char* kKeys[] = {"a", "b", "c", "tok", "a.b", "", "\\u0061", "<", "\xc3\xa9", "\\u00e9", "k\\\"q", "B"};
    return "\"" + std::string(kKeys[pick(12)]) + "\"";
  }

  std::string stringValue() {
    static const char* kParts[] = {"x", "\\n", "\\\"", "\\\\", "\\/", "\\b\\f", "\\u0000", "\\u001F", "\\u00e9",
                                   "\\ud83d\\ude00", "\\u2028", "\xe2\x80\xa9", "<&>", "\xf0\x9f\x98\x80", "caf\xc3\xa9",
                                   "\x7f", " ", "+/=", "\xff"};
    std::string s = "\"";
    for (size_t n = pick(4); n > 0; --n) s += kParts[pick(19)];
    if (pick(8) == 0) s += sealedTexts()[pick(sealedTexts().size())];
    return s + "\"";
  }

  std::string number() {
    static const char* kNumbers[] = {"0", "-0", "42", "-7", "9007199254740993", "18446744073709551615",
                                     "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
                                     "0.1", "2.50", "1.5e3", "1E3", "-0.0", "1e21", "1e-7", "1e400", "1e-400",
                                     "5e-324", "1.7976931348623157e308", "123456789012345678901234567890", "0.000001"};
    return kNumbers[pick(22)];
  }

  std::string value(size_t depth) {
    const size_t kind = depth > 3 ? pick(4) : pick(7);
    switch (kind) {
      case 0: return stringValue();
      case 1: return number();
      case 2: {
        static const char* kLiterals[] = {"true", "false", "null"};
        return kLiterals[pick(3)];
      }
      case 3: return pick(4) == 0 ? "\"" + sealedTexts()[pick(sealedTexts().size())] + "\"" : stringValue();
      case 4:
      case 5: return object(depth + 1);
      default: {
        std::string s = "[" + space();
        for (size_t n = pick(4), i = 0; i < n; ++i) s += (i ? "," : "") + space() + value(depth + 1) + space();
        return s + "]";
      }
    }
  }

  std::string object(size_t depth) {
    std::string s = "{" + space();
    for (size_t n = pick(6), i = 0; i < n; ++i) {
      s += (i ? "," : "") + space() + key() + space() + ":" + space() + value(depth) + space();
    }
    return s + "}";
  }

  // A document, sometimes damaged by one changed byte or wrapped deep.
  std::string document() {
    std::string doc = pick(10) == 0 ? value(0) : object(0);
    if (pick(20) == 0) {
      const size_t depth = 990 + pick(20);
      doc = "{\"b\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"a\":" + doc + "}";
    }
    if (!doc.empty() && pick(6) == 0) {
      static const char kBytes[] = {'{', '}', '[', ']', ',', ':', '"', '\\', '0', '-', 'e', '.', '\0', '\xff', ' '};
      doc[pick(doc.size())] = kBytes[pick(sizeof kBytes)];
    }
    return doc;
  }

  std::string form() {
    // Keys alike in their first eight bytes or told apart only by NUL bytes
    // past a shorter one's end order by more than their heads.
    static const char* kKeys[] = {"a",        "%61",          "b",           "a+b",      "a%20b", "",
                                  "k%3D",     "%C3%A9",       "tok",         "c",        "%3C",   "A",
                                  "longpref", "longprefix_2", "longprefix_1", "longpref%00", "ab", "ab%00",
                                  "ab%00%00"};
    static const char* kValues[] = {"",       "1",  "x+y", "%41%42", "%e9", "%zz", "%4", "a;b", "~-._", "%2B%3D",
                                    "\xff",   "*",  "=x",  "%20",    "%2b", "%7E", "%E9"};
    std::string s;
    // Some forms long enough to span the splitter's blocks.
    for (size_t n = pick(pick(4) == 0 ? 40 : 8), i = 0; i < n; ++i) {
      if (i) s += pick(10) == 0 ? "&&" : "&";
      s += kKeys[pick(std::size(kKeys))];
      if (pick(6) == 0) continue;
      s += "=";
      if (pick(5) == 0) {
        s += base::QueryEscape(sealedTexts()[pick(sealedTexts().size())]);
      } else {
        // Rare bad escapes and separators keep most forms readable.
        size_t v = pick(17);
        if ((v == 5 || v == 6 || v == 7) && pick(4) != 0) v = 1;
        s += kValues[v];
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

// 3000 generated bodies of one kind; most runs of both outcomes.
void expectSameOnGenerated(uint32_t seed, std::string (Generator::*make)(),
                           void (*check)(const std::string&, Outcomes&)) {
  LogCapture logs;
  Generator gen(seed);
  Outcomes seen;
  for (int i = 0; i < 3000; ++i) {
    check((gen.*make)(), seen);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(seen.rewritten, 2000);
  EXPECT_GT(seen.kept, 2000);
}

TEST(RewritersDifferential, GeneratedForms) { expectSameOnGenerated(1, &Generator::form, expectSameForm); }
TEST(RewritersDifferential, GeneratedJSON) { expectSameOnGenerated(2, &Generator::document, expectSameJSON); }

}  // namespace
}  // namespace quarn::agent::fieldrules
