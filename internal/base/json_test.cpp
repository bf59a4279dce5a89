/*
 * Holds the JSON readers, the writers and the RFC 3339 time functions to exact results. Most tests
 * walk a table of inputs and wanted outputs and print the input when a case fails. The event
 * readers feed a log that turns events into one string, so two readers agree when their strings
 * do. The two tests of local time change TZ for the whole process and put it back before they end,
 * so nothing else in the process may depend on the zone while they run.
 */
#include "internal/base/json.h"
#include "internal/base/json_sorted.h"
#include "internal/base/json_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <cmath>
#include <limits>
#include <random>
#include <cstdlib>
#include <ctime>

namespace quarn::base {
namespace {

TEST(Json, FieldsMatchWithoutCaseLastWinsNullKeeps) {
  // All three spellings name one field. The 7 is the last value that is not null in document
  // order, and also in byte order of the keys, where upper case sorts first.
  auto doc = ParseJSON(R"({"Block_Threshold": 5, "block_threshold": 7, "BLOCK_THRESHOLD": null, "x": 1})");
  ASSERT_TRUE(doc.ok());
  int64_t v = 3;
  EXPECT_TRUE(ReadField(*doc, "block_threshold", v).ok());
  EXPECT_EQ(v, 7);
  // An absent field is no error and leaves the target as it was, so the value set beforehand acts
  // as the default.
  int64_t missing = 9;
  EXPECT_TRUE(ReadField(*doc, "absent", missing).ok());
  EXPECT_EQ(missing, 9);
}

TEST(Json, StrictTypes) {
  // An integer field takes only numbers written as integers: 1e2 is refused although its value is
  // 100. 3000000000 is refused because it is above 2147483647, the largest int32_t.
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {{R"({"n": 1})", true},   {R"({"n": 1.5})", false}, {R"({"n": 1e2})", false},
               {R"({"n": "1"})", false}, {R"({"n": 3000000000})", false}, {R"({"n": -1})", true}};
  for (const auto& c : cases) {
    int32_t n = 0;
    EXPECT_EQ(ReadField(*ParseJSON(c.doc), "n", n).ok(), c.ok) << c.doc;
  }
  // The other direction is allowed: an integer in the text fills a double.
  double d = 0;
  EXPECT_TRUE(ReadField(*ParseJSON(R"({"d": 2})"), "d", d).ok());
  EXPECT_EQ(d, 2.0);
  std::vector<std::string> list;
  // One element of the wrong type fails the whole list.
  EXPECT_FALSE(ReadField(*ParseJSON(R"({"l": ["a", 1]})"), "l", list).ok());
  EXPECT_FALSE(ParseJSON("{").ok());
  EXPECT_TRUE(ParseJSON("{\"a\":\"\xFF\"}").ok());
}

// The event reader takes what ParseJSON takes and fails with its error; its
// events come in document order, repeated keys included, with invalid UTF-8
// read as U+FFFD.
TEST(Json, EventsReadAsParseJSON) {
  using Log = JSONEventLog;
  // In the wanted strings k marks a key, s a string, and u, i and f the three kinds of number. A
  // float shows its source text, so 1.5e1 stays as written. Each event ends in a space, hence the
  // one at the end.
  struct Case {
    std::string doc, events;
  } cases[] = {
      {R"({"a":1,"a":[true,null,-2,1.5e1],"b":{"c":"d"}})", "{ ka u1 ka [ true null i-2 f1.5e1 ] kb { kc sd } } "},
      {"[18446744073709551615,\"\xFF\"]", "[ u18446744073709551615 s\xEF\xBF\xBD ] "},
      {"\"\\u00e9\"", "s\xC3\xA9 "},
  };
  for (const auto& c : cases) {
    Log log;
    EXPECT_TRUE(ParseJSONEvents(c.doc, log).ok()) << c.doc;
    EXPECT_EQ(log.out, c.events) << c.doc;
    EXPECT_TRUE(ParseJSON(c.doc).ok()) << c.doc;
  }
  for (std::string bad : {"", "{", "[1,]", "{\"a\" 1}", "\"\\ud800\"", "1 2", "{\"a\":\"\x01\"}", "nul"}) {
    Log log;
    Error got = ParseJSONEvents(bad, log);
    auto want = ParseJSON(bad);
    ASSERT_FALSE(want.ok()) << bad;
    ASSERT_FALSE(got.ok()) << bad;
    // The messages must be equal, so both readers have to report the same error in the same words.
    EXPECT_EQ(got.message(), want.error().message()) << bad;
  }
}

// The quick reader gives the full reader's events for the plain documents
// it takes, and leaves everything else to it.
TEST(Json, QuickEventsReadAsTheFullReader) {
  // 1844674407370955161 has 19 digits and is taken, while the 20 digits of 18446744073709551615
  // are left to the full reader below, though they still fit a uint64_t.
  const std::string taken[] = {
      R"({"method":"GET","uri":"/a?b=1","headers":{"Accept":["*/*","x"],"X":[]},"body_size":12})",
      " [ true , false , null , 0 , 1844674407370955161 , {} , [] , \"\" ] ",
      R"({"a":{"a":{"b":[[[]]]}},"a":"\"\\\/\b\f\n\r\t\u00e9\u0000\u20ac"})",
      "{\"k\u00e9y\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 and a longer run of plain text\"}",
      "{\"bad\":\"\xFF\xC3\"}",  // invalid UTF-8 reads as U+FFFD on both
  };
  for (const auto& doc : taken) {
    JSONEventLog quick, full;
    EXPECT_TRUE(TryParseJSONEventsFast(doc, quick)) << doc;
    ASSERT_TRUE(ParseJSONEvents(doc, full).ok()) << doc;
    EXPECT_EQ(quick.out, full.out) << doc;
  }
  // A false return does not mean the text is bad: the first group is valid JSON. A caller has to
  // run the full reader to learn which it is.
  const std::string left[] = {
      // Valid JSON the quick reader leaves to the full one.
      "-1", "1.5", "1e2", "18446744073709551615", R"("\ud83d\ude00")", "\xEF\xBB\xBF{}",
      std::string(65, '[') + std::string(65, ']'),
      // Not JSON.
      "", "{", "[1,]", R"({"a" 1})", "01", "1 2", "{\"a\":\"\x01\"}", "nul", "tru", "[1}", R"({"a":1,})",
      R"("\x")", R"("\u12")", R"("abc)", "{1:2}", std::string("{}\0", 3),
      // The same after an escape, where the string is decoded in place.
      R"("a\"b\x")", R"("\"\u12")", "\"\\\"abc", "\"\\\"", "\"\\n\x01\"", R"("\"\ud83d\ude00")",
  };
  for (const auto& doc : left) {
    JSONEventLog quick;
    EXPECT_FALSE(TryParseJSONEventsFast(doc, quick)) << doc;
  }
  // A handler that stops is left to the full reader too.
  struct Stop : JSONEventLog {
    // The log's methods are not virtual, so this one hides the base's key and is called only
    // because the reader works on the handler's own type.
    bool key(std::string&) { return false; }
  } stop;
  EXPECT_FALSE(TryParseJSONEventsFast(R"({"a":1})", stop));
}

// Strings made of escapes and plain runs in random order, short and longer
// than the room the quick reader makes for a decoded string at first: both
// readers give the same events, and a cut after any byte is refused by both.
TEST(Json, QuickStringsWithEscapesReadAsTheFullReader) {
  const std::string pieces[] = {"\\\"", "\\\\", "\\/", "\\n", "\\b", "\\u00e9", "\\u20ac", "\\u0041",
                                "a",    "bcdefgh", "0123456789abcdefXYZ", "\xC3\xA9", "\xE2\x82\xAC"};
  // The fixed seed gives the same documents on every run, so a failing round can be repeated.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3000; ++round) {
    // Every tenth round joins up to 399 pieces, the others up to 23. A count of 0 gives the empty
    // string.
    const int count = static_cast<int>(rng() % (round % 10 == 0 ? 400 : 24));
    std::string doc = "{\"k\":\"";
    for (int k = 0; k < count; ++k) doc += pieces[rng() % std::size(pieces)];
    doc += "\",\"next\":\"x\"}";
    JSONEventLog quick, full;
    ASSERT_TRUE(TryParseJSONEventsFast(doc, quick)) << doc;
    ASSERT_TRUE(ParseJSONEvents(doc, full).ok()) << doc;
    ASSERT_EQ(quick.out, full.out) << doc;
    // Trying every cut reads the document once per byte, so only 60 of the 3000 rounds do it.
    // Multiples of 50 are also multiples of 10, so these are rounds from the long kind.
    if (round % 50 == 0) {
      // The cut stays below the full size, so the closing brace is always lost and no prefix can
      // be a whole document.
      for (size_t cut = 0; cut < doc.size(); ++cut) {
        JSONEventLog part;
        EXPECT_FALSE(TryParseJSONEventsFast(doc.substr(0, cut), part)) << cut;
      }
    }
  }
}

TEST(Json, WriterEscapes) {
  EXPECT_EQ(JSONString("<a&b>"), R"("\u003ca\u0026b\u003e")");
  // U+2028 is written as an escape, while the invalid byte becomes the three raw bytes of U+FFFD.
  EXPECT_EQ(JSONString("x\xE2\x80\xA8y\xFF"), "\"x\\u2028y\xEF\xBF\xBD\"");
  EXPECT_EQ(JSONString("\"\\\n\x01"), R"("\"\\\n\u0001")");
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000)};
  // The fraction drops its trailing zeros and vanishes when it is zero: 500 ms gives .5, but 123
  // ns needs all nine digits.
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t + milliseconds(500)), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(123)), "2023-11-14T22:13:20.000000123Z");
  {
    // Local zone, whole seconds, the zone's offset (POSIX zone strings: no zone files needed).
    const char* old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer getenv returned. After that,
    // old only tells whether TZ was set at all.
    std::string saved = old ? old : "";
    struct Case {
      const char* tz;
      std::string want;
    };
    // POSIX zone strings count hours west of UTC as positive, so XST-2 lies two hours east and
    // prints +02:00.
    const Case cases[] = {{"UTC0", "2023-11-14T22:13:20Z"},
                          {"XST-2", "2023-11-15T00:13:20+02:00"},
                          {"YST5:30", "2023-11-14T16:43:20-05:30"}};
    for (const auto& c : cases) {
      ::setenv("TZ", c.tz, 1);
      ::tzset();
      // The 999 ms are cut off, not rounded up to the next second.
      EXPECT_EQ(FormatRFC3339Local(t + milliseconds(999)), c.want) << c.tz;
    }
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
}

TEST(Json, FloatsShortestRoundTripWithoutExponentInTheMiddleRange) {
  // Plain digits are used from 1e-6 up to, but not including, 1e21, and an exponent outside that
  // range. Negative zero keeps its sign, and infinity and NaN become null.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {2399.998, "2399.998"}, {2.0, "2"},          {0, "0"},
      {-0.0, "-0"},           {0.5, "0.5"},        {-1.25, "-1.25"},
      {0.1, "0.1"},           {1e-6, "0.000001"},  {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},   {1e20, "100000000000000000000"},
      {1e21, "1e+21"},        {1.5e300, "1.5e+300"},
      {0.3, "0.3"},           {16710066176.0, "16710066176"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    // The leading x shows that the writer appends and keeps what the string already held. It is
    // cut off again before the text is read back.
    std::string out = "x";
    AppendJSONFloat(out, c.v);
    EXPECT_EQ(out, std::string("x") + c.want) << c.want;
    if (std::isfinite(c.v)) {
      auto back = ParseJSON(out.substr(1));
      ASSERT_TRUE(back.ok()) << out;
      // The comparison is exact, since the shortest text must still read as the same double. It
      // cannot tell -0 from 0, so the text check above covers the sign.
      EXPECT_EQ(back->get<double>(), c.v) << out;
    }
  }
}

// Local RFC 3339: the zone's offset, "Z" for UTC, fractions only in the Nano
// form. POSIX zone strings need no zone database.
TEST(Json, LocalRFC3339) {
  using namespace std::chrono;
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  system_clock::time_point t{seconds(1700000000)};
  struct Case {
    const char* tz;
    // Filling this from nanoseconds compiles only where system_clock ticks at least that finely.
    system_clock::duration add;
    const char* nano;
    const char* whole;
  } cases[] = {
      {"UTC0", nanoseconds(0), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
      {"UTC0", nanoseconds(120), "2023-11-14T22:13:20.00000012Z", "2023-11-14T22:13:20Z"},
      {"XST-5:30", milliseconds(250), "2023-11-15T03:43:20.25+05:30", "2023-11-15T03:43:20+05:30"},
      {"YST3", nanoseconds(999999999), "2023-11-14T19:13:20.999999999-03:00", "2023-11-14T19:13:20-03:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatRFC3339NanoLocal(t + c.add), c.nano) << c.tz;
    EXPECT_EQ(FormatRFC3339Local(t + c.add), c.whole) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // localtime_r need not look at TZ again by itself, so this call makes the restored zone take
  // effect.
  tzset();
}

TEST(Json, ParseRFC3339) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1700000000)};
  struct Case {
    const char* text;
    system_clock::duration want;
  };
  // Offsets are taken off to reach UTC: 17:43:20-04:30 is 22:13:20Z. A time before 1970 gives a
  // negative count.
  const Case good[] = {
      {"2023-11-14T22:13:20Z", t.time_since_epoch()},
      {"2023-11-14T22:13:20.5Z", (t + milliseconds(500)).time_since_epoch()},
      {"2023-11-14T22:13:20.000000123Z", (t + nanoseconds(123)).time_since_epoch()},
      {"2023-11-15T00:13:20+02:00", t.time_since_epoch()},
      {"2023-11-14T17:43:20-04:30", t.time_since_epoch()},
      {"1969-12-31T23:59:59Z", seconds(-1)},
      {"2024-02-29T00:00:00Z", seconds(1709164800)},
  };
  for (const auto& c : good) {
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->time_since_epoch(), c.want) << c.text;
    // Only the instant survives the round trip: a text with +02:00 is written back in UTC with Z.
    EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(*r)), *r) << c.text;
  }
  // Among these, 2023 has no 29 February, hour 24 is refused, a fraction needs one to nine digits,
  // and an offset needs its colon.
  const char* bad[] = {"",
                       "2023-11-14",
                       "2023-11-14 22:13:20Z",
                       "2023-11-14T22:13:20",
                       "2023-13-14T22:13:20Z",
                       "2023-02-29T22:13:20Z",
                       "2023-11-14T24:00:00Z",
                       "2023-11-14T22:13:20.Z",
                       "2023-11-14T22:13:20.1234567891Z",
                       "2023-11-14T22:13:20+0200",
                       "2023-11-14T22:13:20Zx",
                       "tomorrow"};
  for (const char* text : bad) {
    auto r = ParseRFC3339(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      // A find that may only match at position 0 is a test for the prefix. The rest of the message
      // is left open.
      EXPECT_EQ(r.error().message().rfind("parsing time \"", 0), 0u) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace quarn::base

namespace quarn::base {
namespace {

// The document must be one that ParseJSON accepts. The checks are EXPECT because ASSERT returns
// without a value, which does not compile in a function that returns a string.
std::string sortedCompact(std::string_view doc) {
  auto v = ParseJSON(doc);
  EXPECT_TRUE(v.ok()) << doc;
  std::string out;
  Error e = AppendSortedCompactJSON(out, *v);
  EXPECT_TRUE(e.ok()) << e.message();
  return out;
}

TEST(Json, PlainDecimal) {
  struct Case {
    double v;
    std::string_view want;
  };
  // No exponent is ever used; the shortest digits that identify the double are padded with zeros
  // instead. So 2^64 ends in 2000 rather than 1616, and the literal ending in 993 is already
  // rounded to 992 by the compiler.
  const Case cases[] = {
      {0, "0"}, {42, "42"}, {-7.25, "-7.25"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {18446744073709551616.0, "18446744073709552000"}, {9007199254740993.0, "9007199254740992"},
      {123.456e-2, "1.23456"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendPlainDecimal(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
  std::string out;
  AppendPlainDecimal(out, 5e-324);
  // The smallest positive double has its only digit in the 324th decimal place.
  EXPECT_EQ(out, "0." + std::string(323, '0') + "5");
  out.clear();
  AppendJSONFloat(out, 18446744073709551616.0);
  EXPECT_EQ(out, "18446744073709552000");
}

TEST(Json, SortedCompactDocuments) {
  struct Case {
    std::string_view in, want;
  };
  // Keys sort by byte: B is 0x42, _ is 0x5F, a is 0x61, and the first byte of é is above them all.
  // 18446744073709551616 is one more than a uint64_t holds, so it goes through a double and loses
  // its last digits.
  const Case cases[] = {
      {R"({ "b": 1, "a": {"d": [1, 2, {"z": null, "y": true}], "c": false} })",
       R"({"a":{"c":false,"d":[1,2,{"y":true,"z":null}]},"b":1})"},
      {R"({"B":1,"a":2,"_":3,"é":4})", R"({"B":1,"_":3,"a":2,"é":4})"},  // byte order
      // Integers keep every digit, beyond 2^53 and up to 2^64-1.
      {R"([9007199254740993,-9223372036854775808,18446744073709551615])",
       "[9007199254740993,-9223372036854775808,18446744073709551615]"},
      // Other numbers as the ECMAScript conversion writes them.
      {"[1.5e3,1.0,0.1,1e21,1e-7,123456789012345678901234,18446744073709551616]",
       "[1500,1,0.1,1e+21,1e-7,1.2345678901234569e+23,18446744073709552000]"},
      {R"(["q\"b\\n\n r\r t\t \b \f \u0001 <>& \u2028\u2029 é"])",
       R"(["q\"b\\n\n r\r t\t \u0008 \u000c \u0001 \u003c\u003e\u0026 \u2028\u2029 é"])"},
      {R"("top")", R"("top")"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(sortedCompact(c.in), c.want) << c.in;

  // Invalid UTF-8 in a held string is written as U+FFFD.
  std::string out;
  // The value is built directly because ParseJSON would have replaced the bad byte before the
  // writer saw it.
  ASSERT_TRUE(AppendSortedCompactJSON(out, Json("a\xff")).ok());
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\"");

  // The writer refuses what has no JSON form and nesting beyond its bound.
  out.clear();
  EXPECT_EQ(AppendSortedCompactJSON(out, Json::array({1.0, std::numeric_limits<double>::infinity()})).message(),
            "json: unsupported value: +Inf");
  EXPECT_EQ(AppendSortedCompactJSON(out, Json(std::nan(""))).message(), "json: unsupported value: NaN");
  // Nesting exactly at the bound is written, one bracket for each level and side. One more pair is
  // still read but no longer written.
  std::string deep(kMaxJSONWriteDepth, '[');
  deep += std::string(kMaxJSONWriteDepth, ']');
  EXPECT_EQ(sortedCompact(deep).size(), 2 * kMaxJSONWriteDepth);
  auto deeper = ParseJSON("[" + deep + "]");
  ASSERT_TRUE(deeper.ok());
  out.clear();
  EXPECT_EQ(AppendSortedCompactJSON(out, *deeper).message(), "json: nesting deeper than 1000");
}

}  // namespace
}  // namespace quarn::base
