/*
 * Pins down how request text is decoded, split into parts and labelled, and how headers and fields
 * are found. Most cases are small literal requests made by req and compared with exact strings, so
 * they also record the behaviour on malformed escapes, empty values and unusual header names. One
 * test holds the two header lookups against each other, and the last covers the log field helpers
 * of the domain layer.
 */
#include "internal/application/input_parts.h"

#include <gtest/gtest.h>

#include "internal/domain/log_fields.h"

namespace quarn::application {
namespace {

// Headers stay empty; a test that needs them sets them on the result.
domain::IncomingRequest req(std::string uri, std::string body = {}) {
  domain::IncomingRequest r;
  r.Method = "GET";
  r.URI = std::move(uri);
  r.Body = std::move(body);
  return r;
}

TEST(InputParts, WholeInputAndQueryParts) {
  auto r = req("/search?q=%27%20or%201%3D1");
  EXPECT_EQ(normalizedRequestInput(r), "/search?q=' or 1=1");
  auto parts = semanticInputParts(r);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Source, "query:q");
  EXPECT_EQ(parts[0].Value, "' or 1=1");

  // The whole input is decoded once and the query part twice, so one level of double encoding
  // shows only in the part.
  auto twice = req("/s?v=%2527");
  EXPECT_EQ(normalizedRequestInput(twice), "/s?v=%27");
  EXPECT_EQ(semanticInputParts(twice)[0].Value, "'");

  // An escape that cannot be decoded leaves the text as it was, in both forms.
  auto bad = req("/a?x=%zz");
  EXPECT_EQ(normalizedRequestInput(bad), "/a?x=%zz");
  EXPECT_EQ(semanticInputParts(bad)[0].Value, "%zz");

  // Of the four pieces only two give parts: "flag" has no "=", "empty=" has no value, and "=v" has
  // no name and is labelled plain "query".
  auto none = req("/a?flag&empty=&=v&b=%20x");
  auto p = semanticInputParts(none);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Source, "query");
  EXPECT_EQ(p[0].Value, "v");
  EXPECT_EQ(p[1].Source, "query:b");
}

// Parts follow the order of the inspected header list, not of the map, so Referer comes before
// Cookie. The label uses the listed spelling although the key is "cookie", and X-Other is not
// inspected.
TEST(InputParts, BodyThenQueryThenHeadersInOrder) {
  auto r = req("/p?a=1", "name=x+y");
  r.Headers = {{"cookie", {"sid=%41"}}, {"Referer", {"https://example.com/"}}, {"X-Other", {"z"}}};
  auto parts = semanticInputParts(r);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].Source, "body");
  EXPECT_EQ(parts[0].Value, "name=x y");
  EXPECT_EQ(parts[1].Source, "query:a");
  EXPECT_EQ(parts[2].Source, "header:Referer");
  EXPECT_EQ(parts[3].Source, "header:Cookie");
  EXPECT_EQ(parts[3].Value, "sid=A");
  EXPECT_EQ(normalizedRequestInput(r), "/p?a=1\nname=x y");
  // Where the joining line feed stands; none without a body. A URI that ends
  // in a line feed of its own keeps it before the joining one.
  EXPECT_EQ(requestScanInputs(r).joinAt, 6u);
  EXPECT_EQ(requestScanInputs(req("/p?a=1", "")).joinAt, std::string::npos);
  // The decoded URI "/p?a=" plus its own line feed is 6 bytes long, so the joining line feed is
  // the second of the two, at index 6.
  scanInputs own = requestScanInputs(req("/p?a=%0A", "id"));
  EXPECT_EQ(own.whole, "/p?a=\n\nid");
  EXPECT_EQ(own.joinAt, 6u);
}

TEST(InputParts, HeaderLookup) {
  domain::HeaderMap h = {{"X-Api-Key", {"k1"}}, {"x-trace", {"t"}}, {"Empty", {}}};
  EXPECT_EQ(getHeaderValue(h, "x-api-key"), "k1");
  EXPECT_EQ(getHeaderValue(h, "X-TRACE"), "t");
  // The entry exists but has no values, which reads the same as a missing header.
  EXPECT_EQ(getHeaderValue(h, "empty"), "");
  EXPECT_EQ(getHeaderValue({}, "x"), "");
  // A key that is not in canonical form, with a Kelvin sign folding to "k":
  // found by Unicode folding, though its bytes are longer than the name's.
  domain::HeaderMap kelvin = {{"x-\xE2\x84\xAA" "ey", {"v"}}, {"x-keys", {"w"}}};
  // The Kelvin key has seven bytes and the name five, yet they fold together. "x-keys" is all
  // ASCII with six bytes, so its length alone rules it out.
  EXPECT_EQ(getHeaderValue(kelvin, "X-KEY"), "v");
  EXPECT_EQ(getHeaderValue(kelvin, "x-key"), "v");
}

// Decoding is all or nothing: "+%4" keeps its plus sign because the cut-off escape fails the whole
// text, while "a+b" becomes "a b".
TEST(InputParts, DecodeOrKeep) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},           {"plain text", "plain text"}, {"a+b", "a b"}, {"%41%42", "AB"},
      {"%zz", "%zz"},     {"a%", "a%"},                 {"+%4", "+%4"}, {"q=%27x%27", "q='x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(domain::decodeOrKeep(c.in), c.want) << c.in;
}

// The one-walk lookup of the inspected headers gives what getHeaderValue
// gives for each of them: canonical entries before folded ones, folded ones
// in map order, entries without a value skipped, non-ASCII keys folded.
TEST(InputParts, InspectedHeaderValuesAgreeWithTheLookup) {
  const domain::HeaderMap maps[] = {
      {},
      {{"Cookie", {"a=1"}}, {"Referer", {"https://r/"}}, {"User-Agent", {"ua"}}},
      {{"COOKIE", {"upper"}}, {"Cookie", {"canonical"}}, {"cookie", {"lower"}}},
      {{"COOKIE", {"upper"}}, {"cookie", {"lower"}}},
      {{"Cookie", {}}, {"cookie", {"folded"}}},
      {{"Cookie", {""}}, {"cookie", {"folded"}}},
      {{"Cooâªie", {"kelvin"}}, {"cookie", {"ascii"}}},
      {{"x-forwarded-for", {"1.2.3.4", "5.6.7.8"}}, {"Origin", {"https://o"}}, {"origin", {"x"}}},
      {{"Referrer", {"misspelt"}}, {"User-Agents", {"longer"}}, {"X-Forwarded", {"shorter"}}},
  };
  for (const domain::HeaderMap& h : maps) {
    const auto got = inspectedHeaderValues(h);
    for (size_t j = 0; j < got.size(); ++j) {
      std::string_view name = domain::kInspectedHeaders[j];
      // A null pointer stands for "", since getHeaderValue cannot tell a missing header from an
      // empty value. The row with an empty canonical Cookie gives "" on both sides, not the folded
      // value.
      EXPECT_EQ(got[j] == nullptr ? std::string() : *got[j], getHeaderValue(h, name)) << name;
    }
  }
}

TEST(InputParts, ExtractBodyField) {
  auto json = req("/login?user=bob", R"({"user" :  "alice", "n": 5})");
  EXPECT_EQ(extractBodyField(json, "user", "any"), "alice");
  // The number is no quoted string, so "any" moves on to the query and finds bob, while
  // "body.json" has nowhere else to look.
  auto number = req("/login?user=bob", R"({"user": 5})");
  EXPECT_EQ(extractBodyField(number, "user", "any"), "bob");
  EXPECT_EQ(extractBodyField(number, "user", "body.json"), "");
  auto form = req("/login", "user=carol&pw=x");
  EXPECT_EQ(extractBodyField(form, "user", "form"), "carol");
  // The semicolon makes the form parse fail, so even the readable pairs are ignored. The URI has
  // no query, which leaves the User header.
  auto badForm = req("/login", "user=carol;x&pw=x");
  badForm.Headers = {{"User", {"dave"}}};
  // A form that does not parse as a whole is skipped; the header is the last source.
  EXPECT_EQ(extractBodyField(badForm, "user", "any"), "dave");
  EXPECT_EQ(extractBodyField(badForm, "user", "form"), "");
}

// "/p?" counts as a path because nothing follows the mark, and "/p?=1" as a bare query because the
// name is empty. Names are decoded: "q%20x" becomes "q x".
TEST(MatchSource, FromURIAndHeaders) {
  struct Case {
    std::string uri, want;
  } cases[] = {{"/p", "path"},        {"/p?", "path"},          {"/p?=1", "query"},
               {"/p?a&b=1", "query:a&b"}, {"/p?q%20x=1", "query:q x"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(matchSourceFromURI(c.uri), c.want) << c.uri;
  EXPECT_EQ(matchSourceFromHeaderFields("Cookie: a'or'; Referer: x"), "header:Cookie");
  EXPECT_EQ(matchSourceFromHeaderFields(":x"), "header");
  EXPECT_EQ(matchSourceFromHeaderFields(""), "");
  auto r = req("/p?id=1");
  // The same request is asked three times with fewer texts each time, showing the order header,
  // body, URI.
  EXPECT_EQ(guessMatchSource(&r, "body text", "Origin: <x>"), "header:Origin");
  EXPECT_EQ(guessMatchSource(&r, "body text", ""), "body");
  EXPECT_EQ(guessMatchSource(&r, "", ""), "query:id");
  EXPECT_EQ(guessMatchSource(nullptr, "", ""), "");
}

TEST(LogFields, BodyAndHeaders) {
  // A CR LF pair becomes one space, not two, and the method is matched without regard to case or
  // surrounding spaces. GET gives no body text.
  EXPECT_EQ(domain::BodyInjectionFieldsForLog("a\r\nb\nc\rd", " post "), "a b c d");
  EXPECT_EQ(domain::BodyInjectionFieldsForLog("x", "GET"), "");
  // 600 bytes are cut to 512 and three dots are added, so the logged text is 515 bytes long.
  std::string big(600, 'a');
  EXPECT_EQ(domain::BodyInjectionFieldsForLog(big, "PUT"), std::string(512, 'a') + "...");

  // The ordinary User-Agent and the second cookie value are left out. The Referer is shown decoded
  // and comes first although the map was written with the cookie first.
  domain::HeaderMap h = {{"cookie", {"id=1' or 'x", "plain"}}, {"User-Agent", {"Mozilla/5.0"}},
                         {"Referer", {"%3Cscript%3E"}}};
  EXPECT_EQ(domain::HeaderInjectionFieldsForLog(h), "Referer: <script>; Cookie: id=1' or 'x");
  EXPECT_EQ(domain::HeaderInjectionFieldsForLog({}), "");

  // An apostrophe alone is not enough: "it's fine" passes, while "a=1' " is flagged. An encoded
  // percent sign and a numeric character reference are flagged too.
  struct Case {
    std::string v;
    bool want;
  } cases[] = {{"", false},          {"Mozilla/5.0", false}, {"a=1' ", true},   {"UNION SELECT 1", true},
               {"x%25y", true},      {"&#60;", true},        {"it's fine", false}, {"javascript:x", true}};
  for (const auto& c : cases) EXPECT_EQ(domain::looksSuspiciousHeaderValue(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace quarn::application
