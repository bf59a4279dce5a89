/*
 * Checks the request rewriters, the preview masking, the response decryption and the AES-GCM layer
 * beneath them, mostly with tables of inputs and exact expected bytes. Sealing draws a fresh
 * nonce, so a sealed result cannot be compared with fixed text; the tests run it back through open
 * and compare the plain text. Where a table needs sealed input, it is made once at the top of the
 * test and reused in both input and expectation. Unchanged bodies are compared byte for byte,
 * since a rewrite would sort keys and alter spelling. Tests that read captured logs assert that
 * failure lines are absent before they provoke a failure, so the order of those steps matters.
 */
#include "internal/agent/fieldrules/fieldrules.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

#include "internal/agent/fieldrules/fieldrules_test_support.h"
#include "internal/agent/runtime/test_support.h"
#include "internal/base/multipart.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace quarn::agent::fieldrules {
namespace {

using namespace std::string_literals;
using testsupport::LogCapture;

using testkit::kKeyHex;
// The bytes of kKeyHex in reverse order: a well-formed key of the right length, so opening with it
// fails at authentication and not at key parsing.
const std::string kOtherKeyHex = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";

// Bad hex is recorded as a test failure and gives a value-initialized key, so the caller carries
// on; tests that expect bad hex must call aesKeyFromHex themselves.
AESKey key(const std::string& hex = kKeyHex) {
  auto k = aesKeyFromHex(hex);
  EXPECT_TRUE(k.ok()) << k.error().message();
  return k.ok() ? *k : AESKey{};
}

// Two calls with the same text give different results because of the nonce. Keep the returned
// string when input and expectation must agree.
std::string seal(std::string_view plain, const std::string& hex = kKeyHex) {
  auto s = aesGCMEncrypt(key(hex), plain);
  EXPECT_TRUE(s.ok());
  return base::Base64StdEncode(*s);
}

// A sealed text whose base64 holds "+" or "/", and its URL-safe spelling.
std::pair<std::string, std::string> sealWithURLSafeForm(std::string_view plain) {
  // Each pass seals again under a new nonce and so gets new base64. Without a "+" or "/" both
  // spellings would be identical, and a test that accepts one and refuses the other would prove
  // nothing.
  for (;;) {
    std::string std = seal(plain);
    if (std.find_first_of("+/") == std::string::npos) continue;
    std::string url = std;
    // Only the alphabet changes; any "=" padding stays in the URL-safe spelling.
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return {std, url};
  }
}

// The reverse of seal. Failures come back as text in angle brackets, such as "<message
// authentication failed>", so an EXPECT_EQ on the result prints the reason.
std::string open(std::string_view b64, const std::string& hex = kKeyHex) {
  auto env = base::Base64StdDecodePadded(b64);
  if (!env) return "<bad base64>";
  auto p = aesGCMDecrypt(key(hex), *env);
  return p.ok() ? *p : "<" + p.error().message() + ">";
}

using testkit::rule;

// Goes through the engine's own decoder, so the lookup tests see entries as configuration loading
// would produce them, not hand-built structs.
std::vector<PathExceptionConfig> pathExceptions(const std::string& json) {
  auto doc = base::ParseJSON(json);
  EXPECT_TRUE(doc.ok()) << json;
  auto list = engine::decodePathExceptions(*doc);
  EXPECT_TRUE(list.ok()) << list.error().message();
  return list.ok() ? *list : std::vector<PathExceptionConfig>{};
}

// Fixed vectors catch an error that sealing and opening share, which a round trip would hide.
TEST(AES, NISTVectorsOpenFromTheirEnvelopes) {
  // Published AES-256-GCM test vectors 14 and 15 (96-bit IV, no AAD).
  struct Vector {
    // Every member is hex text; iv is 24 digits (12 bytes) and tag 32 digits (16 bytes).
    std::string key, iv, plain, cipher, tag;
  };
  const Vector vectors[] = {
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& v : vectors) {
    // The envelope is nonce, then ciphertext, then tag, with no separators. For the first vector
    // that is 12 + 16 + 16 = 44 bytes.
    const std::string envelope = *base::HexDecode(v.iv + v.cipher + v.tag);
    auto plain = aesGCMDecrypt(key(v.key), envelope);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(base::HexEncode(*plain), v.plain);
    // The same envelope as a response value, in both base64 alphabets.
    EXPECT_EQ(aesDecryptBase64String(" " + base::Base64StdEncode(envelope) + "\n", key(v.key)), *plain);
  }
}

// Length and digits are checked separately: an odd count of digits is reported as such, while an
// even count with the wrong total reports the decoded bytes, so 62 digits give "got 31".
TEST(AES, KeysFromHex) {
  struct Case {
    // An empty err means the key must be accepted.
    std::string hex, err;
  };
  // The cases with a bad character replace one digit and keep 64 characters, so the offset error
  // is reached and not the length error. The offset counts hex characters, not bytes.
  const Case cases[] = {
      {kKeyHex, ""},
      {base::ToUpperASCII(kKeyHex), ""},
      {kKeyHex.substr(0, 62), "AES-256 key must be 32 bytes, got 31"},
      {kKeyHex + "00", "AES-256 key must be 32 bytes, got 33"},
      {"", "AES-256 key must be 32 bytes, got 0"},
      {kKeyHex.substr(0, 63), "invalid AES key hex: odd length hex string"},
      {" " + kKeyHex.substr(1), "invalid AES key hex: invalid byte at offset 0"},  // never trimmed
      {kKeyHex.substr(0, 40) + "g" + kKeyHex.substr(41), "invalid AES key hex: invalid byte at offset 40"},
  };
  for (const auto& c : cases) {
    auto k = aesKeyFromHex(c.hex);
    EXPECT_EQ(k.ok() ? "" : k.error().message(), c.err) << c.hex;
  }
  // Sealed under the lower-case spelling and opened under the upper-case one: both must give the
  // same key bytes, not merely parse.
  EXPECT_EQ(open(seal("x"), base::ToUpperASCII(kKeyHex)), "x");
}

TEST(AES, SealAndOpen) {
  const AESKey k = key();
  auto a = aesGCMEncrypt(k, "secret value");
  auto b = aesGCMEncrypt(k, "secret value");
  ASSERT_TRUE(a.ok() && b.ok());
  // 12 bytes of nonce, 12 of text and 16 of tag make 40; the ciphertext is as long as the plain
  // text.
  EXPECT_EQ(a->size(), kNonceSize + 12 + kTagSize);
  EXPECT_NE(a->substr(0, kNonceSize), b->substr(0, kNonceSize));  // fresh nonces
  EXPECT_EQ(*aesGCMDecrypt(k, *a), "secret value");
  // Empty text is a valid message: its envelope is only nonce and tag, 28 bytes, and it must open
  // to "" and not count as too short.
  EXPECT_EQ(*aesGCMDecrypt(k, *aesGCMEncrypt(k, "")), "");

  // Every altered byte, a wrong key and short envelopes fail; nothing is released.
  for (size_t i = 0; i < a->size(); ++i) {
    // Flips one bit at each of the 40 positions, which covers nonce, ciphertext and tag; all of
    // them must give the same error.
    std::string t = *a;
    t[i] ^= 0x01;
    auto p = aesGCMDecrypt(k, t);
    ASSERT_FALSE(p.ok()) << i;
    EXPECT_EQ(p.error().message(), "message authentication failed");
  }
  EXPECT_EQ(aesGCMDecrypt(key(kOtherKeyHex), *a).error().message(), "message authentication failed");
  // Anything shorter than the 12-byte nonce is "too short". From 12 bytes on, the error is the
  // authentication one, even when no whole tag can be present.
  for (size_t n : {0, 1, 11}) EXPECT_EQ(aesGCMDecrypt(k, a->substr(0, n)).error().message(), "ciphertext too short");
  // 12 is a nonce with nothing behind it, and 27 is one byte less than nonce plus tag, the
  // smallest envelope that can open.
  for (size_t n : {12, 20, 27}) {
    // Heap copies of exact size: a read past the end would show under the address sanitizer.
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), a->data(), n);
    EXPECT_EQ(aesGCMDecrypt(k, std::string_view(exact.get(), n)).error().message(), "message authentication failed")
        << n;
  }
}

// A repeated nonce under one key breaks GCM. The fork copies the parent's memory, so nonces drawn
// ahead would be handed out in both processes unless the child discards them.
TEST(AES, ForkedChildrenNeverReuseTheParentsNonces) {
  const AESKey k = key();
  ASSERT_TRUE(aesGCMEncrypt(k, "warm").ok());  // this thread holds drawn nonces now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit and use no test assertions; returning would run the rest of
  // the test program a second time and flush the parent's copied output buffers.
  if (pid == 0) {
    auto c = aesGCMEncrypt(k, "x");
    // Only the nonce goes through the pipe, as raw bytes; the exit status tells the parent whether
    // both sealing and writing worked.
    const bool ok = c.ok() && ::write(fds[1], c->data(), kNonceSize) == static_cast<ssize_t>(kNonceSize);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now, so if the child dies before writing, read
  // returns 0 instead of blocking for good.
  char child[kNonceSize];
  const ssize_t n = ::read(fds[0], child, sizeof child);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(kNonceSize));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's next nonce after the fork is the one the child would have repeated, had both
  // continued from the same drawn supply.
  auto parent = aesGCMEncrypt(k, "x");
  ASSERT_TRUE(parent.ok());
  EXPECT_NE(parent->substr(0, kNonceSize), std::string(child, kNonceSize));
  // Many seals on one thread: no nonce comes twice.
  std::set<std::string> seen;
  // Insertion reports false on a duplicate. A thousand seals are meant to outlast one batch of
  // drawn nonces and so cross refills.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(aesGCMEncrypt(k, "").value().substr(0, kNonceSize)).second);
}

// Request values are decoded strictly: surrounding whitespace, the URL-safe alphabet and missing
// padding are all refused, while response values are treated more leniently.
TEST(FieldRules, ValueTransformation) {
  const auto [sealed, urlSafe] = sealWithURLSafeForm("plain");
  std::string unpadded = seal("plain!");  // 34 bytes: two padding characters
  ASSERT_TRUE(unpadded.ends_with("=="));
  // The 34-byte envelope encodes to 48 characters; cutting the two "=" leaves 46, which the strict
  // decoder must refuse.
  unpadded.resize(unpadded.size() - 2);
  struct Case {
    PathFieldRule rule;
    // On an expected error want is empty, because a failed result is compared as "".
    std::string value, want, err;
  };
  // Action names are compared with case, so "Decrypt_AES" and "" are no action: the value passes
  // through unchanged and no error is raised. Key errors surface here, when a value is processed,
  // not when the rule is built.
  const std::vector<Case> cases = {
      {rule("f", "mask"), "anything", "[MASKED]", ""},
      {rule("f", "decrypt_aes"), sealed, "plain", ""},
      {rule("f", "decrypt_aes"), " " + sealed, "", "illegal base64 data"},
      {rule("f", "decrypt_aes"), sealed + "\n", "", "illegal base64 data"},
      {rule("f", "decrypt_aes"), "-" + sealed.substr(1), "", "illegal base64 data"},
      {rule("f", "decrypt_aes"), base::Base64StdEncode("short"), "", "ciphertext too short"},
      {rule("f", "decrypt_aes", "", kOtherKeyHex), sealed, "", "message authentication failed"},
      {rule("f", "decrypt_aes", "", "abc"), sealed, "", "invalid AES key hex: odd length hex string"},
      {rule("f", "encrypt_aes", "", kKeyHex.substr(2)), "v", "", "AES-256 key must be 32 bytes, got 31"},
      {rule("f", "Decrypt_AES"), sealed, sealed, ""},
      {rule("f", ""), "v", "v", ""},
  };
  for (const auto& c : cases) {
    auto r = applyFieldRuleValue(c.value, c.rule);
    EXPECT_EQ(r.ok() ? *r : "", c.want) << c.rule.Action << " " << c.value;
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.rule.Action << " " << c.value;
  }
  // These two spellings differ from an accepted value only in alphabet or padding, so the refusal
  // can come from nothing else.
  EXPECT_FALSE(applyFieldRuleValue(urlSafe, rule("f", "decrypt_aes")).ok());
  EXPECT_FALSE(applyFieldRuleValue(unpadded, rule("f", "decrypt_aes")).ok());
  auto enc = applyFieldRuleValue("v", rule("f", "encrypt_aes"));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(open(*enc), "v");
}

// The source decides which body classes a rule applies to. A "form" rule covers multipart bodies
// too, but a "multipart" rule does not cover plain forms.
TEST(FieldRules, SourcesAndClasses) {
  struct Case {
    std::string source;
    bool form, json, multipart;
  };
  // Case is ignored but spaces are not trimmed, so " json" matches no class, just like an unknown
  // name.
  const Case cases[] = {
      {"", true, true, true},           {"any", true, true, true},      {"ANY", true, true, true},
      {"form", true, false, true},      {"Form", true, false, true},    {"json", false, true, false},
      {"body.json", false, true, false}, {"multipart", false, false, true}, {"xml", false, false, false},
      {" json", false, false, false},
  };
  for (const auto& c : cases) {
    const PathFieldRule r = rule("f", "mask", c.source);
    EXPECT_EQ(fieldRuleMatchesSource("form", r), c.form) << c.source;
    EXPECT_EQ(fieldRuleMatchesSource("json", r), c.json) << c.source;
    EXPECT_EQ(fieldRuleMatchesSource("multipart", r), c.multipart) << c.source;
  }
}

// Request rules skip entries that carry none, whereas response lookups stop at the first matching
// entry even when it has no keys. The two must not be merged into one search.
TEST(FieldRules, Lookups) {
  // The root entry "/" is listed before the exact "/login", yet "/login" must win for its own
  // path, so the result does not follow plain listing order. The method " post " has spaces and
  // lower case and still has to match POST.
  const auto list = pathExceptions(R"([
    {"path":"/api/v1","comment":"no keys of its own"},
    {"path":"/api","response_decrypt_aes":")" + kKeyHex + R"(","response_field_rules":[{"field":"t","aes_key":"k"}]},
    {"path":"/pay","field_rules":[{"field":"card","action":"mask","methods":[" post "]}]},
    {"path":"/pay/x","disabled":true,"field_rules":[{"field":"x","action":"mask"}]},
    {"path":"/","field_rules":[{"field":"all","action":"mask"}]},
    {"path":"/login","match":"exact","field_rules":[{"field":"pw","action":"mask"},{"field":"u","action":"mask","methods":["PUT"]}]}
  ])");
  struct Case {
    std::string uri, method;
    std::vector<std::string> fields;
  };
  // The method filter runs after the entry is chosen: GET on /pay gives no rules and does not fall
  // back to the root entry's "all". The disabled /pay/x is skipped, so /pay answers for it.
  const Case cases[] = {
      {"/login", "POST", {"pw"}},
      {"/login", "put", {"pw", "u"}},
      {"/pay?x=1", "POST", {"card"}},
      // The first entry with field rules counts even when its methods leave nothing.
      {"/pay", "GET", {}},
      {"/pay", "", {}},  // no method reads as GET
      {"/pay/x", "POST", {"card"}},
      {"/other", "GET", {"all"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Collected in returned order, so the comparison also fixes the order in which rules will run.
    for (const auto& r : fieldRulesForRequest(&list, c.uri, c.method)) got.push_back(r.Field);
    EXPECT_EQ(got, c.fields) << c.uri << " " << c.method;
  }
  EXPECT_TRUE(fieldRulesForRequest(nullptr, "/login", "POST").empty());

  // Response keys come from the first matching entry, with or without them.
  EXPECT_EQ(responseDecryptKeyForURI(&list, "/api/x"), kKeyHex);
  // The rule's aes_key "k" is no valid key, yet the entry decodes and is found; key checks belong
  // to the decryption step.
  EXPECT_EQ(responseFieldRulesForURI(&list, "/api/x").size(), 1u);
  // /api/v1 comes first and has no key, which shields its paths from the key of the broader /api
  // entry.
  EXPECT_EQ(responseDecryptKeyForURI(&list, "/api/v1/x"), "");
  EXPECT_TRUE(responseFieldRulesForURI(&list, "/api/v1/x").empty());
  EXPECT_EQ(responseDecryptKeyForURI(nullptr, "/api/x"), "");

  // Hiding by any kind of earlier match; disabled entries neither hide nor give keys.
  const auto more = pathExceptions(R"([
    {"path":"/a/exact","match":"exact"},
    {"path":"^/r/[0-9]+","match":"regex"},
    {"path":"/off/deeper","disabled":true},
    {"path":"/off","disabled":true,"response_decrypt_aes":")" + kKeyHex + R"("},
    {"path":"/","response_field_rules":[{"field":"t","aes_key":"k"}]}
  ])");
  const struct {
    std::string uri;
    bool rules;
  } hidden[] = {{"/a/exact", false}, {"/a/exact/x", true}, {"/r/12/x", false}, {"/r/x", true},
                {"/off/deeper", true}, {"/off", true}, {"/x/../a/exact?q", false}, {"http://h/r/1", false}};
  for (const auto& c : hidden) {
    const PathExceptionConfig* e = responseRulesEntryForURI(&more, c.uri);
    EXPECT_EQ(e != nullptr, c.rules) << c.uri;
    EXPECT_EQ(responseFieldRulesForURI(&more, c.uri).size(), c.rules ? 1u : 0u) << c.uri;
    // The only key in this list sits in a disabled entry, so every lookup must come back empty.
    EXPECT_EQ(responseDecryptKeyForURI(&more, c.uri), "") << c.uri;
  }
}

// A form is either left byte for byte or rewritten whole with sorted keys; a rule that fails or
// matches nothing must not trigger the rewrite.
TEST(FieldRules, URLEncodedBodies) {
  LogCapture logs;
  struct Case {
    std::string body;
    std::vector<PathFieldRule> rules;
    std::string want;  // "" : unchanged
  };
  const std::string sealedOne = seal("1");
  // A body that does not parse cleanly, through ";" or "%zz", is kept even though its a=1 could be
  // read. With two decrypt rules on one field, the first turns the sealed text into "1" and the
  // second fails on "1", leaving it in place. A bare "k" gains its "=" when the form is rewritten.
  const std::vector<Case> cases = {
      // Nothing changes: the bytes stay as received.
      {"b=2&a=1", {rule("c", "encrypt_aes")}, ""},
      {"b=2&a=1", {rule("a", "decrypt_aes")}, ""},  // fails: logged, kept
      {"b=2&a=1", {rule("a", "encrypt_aes", "json")}, ""},
      {"b=2;a=1", {rule("a", "encrypt_aes")}, ""},
      {"b=%zz&a=1", {rule("a", "encrypt_aes")}, ""},
      // A change rewrites the whole form, keys sorted, values escaped.
      {"b=2&a=" + base::QueryEscape(sealedOne), {rule("a", "decrypt_aes")}, "a=1&b=2"},
      {"z=hello+world&a=" + base::QueryEscape(sealedOne) + "&m=%26%3D", {rule("a", "decrypt_aes", "Form")},
       "a=1&m=%26%3D&z=hello+world"},
      // Other values of the field are dropped; a later rule sees the new value.
      {"a=" + base::QueryEscape(sealedOne) + "&a=x&b=", {rule("a", "decrypt_aes"), rule("a", "decrypt_aes")}, "a=1&b="},
      {"k&a=" + base::QueryEscape(sealedOne), {rule("a", "decrypt_aes")}, "a=1&k="},
  };
  for (const auto& c : cases) {
    std::string body = c.body, type = "application/x-www-form-urlencoded";
    applyBodyFieldRules(body, type, "form", c.rules);
    EXPECT_EQ(body, c.want.empty() ? c.body : c.want) << c.body;
    EXPECT_EQ(type, "application/x-www-form-urlencoded");
  }
  // Comes from the second case, where "1" is not valid base64: the failure leaves a log line while
  // the body stays as it was.
  EXPECT_TRUE(LogCapture::Contains("[field-rule] decrypt_aes on form field \"a\": illegal base64 data"));
  EXPECT_FALSE(LogCapture::Contains("semicolon"));

  // a=1&a=2 encrypted: one value of a, its "=" written as %3D.
  std::string body = "b=2&a=1&a=2", type = "application/x-www-form-urlencoded";
  applyBodyFieldRules(body, type, "form", {rule("a", "encrypt_aes")});
  ASSERT_TRUE(body.starts_with("a=")) << body;
  ASSERT_TRUE(body.ends_with("&b=2")) << body;
  // Drops the leading "a=" (2 characters) and the trailing "&b=2" (4), hence size minus 6.
  const std::string escaped = body.substr(2, body.size() - 6);
  // Sealing "1" gives 29 bytes, whose base64 ends in a single "="; left unescaped, it could be
  // misread by a form parser that splits on it.
  EXPECT_NE(escaped.find("%3D"), std::string::npos);
  EXPECT_EQ(escaped.find('='), std::string::npos);
  EXPECT_EQ(open(*base::QueryUnescape(escaped)), "1");

  // A large form whose pairs do not change.
  std::string big;
  // The trailing "&" is kept on purpose: a rewrite would drop it, so the final comparison would
  // notice one.
  for (int i = 0; i < 100000; ++i) big += "k" + std::to_string(i) + "=v&";
  std::string copy = big;
  // k5 exists, but the key "bad" has an odd number of digits, so the rule reaches the value,
  // fails, and must leave the big form untouched.
  applyBodyFieldRules(copy, type, "form", {rule("k5", "encrypt_aes", "", "bad")});
  EXPECT_EQ(copy, big);
}

// Fixes the text that a rule receives for each kind of JSON value, which is what gets sealed.
TEST(FieldRules, JSONValueTexts) {
  struct Case {
    std::string json, want;
  };
  // Numbers are written as plain decimals without an exponent, so 1e21 becomes 22 digits here,
  // although a rewritten body spells it 1e+21. Integers beyond 2^53 keep their digits because they
  // are not passed through a double. "-0" reads as integer zero and loses its sign; "-0.0" is a
  // float and keeps it.
  const Case cases[] = {
      {R"("text")", "text"},  {"42", "42"},          {"-7", "-7"},          {"0.1", "0.1"},
      {"1.5e3", "1500"},      {"1e21", "1" + std::string(21, '0')},          {"1e-7", "0.0000001"},
      {"9007199254740993", "9007199254740993"},    {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"}, {"true", "true"}, {"null", "null"},
      {R"({"b":1,"a":["<",2.50]})", R"({"a":["\u003c",2.5],"b":1})"},
      {"-0", "0"},            {"-0.0", "-0"},        {"1e-400", "0"},       {R"("a\u00e9\n")", "a\xc3\xa9\n"},
  };
  for (const auto& c : cases) {
    base::JSONTape doc;
    ASSERT_TRUE(doc.Parse(c.json).ok()) << c.json;
    auto t = jsonValueText(doc, doc.Root());
    ASSERT_TRUE(t.ok()) << c.json;
    EXPECT_EQ(*t, c.want) << c.json;
  }
}

// Rules address only members of a top-level object, by literal key: "a.b" means a key spelled with
// a dot, not a path. That differs from the response rules, which do walk paths.
TEST(FieldRules, JSONBodies) {
  LogCapture logs;
  const std::string sealed42 = seal("42");
  struct Case {
    std::string body;
    std::vector<PathFieldRule> rules;
    std::string want;  // "" : unchanged
  };
  // 1500 levels are more than the 1000 the writer allows, while the parser still takes them, so
  // the failure comes after the rule has already succeeded.
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  const std::vector<Case> cases = {
      {R"({"b": 1, "a": "x"})", {rule("c", "encrypt_aes")}, ""},
      {R"([{"a":"x"}])", {rule("a", "encrypt_aes")}, ""},
      {R"("a")", {rule("a", "encrypt_aes")}, ""},
      {R"({"a":)", {rule("a", "encrypt_aes")}, ""},
      {R"({"a":"x"})", {rule("a", "encrypt_aes", "form")}, ""},
      {R"({"a":{"b":"x"}})", {rule("a.b", "decrypt_aes")}, ""},
      // A decrypted "42" is a string, not a number.
      {R"({"z":[1,{"y":2,"x":3}],"t":")" + sealed42 + R"("})", {rule("t", "decrypt_aes")},
       R"({"t":"42","z":[1,{"x":3,"y":2}]})"},
      {R"({"a.b":")" + sealed42 + R"(","a":{"b":"x"}})", {rule("a.b", "decrypt_aes", "body.json")},
       R"({"a":{"b":"x"},"a.b":"42"})"},
      // Untouched numbers: integers keep their digits, others the ECMAScript form.
      {R"({"id":9007199254740993,"big":18446744073709551615,"f":1.5e3,"g":1e21,"h":0.000001,"s":")" + sealed42 + R"("})",
       {rule("s", "decrypt_aes")},
       R"({"big":18446744073709551615,"f":1500,"g":1e+21,"h":0.000001,"id":9007199254740993,"s":"42"})"},
      {R"({"s":")" + sealed42 + R"(","e":"<a href='x'>&\u2028"})", {rule("s", "decrypt_aes")},
       R"({"e":"\u003ca href='x'\u003e\u0026\u2028","s":"42"})"},
      // Nesting beyond the writer's bound: forwarded unchanged.
      {R"({"s":")" + sealed42 + R"(","d":)" + deep + "}", {rule("s", "decrypt_aes")}, ""},
  };
  for (const auto& c : cases) {
    std::string body = c.body, type = "application/json";
    applyBodyFieldRules(body, type, "json", c.rules);
    EXPECT_EQ(body, c.want.empty() ? c.body : c.want) << c.body.substr(0, 200);
  }
  // Neither missing fields, unparsable bodies nor the writer's refusal may be logged as rule
  // failures. This must stay ahead of the failing rule at the end, which does log one.
  EXPECT_FALSE(LogCapture::Contains("[field-rule]"));

  // The number 42 is sealed as the text "42" into a string.
  std::string body = R"({"n":42,"m":{"k":[true]}})", type = "application/json";
  // Sealed output differs on each run, so the body is parsed again and each member opened; an
  // object is sealed as its compact JSON text.
  applyBodyFieldRules(body, type, "json", {rule("n", "encrypt_aes"), rule("m", "encrypt_aes")});
  auto doc = base::ParseJSON(body);
  ASSERT_TRUE(doc.ok() && (*doc)["n"].is_string()) << body;
  EXPECT_EQ(open((*doc)["n"].get<std::string>()), "42");
  EXPECT_EQ(open((*doc)["m"].get<std::string>()), R"({"k":[true]})");

  // A failing field is logged and keeps its value; others still change.
  body = R"({"a":"no?","b":")" + sealed42 + R"("})";
  // Rules are independent: the failure on a does not stop b from being decrypted, and a goes back
  // out with its original text.
  applyBodyFieldRules(body, type, "json", {rule("a", "decrypt_aes"), rule("b", "decrypt_aes")});
  EXPECT_EQ(body, R"({"a":"no?","b":"42"})");
  EXPECT_TRUE(LogCapture::Contains("[field-rule] decrypt_aes on json field \"a\": illegal base64 data"));
}

// headers must end each line with CRLF; the extra one added here forms the blank line before the
// content. The CRLF after the content belongs to the next delimiter, not to the part.
std::string part(const std::string& boundary, const std::string& headers, const std::string& content) {
  return "--" + boundary + "\r\n" + headers + "\r\n" + content + "\r\n";
}

TEST(FieldRules, MultipartBodies) {
  LogCapture logs;
  const std::string sealed = seal("decrypted");
  const std::string type = "multipart/form-data; charset=utf-8; boundary=XyZ";
  // Mixes what a rewrite has to cope with: text before and after the parts, a lower-case header
  // name, binary content with a zero byte, and a quoted-printable part.
  const std::string body = "preamble\r\n" +
                           part("XyZ", "content-disposition: form-data; name=\"tok\"\r\nX-Extra: 1\r\n", sealed) +
                           part("XyZ", "Content-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\r\n"
                                       "Content-Type: application/octet-stream\r\n",
                                "\x00\x01 binary"s) +
                           part("XyZ", "Content-Disposition: form-data; name=\"qp\"\r\nContent-Transfer-Encoding: Quoted-Printable\r\n",
                                "caf=C3=A9 =\r\nlong") +
                           "--XyZ--\r\nepilogue";

  std::string b = body, t = type;
  // Both rules match tok, and only the later one may run. If both ran in turn, encrypting and then
  // decrypting would give back the sealed text instead of "decrypted".
  applyBodyFieldRules(b, t, "multipart", {rule("tok", "encrypt_aes"), rule("tok", "decrypt_aes", "form")});
  ASSERT_NE(t, type);
  ASSERT_TRUE(t.starts_with("multipart/form-data; boundary=")) << t;
  // The boundary is newly generated, so it is read from the returned type and used to build the
  // expected body; type and body must change together or the receiver cannot split the parts.
  const std::string nb = t.substr(std::string("multipart/form-data; boundary=").size());
  ASSERT_EQ(nb.size(), 60u);
  EXPECT_EQ(nb.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The preamble and epilogue are gone and header names are in canonical case. The
  // quoted-printable part is sent decoded, so its transfer-encoding header has to go too; "=" at a
  // line end is a soft break and joins the lines.
  EXPECT_EQ(b, "--" + nb + "\r\nContent-Disposition: form-data; name=\"tok\"\r\nX-Extra: 1\r\n\r\ndecrypted" +
                   "\r\n--" + nb + "\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\r\n" +
                   "Content-Type: application/octet-stream\r\n\r\n" + "\x00\x01 binary"s + "\r\n--" + nb +
                   "\r\nContent-Disposition: form-data; name=\"qp\"\r\n\r\ncaf\xC3\xA9 long" + "\r\n--" + nb + "--\r\n");
  // The new body reads back with the new boundary.
  base::MultipartReader back(b, nb);
  int parts = 0;
  // Stops only at the end marker, which a missing closing delimiter would not give; a read error
  // ends the test through the assertion.
  for (;;) {
    auto n = back.NextPart();
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (n->end) break;
    ++parts;
  }
  EXPECT_EQ(parts, 3);
  EXPECT_FALSE(LogCapture::Contains("[field-rule]"));

  // Unchanged bodies keep their bytes and their type.
  struct Case {
    std::string type, body;
    std::vector<PathFieldRule> rules;
  };
  // Rewriting is all or nothing: in the quoted-printable case tok comes first and could be
  // decrypted, but the broken later part discards that result as well. Missing, empty and badly
  // quoted boundaries also leave both type and body alone.
  const std::vector<Case> same = {
      {type, body, {rule("absent", "decrypt_aes")}},
      {type, body, {rule("tok", "decrypt_aes", "json")}},
      {type, body, {rule("tok", "decrypt_aes"), rule("tok", "Decrypt_AES")}},  // the later rule wins and does nothing
      {"multipart/form-data", body, {rule("tok", "decrypt_aes")}},
      {"multipart/form-data; boundary=", body, {rule("tok", "decrypt_aes")}},
      {"multipart/form-data; boundary=\"open", body, {rule("tok", "decrypt_aes")}},
      // No closing delimiter, a broken quoted-printable part, a part cut off.
      {type, body.substr(0, body.find("--XyZ--")), {rule("tok", "decrypt_aes")}},
      {type, part("XyZ", "Content-Disposition: form-data; name=\"tok\"\r\n", sealed) +
                 part("XyZ", "Content-Disposition: form-data; name=\"q\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                      "bad\x01") + "--XyZ--\r\n",
       {rule("tok", "decrypt_aes")}},
      {type, part("XyZ", "Content-Disposition: form-data; name=\"tok\"\r\n", sealed), {rule("tok", "decrypt_aes")}},
      {type, "--XyZ\r\nContent-Disposition: form-data; name=\"tok\"\r\n" + std::string(1 << 20, 'h') + "\r\n\r\n" + sealed +
                 "\r\n--XyZ--\r\n",
       {rule("tok", "decrypt_aes")}},
  };
  for (const auto& c : same) {
    std::string bb = c.body, tt = c.type;
    applyBodyFieldRules(bb, tt, "multipart", c.rules);
    EXPECT_EQ(bb, c.body) << c.type << " " << c.body.substr(0, 120);
    EXPECT_EQ(tt, c.type);
  }
  // A failed part is logged with its name.
  std::string fb = body, ft = type;
  // The rule fails on raw bytes that are not base64. With no other part changed, even the boundary
  // must stay as received.
  applyBodyFieldRules(fb, ft, "multipart", {rule("up", "decrypt_aes")});
  EXPECT_EQ(fb, body);
  EXPECT_TRUE(LogCapture::Contains("[field-rule] decrypt_aes on multipart field \"up\": illegal base64 data"));
}

TEST(FieldRules, OtherClassesAndMaskRulesLeaveBodiesAlone) {
  const std::string sealed = seal("x");
  // The rule has an empty source and a value it could decrypt, so only the unknown class can be
  // what keeps the body unchanged.
  for (const char* cls : {"text", "xml", "", "binary"}) {
    std::string b = "a=" + sealed, t = "text/plain";
    applyBodyFieldRules(b, t, cls, {rule("a", "decrypt_aes")});
    EXPECT_EQ(b, "a=" + sealed) << cls;
  }
  std::string b = "a=1&b=2", t = "application/x-www-form-urlencoded";
  // Masking belongs to previews; the body itself keeps the real value.
  applyBodyFieldRules(b, t, "form", {rule("a", "mask")});
  EXPECT_EQ(b, "a=1&b=2");
  std::string empty;
  // An encrypt rule must not create a field in an empty body.
  applyBodyFieldRules(empty, t, "form", {rule("a", "encrypt_aes")});
  EXPECT_EQ(empty, "");
}

// Previews are masked by editing the text in place, so the order and spelling of everything else
// survive, unlike in the request rewriters.
TEST(FieldRules, PreviewMasking) {
  struct Case {
    std::string preview, cls;
    std::vector<PathFieldRule> rules;
    std::string want;
  };
  // Names must match in full, so "id" leaves "userid" alone. A value runs to the next "&", which
  // makes "a=b" one value, and a bare "pw" without "=" is not touched. Each occurrence of a field
  // is masked, even an empty one. A multipart preview has the same name=value shape, so "form"
  // rules apply to it.
  const std::vector<Case> cases = {
      {"userid=5&id=7", "form", {rule("id", "mask")}, "userid=5&id=[MASKED]"},
      {"id=1&x=2&id=3", "form", {rule("id", "mask")}, "id=[MASKED]&x=2&id=[MASKED]"},
      {"id=&x=2", "form", {rule("id", "mask"), rule("x", "mask", "form")}, "id=[MASKED]&x=[MASKED]"},
      {"pw=a=b&&pw", "form", {rule("pw", "mask")}, "pw=[MASKED]&&pw"},
      {"card=4111&cvv=1", "multipart", {rule("card", "mask", "form"), rule("cvv", "mask", "json")},
       "card=[MASKED]&cvv=1"},
      {"card=4111", "form", {rule("card", "encrypt_aes"), rule("card", "Mask")}, "card=4111"},
      {R"({"card":"4111","x":"card=1"})", "json", {rule("card", "mask")}, R"({"card":"4111","x":"card=1"})"},
      {"", "form", {rule("id", "mask")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(applyMaskToBodyPreview(c.preview, c.cls, c.rules), c.want) << c.preview;
}

// Whitespace around the whole body is trimmed, but the decoding is otherwise strict. Only base64
// failures carry the "base64 decode: " prefix; key and envelope errors come through as they are.
TEST(FieldRules, ResponseBodies) {
  const auto [sealed, urlSafe] = sealWithURLSafeForm(R"({"a":1})");
  struct Case {
    std::string body, key, want, err;
  };
  const std::vector<Case> cases = {
      {sealed, kKeyHex, R"({"a":1})", ""},
      {"\r\n  " + sealed + " \n", kKeyHex, R"({"a":1})", ""},
      {sealed, kKeyHex.substr(0, 62), "", "AES-256 key must be 32 bytes, got 31"},
      {sealed, kOtherKeyHex, "", "message authentication failed"},
      {"not base64!", kKeyHex, "", "base64 decode: illegal base64 data"},
      {base::Base64StdEncode("short"), kKeyHex, "", "ciphertext too short"},
  };
  for (const auto& c : cases) {
    auto r = decryptResponseBody(c.body, c.key);
    EXPECT_EQ(r.ok() ? *r : "", c.want) << c.body;
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.body;
  }
  // The whole-body form refuses the URL-safe alphabet that the JSON field form accepts.
  EXPECT_FALSE(decryptResponseBody(urlSafe, kKeyHex).ok());
}

// Response rules follow dotted paths and pass through arrays. Undecryptable values stay without an
// error, but a bad key or an unreadable document fails the whole call.
TEST(FieldRules, ResponseJSONFields) {
  const auto [s, urlSafe] = sealWithURLSafeForm("open");
  const std::string q = "\"" + s + "\"";
  // The action is set to "ignored" to show that it has no effect: a response rule decrypts
  // whatever its action says.
  ResponseFieldRule token{"data.token", "ignored", kKeyHex};
  struct Case {
    std::string body, want;
  };
  // Under "data" the walk enters an array and one array nested in it, but not a third level, so
  // the token in the [[...]] element stays sealed. The last case shows that the output is written
  // anew, sorted and compact, even when no field was decrypted.
  const std::vector<Case> cases = {
      // data.token at each depth that the walk enters.
      {R"({"data":{"token":)" + q + "}}", R"({"data":{"token":"open"}})"},
      {R"([{"data":{"token":)" + q + R"(}},[{"data":{"token":)" + q + "}}]]",
       R"([{"data":{"token":"open"}},[{"data":{"token":"open"}}]])"},
      {R"({"data":[{"token":)" + q + R"(},[{"token":)" + q + R"(}],[[{"token":)" + q + "}]]]}",
       R"({"data":[{"token":"open"},[{"token":"open"}],[[{"token":)" + q + "}]]]}"},
      // Arrays of strings at the last part; other values and failures stay, silently.
      {R"({"data":{"token":[)" + q + R"(,7,"bad",null]}})", R"({"data":{"token":["open",7,"bad",null]}})"},
      {R"({"data":{"token":")" + urlSafe + R"( "}})", R"({"data":{"token":"open"}})"},
      {R"({"data":{"token":5},"z":1,"a":9007199254740993})", R"({"a":9007199254740993,"data":{"token":5},"z":1})"},
      {R"("scalar")", R"("scalar")"},
      {R"({"b":1.50, "a" : [ ]})", R"({"a":[],"b":1.5})"},
  };
  for (const auto& c : cases) {
    auto r = decryptResponseJSONFields(c.body, {token});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.body;
  }
  // A top-level key and an empty field.
  EXPECT_EQ(*decryptResponseJSONFields(R"({"t":)" + q + R"(,"":)" + q + "}",
                                       {{"t", "", kKeyHex}, {"", "", kKeyHex}}),
            R"({"":"open","t":"open"})");

  // A bad key stops everything; parse errors name a position, never the body.
  auto bad = decryptResponseJSONFields(R"({"data":{"token":)" + q + "}}", {token, {"x.y", "", kKeyHex.substr(2)}});
  // The path x.y is not in the document and the token rule is fine, yet the call fails: keys are
  // checked for every rule, whether or not its field occurs.
  EXPECT_EQ(bad.error().message(), "field \"x.y\": AES-256 key must be 32 bytes, got 31");
  auto parse = decryptResponseJSONFields(R"({"secret-text": tru})", {token});
  ASSERT_FALSE(parse.ok());
  EXPECT_TRUE(parse.error().message().starts_with("json parse: invalid JSON at byte ")) << parse.error().message();
  // Parse errors may end up in logs, so text from a response must not leak through them.
  EXPECT_EQ(parse.error().message().find("secret"), std::string::npos);
  auto deep = decryptResponseJSONFields(std::string(1500, '[') + std::string(1500, ']'), {token});
  // Where the request rewriter quietly keeps the original body, this function reports the nesting
  // limit to its caller.
  EXPECT_EQ(deep.error().message(), "json: nesting deeper than 1000");
}

}  // namespace
}  // namespace quarn::agent::fieldrules
