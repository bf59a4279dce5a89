#include "internal/base/json_tape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace quarn::base {
namespace {

using namespace std::string_literals;

// The tape against the tree reader and writer: the same texts accepted, the
// same bytes written, the same failures, and top-level members found alike.
void expectSameAsTree(const std::string& text) {
  SCOPED_TRACE(text.substr(0, 120));
  const Result<Json> tree = ParseJSON(text);
  JSONTape tape;
  const Error parsed = tape.Parse(text);
  ASSERT_EQ(parsed.ok(), tree.ok()) << (tree.ok() ? parsed.message() : tree.error().message());
  if (!tree.ok()) return;
  std::string want, got;
  const Error wantErr = AppendSortedCompactJSON(want, *tree);
  const Error gotErr = tape.AppendSortedCompact(got, tape.Root());
  EXPECT_EQ(gotErr, wantErr);
  if (wantErr.ok()) {
    EXPECT_EQ(got, want);
  }
  if (!tree->is_object()) return;
  for (auto it = tree->begin(); it != tree->end(); ++it) {
    const size_t v = tape.FindMember(tape.Root(), it.key());
    ASSERT_NE(v, JSONTape::npos) << it.key();
    if (it->is_string()) {
      std::string s;
      tape.AppendString(s, v);
      EXPECT_EQ(s, it->get<std::string>());
    } else if (it->is_number()) {
      double d = 0;
      ASSERT_TRUE(DecodeJSON(*it, d).ok());
      EXPECT_EQ(tape.Number(v), d) << it.key();
    }
  }
}

std::string nested(size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JSONTape, ReadsAndWritesAsTheTree) {
  const std::vector<std::string> texts = {
      // Shapes and white space.
      "{}", "[]", " \t\r\n{ } ", R"({"b":1,"a":2,"c":{"z":[],"y":{}}})", R"([1,[2,[3,[4,{"k":[5]}]]]])",
      R"({"a":[{"c":1,"b":2},[{"e":3,"d":4}],[[{"g":5,"f":6}]]]})", "[1,2,]", "[,1]", R"({"a":1,})", R"({,"a":1})",
      R"({"a" 1})", R"({"a":})", R"({1:2})", "{\"a\":1}}", "[1]]", "[", "{", "", " ", "{\"a\":1", "[1 2]",
      // Scalars at the top.
      "0", "\"s\"", "true", "false", "null", "nul", "truex", "1 2", " -5 ",
      // Numbers: integers keep their digits, others as the writer of doubles writes them.
      R"([9007199254740993,-9007199254740993,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([-0,0,-0.0,0.0,1.5e3,1E3,1e+3,2.50,0.1,1e21,1e-7,1e20,123456789012345678901234567890,1.7976931348623157e308])",
      R"([5e-324,4.9e-324,2.2250738585072011e-308,1e-400,-1e-400,0.000001,1e-6,-1.5E-10])", "[1e400]", "[-1e400]",
      "[1" + std::string(400, '0') + "]", "[0." + std::string(400, '0') + "1]", "[01]", "[-]", "[1.]", "[.5]", "[1e]",
      "[1e+]", "[+1]", "[-01]", "[1.5e3.2]", "[0x10]", "[Infinity]", "[NaN]",
      // Floats written back as their own text, and their neighbours that are not.
      R"([0.25,-0.5,100.5,12345678901234.5,123456789012345.6,0.0000015,0.00000015,1.00000000000001,9.999999999999999])",
      R"([0.30000000000000004,0.1000,5.0,-0.000001,0.0000010,1234567890123456789.5,0.123456789012345,0.1234567890123456])",
      // Strings: escapes, unicode, characters the writer escapes.
      R"(["a\"b\\c\/d\b\f\n\r\t"])", R"(["\u0000\u001f\u0020\u007f\u00e9\u20ac\u2028\u2029"])",
      R"(["\ud83d\ude00","\uD83D\uDE00","<>&","caf)" "\xc3\xa9" R"("])", R"(["\ud83d"])", R"(["\ude00"])",
      R"(["\ud83dx"])", R"(["\ud83d\u0041"])", R"(["\ud83d\uzzzz"])", R"(["\u12"])", R"(["\x"])", R"(["\')", "[\"a\tb\"]",
      "[\"a\nb\"]", "[\"\x7f\"]", "[\"\xe2\x80\xa8\"]", "[\"\xf0\x9f\x98\x80\"]", R"(["unterminated)", "[\"a\\",
      // Invalid UTF-8 reads as U+FFFD, in strings and elsewhere.
      "[\"\xff\xfe\"]", "{\"k\xc3\":\"\xed\xa0\x80\"}", "[1]\xff", "\xff[1]", "[\"\xc3\"]",
      // Keys: duplicates (the last counts), escaped spellings of one key, byte order.
      R"({"a":1,"a":2})", R"({"a":{"x":1},"b":0,"a":[2]})", R"({"a":1,"\u0061":2})", R"({"b":1,"a":2,"b":3,"a":4})",
      R"({"\u00e9":1,"e":2,"E":3,"":4,"\u0000":5})", "{\"\xc3\xa9\":1,\"\x7f\":2,\"~\":3}", R"({"a\"b":1,"a":2})",
      // Byte order mark and NUL bytes.
      "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB{}", "\xEF{}", " \xEF\xBB\xBF{}", "{\"a\":1}\0trailing"s, "{\"a\":1} \0"s,
      "\0{}"s, "[1\0]"s, "[\"a\0\"]"s, "[nu\0ll]"s,
      // Texts already in the writer's form, whole or in parts, copied as they
      // stand, and near misses that must be written afresh.
      R"({"a":{"b":1,"c":[1,2,{"d":"x"}]},"b":"y"})", R"({"b":"y","a":{"b":1,"c":[1,2,{"d":"x"}]}})",
      R"({"a":{"k":1,"k":2},"b":1})", R"({"a":{"k":2,"j":1},"b":1})", R"({"a":{"k":"\u0041"},"b":[1]})",
      R"({"a":[-0],"b":[0]})", R"({"a":[1.50],"b":[1.5]})", R"({"a":[1e2,0.5],"b":[1E2]})", R"({"a":["<"],"b":[">&"]})",
      "{\"a\":[\"\xe2\x80\xa8\"],\"b\":[\"\xe2\x82\xac\"]}", "{\"a\":[\"\xff\"],\"b\":{\"c\":\"\xc3\xa9\"}}",
      R"({"a":[1, 2],"b":{"c" :1}})", "{\"a\":[1\n],\"b\":{\"c\":1}\t}", R"({"":{"":[]},"a":{},"b":[[],{}]})",
      R"([{"a":1},{"b":2,"a":1},[{"a":[true,false,null]}]])", R"({"a":"\/","b":"/"})", R"({"a\u0062":1,"ab":2})",
  };
  for (const auto& t : texts) expectSameAsTree(t);
}

// Strings and numbers are read many bytes at a time: a byte that ends the
// run (or does not) at each offset of long strings, keys and digit runs, and
// white space at each place of a document.
TEST(JSONTape, RunsBrokenAtEveryOffset) {
  const std::vector<std::string> breaks = {"\"",     "\\n",   "\\u00e9", "<",        ">", "&", "\xe2\x80\xa8",
                                           "\xe2\x82\xac", "\xc3\xa9", "\x7f",    "\x01", "\t", " ", "\xff"};
  for (const std::string& b : breaks) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string s = std::string(at, 'a') + b + std::string(40 - at, 'z');
      expectSameAsTree("[\"" + s + "\"]");
      expectSameAsTree("{\"" + s + "\":1,\"~\":\"" + s + "\"}");
    }
  }
  for (const std::string& after : {"", ",1", ".5", ".50", "e3", "E-2", " ", "x", "]", "0"}) {
    for (size_t digits = 1; digits <= 40; ++digits) {
      std::string num(digits, '7');
      num[0] = '1';
      expectSameAsTree("[" + num + after + "]");
      expectSameAsTree("[-" + num + after + "]");
      expectSameAsTree("[0." + num + after + "]");
      expectSameAsTree("{\"a\":[" + num + after + "],\"b\":" + num + "}");
    }
  }
  const std::string doc = R"({"a":[1,{"b":"x","c":[]}],"d":{},"e":true})";
  for (size_t at = 0; at <= doc.size(); ++at) {
    for (const char* space : {" ", "\n\t", "\r"}) expectSameAsTree(doc.substr(0, at) + space + doc.substr(at));
  }
}

TEST(JSONTape, NestingAtTheWritersBound) {
  for (size_t depth : {998u, 999u, 1000u, 1001u, 5000u}) {
    expectSameAsTree(nested(depth, "[", "]", "1"));
    expectSameAsTree(nested(depth, "{\"k\":", "}", "\"v\""));
    expectSameAsTree(nested(depth / 2, "[{\"b\":0,\"a\":", "}]", "[]"));
    // A member that stands as its text, below a parent that does not.
    expectSameAsTree("{\"b\":1,\"a\":" + nested(depth, "[", "]", "1") + "}");
    expectSameAsTree("[" + nested(depth, "{\"k\":", "}", "[]") + ",0]");
  }
  // Read however deep; written to the bound only.
  JSONTape tape;
  const std::string deep = nested(100000, "[", "]", "");
  ASSERT_TRUE(tape.Parse(deep).ok());
  std::string out;
  EXPECT_EQ(tape.AppendSortedCompact(out, tape.Root()).message(), "json: nesting deeper than 1000");
  EXPECT_FALSE(tape.Parse(deep + "]").ok());
}

// The reader's room for nodes holds for the densest texts: one-byte values
// with their separators, and nesting opened and never closed (each bracket
// a node of its own), read by a fresh tape and by one that read a short
// text before.
TEST(JSONTape, DensestTextsFitTheirNodes) {
  const std::string dense = "[" + [] {
    std::string s = "0";
    for (int i = 0; i < 20000; ++i) s += ",0";
    return s;
  }() + "]";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {dense, true},
      {dense.substr(0, dense.size() - 1), false},
      {std::string(50000, '['), false},
      {nested(30000, "[", "]", "0").substr(0, 30001), false},
      {nested(20000, "{\"\":", "}", "0").substr(0, 20000 * 4), false},
      {nested(20000, "[0,", "]", "0"), true},
      {nested(20000, "[0,", "]", "0").substr(0, 20000 * 3), false},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[0", false},
  };
  for (bool reused : {false, true}) {
    for (const auto& c : cases) {
      JSONTape tape;
      if (reused) {
        ASSERT_TRUE(tape.Parse("[1]").ok());
      }
      EXPECT_EQ(tape.Parse(c.text).ok(), c.ok) << c.text.substr(0, 40);
      if (c.ok) {
        std::string out;
        (void)tape.AppendSortedCompact(out, tape.Root());
      }
    }
  }
  expectSameAsTree(dense);
}

TEST(JSONTape, SetStringReplacesAWholeValue) {
  JSONTape tape;
  const std::string text = R"({"z":{"deep":[1,{"x":2}]},"a":3,"m":"\u00e9","a":"last"})";
  ASSERT_TRUE(tape.Parse(text).ok());
  const size_t z = tape.FindMember(tape.Root(), "z");
  ASSERT_NE(z, JSONTape::npos);
  EXPECT_EQ(tape.kind(z), JSONTape::Kind::kObject);
  std::string written;
  ASSERT_TRUE(tape.AppendSortedCompact(written, z).ok());
  EXPECT_EQ(written, R"({"deep":[1,{"x":2}]})");
  tape.SetString(z, "<new>");
  EXPECT_EQ(tape.kind(z), JSONTape::Kind::kString);
  EXPECT_EQ(tape.FindMember(z, "deep"), JSONTape::npos);
  const size_t a = tape.FindMember(tape.Root(), "a");
  std::string s;
  tape.AppendString(s, a);
  EXPECT_EQ(s, "last");
  tape.SetString(a, "\x01");
  EXPECT_EQ(tape.FindMember(tape.Root(), "nope"), JSONTape::npos);
  std::string out;
  ASSERT_TRUE(tape.AppendSortedCompact(out, tape.Root()).ok());
  EXPECT_EQ(out, R"({"a":"\u0001","m":"é","z":"\u003cnew\u003e"})");

  // A value set deep inside a text that stood as its own form.
  ASSERT_TRUE(tape.Parse(R"({"a":{"b":{"c":1,"d":[2]}},"e":[3]})").ok());
  const size_t b = tape.FindMember(tape.FindMember(tape.Root(), "a"), "b");
  tape.SetString(tape.FindMember(b, "c"), "&");
  out.clear();
  ASSERT_TRUE(tape.AppendSortedCompact(out, tape.Root()).ok());
  EXPECT_EQ(out, R"({"a":{"b":{"c":"\u0026","d":[2]}},"e":[3]})");

  // A document too deep to write becomes writable once its deep member is a
  // string.
  const std::string deep = "{\"d\":" + nested(1200, "[", "]", "") + ",\"k\":1}";
  ASSERT_TRUE(tape.Parse(deep).ok());
  out.clear();
  EXPECT_FALSE(tape.AppendSortedCompact(out, tape.Root()).ok());
  tape.SetString(tape.FindMember(tape.Root(), "d"), "x");
  out.clear();
  ASSERT_TRUE(tape.AppendSortedCompact(out, tape.Root()).ok());
  EXPECT_EQ(out, R"({"d":"x","k":1})");
}

}  // namespace
}  // namespace quarn::base
