/*
 * Checks the challenge artefacts end to end: each is made by a Signer, taken apart at its
 * separators, altered or aged, and validated again. Time comes from a fake clock that the tests
 * advance by hand, so expiry is exact to the second, and random bytes can be replaced by a source
 * that fails or repeats. Tests that need a known or malformed artefact build its text themselves
 * and sign it with the derived key, so that a refusal must come from a check other than the
 * signature. The process key and the log sink are shared by the whole process, so the test that
 * uses them resets both. The last tests cover the good-bot patterns, the cookie lifetime and the
 * placing of injected markup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/gate/challenge/puzzle_html.h"
#include "internal/agent/gate/challenge/signer.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/engine/rulemap/policy_sections.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::gate::challenge {
namespace {

using namespace std::chrono_literals;

// Fails every read and leaves the buffer untouched, so a caller that went on regardless would be
// using bytes nobody filled.
class FailingRandom final : public RandomSource {
 public:
  base::Error Read(std::span<uint8_t>) const override { return base::Error("entropy gone"); }
};

// Replays the same bytes on every read.
class FixedRandom final : public RandomSource {
 public:
  // The vector must hold at least one byte, because Read takes the index modulo its size.
  explicit FixedRandom(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  base::Error Read(std::span<uint8_t> out) const override {
    // A read longer than the stored bytes starts over: with 16 stored, out[16] gets bytes_[0]
    // again.
    for (size_t i = 0; i < out.size(); ++i) out[i] = bytes_[i % bytes_.size()];
    return {};
  }

 private:
  std::vector<uint8_t> bytes_;
};

// The order of the members matters: clock is initialised first and then handed to signer. Both
// share the one clock, so f.clock->Advance also moves the time the signer sees.
struct Fixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Signer signer{clock};
  // Rounded down to whole seconds, the unit of the expiry fields, so that tests can compare them
  // for equality.
  int64_t now() const { return std::chrono::floor<std::chrono::seconds>(clock->Now().wall.time_since_epoch()).count(); }
};

// Also true for an empty string, so the tests check the length of a field separately.
bool isLowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// Keeps empty pieces, so the number of pieces is the number of separators plus one: "::" gives
// three empty strings and "" gives one. The format tests rely on this to notice an extra or absent
// field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    // The last piece has no separator after it and runs to the end. For "a:bc" the first pass
    // takes one character at 0, the second everything from 2.
    out.emplace_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

// A new token with the given mask, signed like a generated one.
std::string resign(std::string_view secret, const std::string& token, std::string& sig) {
  // The prefix belongs to the signed text but not to the token, so signing the token alone would
  // give a signature that validation refuses.
  sig = signHMAC(deriveChallengeHMACKey(secret), "cpuzzle:" + token);
  return token;
}

TEST(ChallengeKey, KnownAnswers) {
  // Agents that share a secret must derive the same key: label, ":" and secret.
  ChallengeKey key = deriveChallengeHMACKey("s3cret");
  // The expected digits are fixed rather than computed, so a changed label or separator shows here
  // even though signing and checking would still agree with each other.
  EXPECT_EQ(base::HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())),
            "46c0f82835c1132a9f7ef294a4b37496a1a6b620a37437a89238a0a23184afdb");
  EXPECT_EQ(signHMAC(key, "abc:123"), "dfa02f284faf21e13ea18614978a76a020a239a0c43d5f3375f22f2c2764028a");
  EXPECT_NE(deriveChallengeHMACKey("s3cret2"), key);
}

TEST(ChallengeNonce, FormatAndExpiry) {
  Fixture f;
  auto nonce = f.signer.GenerateChallengeNonce("k1");
  ASSERT_TRUE(nonce.ok()) << nonce.error().message();
  auto parts = split(*nonce, ':');
  ASSERT_EQ(parts.size(), 3u) << *nonce;
  // 16 random bytes, two hex digits each.
  EXPECT_EQ(parts[0].size(), 32u);
  EXPECT_TRUE(isLowerHex(parts[0]));
  EXPECT_EQ(parts[1], std::to_string(f.now() + 300));
  EXPECT_EQ(parts[2].size(), 64u);
  EXPECT_TRUE(isLowerHex(parts[2]));

  EXPECT_TRUE(f.signer.ValidateChallengeNonce("k1", *nonce));
  f.clock->Advance(300s);  // the expiry second itself still passes
  EXPECT_TRUE(f.signer.ValidateChallengeNonce("k1", *nonce));
  // Now 301 s after the nonce was made, one second past its expiry.
  f.clock->Advance(1s);
  EXPECT_FALSE(f.signer.ValidateChallengeNonce("k1", *nonce));
}

TEST(ChallengeNonce, SecretsAndTampering) {
  Fixture f;
  auto nonce = f.signer.GenerateChallengeNonce("k1");
  ASSERT_TRUE(nonce.ok());
  EXPECT_FALSE(f.signer.ValidateChallengeNonce("k2", *nonce));
  // Another agent (its own signer and clock) with the same secret accepts it.
  Signer other(std::make_shared<base::FakeClock>());
  EXPECT_TRUE(other.ValidateChallengeNonce("k1", *nonce));

  auto parts = split(*nonce, ':');
  // Only the expiry moves; the signature still covers the old text, so it no longer matches.
  const std::string later = std::to_string(std::stoll(parts[1]) + 1000);
  for (const std::string& bad : {
           parts[0] + ":" + later + ":" + parts[2],                   // extended expiry
           parts[0] + ":" + parts[1],                                 // two parts
           parts[0] + ":" + parts[1] + ":" + parts[2].substr(0, 63),  // short signature
           parts[0] + ":" + parts[1] + ":" + parts[2] + "0",          // long signature
           parts[0] + ":" + parts[1] + ":" + parts[2] + ":x",         // a fourth field stays in the signature
           std::string(),
           std::string("::"),
       }) {
    EXPECT_FALSE(f.signer.ValidateChallengeNonce("k1", bad)) << bad;
  }
  // A correctly signed text whose expiry is not a number fails.
  std::string text = parts[0] + ":12x";
  EXPECT_FALSE(f.signer.ValidateChallengeNonce("k1", text + ":" + signHMAC(deriveChallengeHMACKey("k1"), text)));
}

TEST(ChallengeCookie, BoundAddressAndExpiry) {
  Fixture f;
  // The port is given on purpose: the cookie must hold the bare address, so that a client
  // returning from another port keeps its clearance.
  auto cookie = f.signer.GenerateChallengeCookieWithTTL("k1", "203.0.113.7:5050", 3600s);
  ASSERT_TRUE(cookie.ok());
  auto parts = split(*cookie, ':');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], std::to_string(f.now() + 3600));
  EXPECT_EQ(parts[1], "203.0.113.7");
  EXPECT_EQ(parts[2].size(), 64u);

  struct Case {
    std::string_view addr;
    bool ok;
  } cases[] = {
      {"203.0.113.7", true}, {"203.0.113.7:6060", true}, {"203.0.113.8", false}, {"203.0.113.8:5050", false},
      {"", false},           {"203.0.113.70", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.signer.ValidateChallengeCookie("k1", *cookie, c.addr), c.ok) << c.addr;
  EXPECT_FALSE(f.signer.ValidateChallengeCookie("k2", *cookie, "203.0.113.7"));
  EXPECT_TRUE(Signer(std::make_shared<base::FakeClock>()).ValidateChallengeCookie("k1", *cookie, "203.0.113.7"));

  // The bound is inclusive, as for the nonce: 3600 s still passes and 3601 s fails.
  f.clock->Advance(3600s);
  EXPECT_TRUE(f.signer.ValidateChallengeCookie("k1", *cookie, "203.0.113.7"));
  f.clock->Advance(1s);
  EXPECT_FALSE(f.signer.ValidateChallengeCookie("k1", *cookie, "203.0.113.7"));
}

TEST(ChallengeCookie, IPv6AndMalformed) {
  Fixture f;
  auto cookie = f.signer.GenerateChallengeCookieWithTTL("k1", "2001:db8::1", 60s);
  ASSERT_TRUE(cookie.ok());
  // This address has three colons of its own, so the cookie has five and split would give six
  // pieces. The expected beginning is therefore spelled out and only the signature is cut off
  // after it.
  const std::string prefix = std::to_string(f.now() + 60) + ":2001:db8::1:";
  // Must stop the test on failure, because the signature is later taken from the cookie by the
  // length of this prefix.
  ASSERT_TRUE(cookie->starts_with(prefix)) << *cookie;
  EXPECT_EQ(cookie->size(), prefix.size() + 64);
  EXPECT_TRUE(f.signer.ValidateChallengeCookie("k1", *cookie, "2001:db8::1"));
  EXPECT_FALSE(f.signer.ValidateChallengeCookie("k1", *cookie, "2001:db8::2"));

  const std::string sig = cookie->substr(prefix.size());
  // Nonces and cookies are signed over everything before the last colon, without the prefix that
  // puzzle tokens use.
  auto signedFor = [](const std::string& text) { return text + ":" + signHMAC(deriveChallengeHMACKey("k1"), text); };
  for (const std::string& bad : {
           std::string("1700000060:") + sig,                      // one colon
           signedFor("12x:203.0.113.7"),                          // expiry not a number, though signed
           signedFor(":203.0.113.7"),                             // empty expiry
           std::to_string(f.now() + 99) + ":2001:db8::1:" + sig,  // re-dated
           std::string(),
       }) {
    // Each bad cookie is tried with both addresses, since the address is compared before the
    // signature. The re-dated one names the IPv6 address and the two with a bad expiry name the
    // IPv4 one, so each gets past the address check in one of the calls.
    EXPECT_FALSE(f.signer.ValidateChallengeCookie("k1", bad, "2001:db8::1")) << bad;
    EXPECT_FALSE(f.signer.ValidateChallengeCookie("k1", bad, "203.0.113.7")) << bad;
  }
}

// Only a single colon that is not the first character counts as a port separator. "host:"
// therefore loses its colon although no port follows, while ":5050" and the IPv6 address stay
// whole.
TEST(ChallengeCookie, SanitizeIP) {
  EXPECT_EQ(sanitizeIP("203.0.113.7:5050"), "203.0.113.7");
  EXPECT_EQ(sanitizeIP("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(sanitizeIP("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(sanitizeIP(":5050"), ":5050");
  EXPECT_EQ(sanitizeIP("host:"), "host");
}

TEST(ClickPuzzle, ClickedLists) {
  Fixture f;
  auto sign = [](const std::string& token) { return signHMAC(deriveChallengeHMACKey("k1"), "cpuzzle:" + token); };
  const std::string expiry = [&] {
    char buf[32];
    // Puzzle tokens write the expiry in hexadecimal, unlike the decimal expiry of nonces and
    // cookies.
    snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(f.now() + 300));
    return std::string(buf);
  }();
  const std::string random(32, 'a');
  // Bit i of the mask stands for cell i: hex 0111 is 256 + 16 + 1, which sets bits 8, 4 and 0.
  const std::string bits048 = random + "|red|circle|0111|" + expiry;  // cells 0, 4 and 8
  const std::string bit3 = random + "|red|circle|0008|" + expiry;
  struct Case {
    // A reference, so the token strings must outlive the table; both are locals declared above it.
    const std::string& token;
    std::string_view clicked;
    bool ok;
  } cases[] = {
      {bits048, " 4 , 0,,8", true}, {bits048, "0,4,8", true}, {bits048, "8,4,0,", true}, {bits048, "0,4", false},
      {bits048, "0,4,8,1", false},  {bits048, "", false},     {bits048, "0,4,9", false}, {bits048, "0,4,8,-1", false},
      {bits048, "0,4,8,a", false},  {bits048, "9", false},    {bits048, "-1", false},    {bits048, "a", false},
      {bit3, "3,3", true},          {bit3, "3", true},        {bit3, "03", true},        {bit3, "3 3", false},
      {bit3, "3.0", false},
  };
  // The clicks count as a set: order and repeats do not matter, so "3,3" equals "3". The set must
  // match exactly, so one cell too few or too many fails. Blanks are dropped only around a number,
  // which makes "3 3" a bad piece, and one bad piece or an index outside 0 to 8 spoils the whole
  // list.
  for (const auto& c : cases) {
    EXPECT_EQ(f.signer.ValidateClickPuzzleToken("k1", c.token, sign(c.token), c.clicked), c.ok)
        << c.token << " clicked=" << c.clicked;
  }
  // A mask of 0 is the one answer an empty list gives (never generated).
  const std::string none = random + "|red|circle|0000|" + expiry;
  EXPECT_TRUE(f.signer.ValidateClickPuzzleToken("k1", none, sign(none), ""));
  // Malformed but correctly signed tokens fail.
  for (const std::string& bad :
       {random + "|red|circle|0111", random + "|red|circle|zz|" + expiry, random + "|red|circle|10000|" + expiry,
        random + "|red|circle|0111|-", random + "|red|circle|0111|" + expiry + "|x"}) {
    // For the three tokens with mask 0111 the clicks are the right answer and the signature is
    // genuine, so only the field count or the expiry can cause the refusal.
    EXPECT_FALSE(f.signer.ValidateClickPuzzleToken("k1", bad, sign(bad), "0,4,8")) << bad;
  }
}

TEST(ClickPuzzle, SignatureExpiryAndEditedMask) {
  Fixture f;
  auto p = f.signer.GenerateClickPuzzleToken("k1");
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto parts = split(p->token, '|');
  ASSERT_EQ(parts.size(), 5u);
  // The mask field is hexadecimal; read as decimal, 0111 would select other cells.
  const uint16_t mask = static_cast<uint16_t>(std::stoul(parts[3], nullptr, 16));
  std::string answer;
  for (int i = 0; i < 9; ++i) {
    // Turns the mask back into the list a correct visitor would send: 0111 gives "0,4,8".
    if (mask & (1 << i)) answer += (answer.empty() ? "" : ",") + std::to_string(i);
  }
  EXPECT_TRUE(f.signer.ValidateClickPuzzleToken("k1", p->token, p->sig, answer));
  EXPECT_FALSE(f.signer.ValidateClickPuzzleToken("k2", p->token, p->sig, answer));
  EXPECT_FALSE(f.signer.ValidateClickPuzzleToken("k1", p->token, p->sig.substr(1), answer));
  EXPECT_TRUE(Signer(std::make_shared<base::FakeClock>()).ValidateClickPuzzleToken("k1", p->token, p->sig, answer));

  // Field 4 edited to a mask that the clicked list matches: the signature fails.
  int extra = 0;  // the first cell that is no target
  while (mask & (1 << extra)) ++extra;
  std::string edited = parts[0] + "|" + parts[1] + "|" + parts[2] + "|";
  char buf[8];
  snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(mask | (1 << extra)));
  edited += std::string(buf) + "|" + parts[4];
  std::string clicked = answer + "," + std::to_string(extra);
  EXPECT_FALSE(f.signer.ValidateClickPuzzleToken("k1", edited, p->sig, clicked));
  std::string resigned;
  resign("k1", edited, resigned);  // only the key's holder can make it pass
  EXPECT_TRUE(f.signer.ValidateClickPuzzleToken("k1", edited, resigned, clicked));

  f.clock->Advance(300s);
  // The earlier successful check did not use the puzzle up: nothing is stored, so the same answer
  // passes again until the expiry second is over.
  EXPECT_TRUE(f.signer.ValidateClickPuzzleToken("k1", p->token, p->sig, answer));
  f.clock->Advance(1s);
  EXPECT_FALSE(f.signer.ValidateClickPuzzleToken("k1", p->token, p->sig, answer));
}

TEST(ClickPuzzle, ManyPuzzlesKeepTheirRules) {
  Fixture f;
  std::set<size_t> targetCounts;
  std::set<std::string> labels;
  // The layout is random, so the rules are checked over many puzzles. With even draws the chance
  // that a given one of the 20 labels never appears is 0.95 to the power 3000, which is
  // practically zero.
  for (int n = 0; n < 3000; ++n) {
    auto p = f.signer.GenerateClickPuzzleToken("k1");
    ASSERT_TRUE(p.ok());
    auto parts = split(p->token, '|');
    ASSERT_EQ(parts.size(), 5u) << p->token;
    ASSERT_EQ(parts[0].size(), 32u);
    ASSERT_TRUE(isLowerHex(parts[0]) && isLowerHex(parts[3]) && isLowerHex(parts[4]));
    ASSERT_GE(parts[3].size(), 4u);
    // The expiry is written without leading zeros, whereas the mask is padded to at least four
    // digits.
    ASSERT_NE(parts[4][0], '0');
    ASSERT_EQ(std::stoll(parts[4], nullptr, 16), f.now() + 300);
    ASSERT_EQ(p->sig, signHMAC(deriveChallengeHMACKey("k1"), "cpuzzle:" + p->token));
    const std::string& color = parts[1];
    const std::string& shape = parts[2];
    ASSERT_EQ(p->label, color + " " + std::string(engine::puzzleShapePlural(shape)));
    const auto mask = std::bitset<16>(std::stoul(parts[3], nullptr, 16));
    ASSERT_GE(mask.count(), 1u);
    ASSERT_LE(mask.count(), 3u);
    // The grid has nine cells, so bits 9 and up must be clear; no click could ever match them.
    ASSERT_EQ(mask.to_ulong() >> 9, 0u);
    targetCounts.insert(mask.count());
    labels.insert(p->label);
    for (size_t i = 0; i < 9; ++i) {
      // Checked in both directions: every masked cell shows the target, and no other cell does. A
      // stray match outside the mask would make a visitor who clicks all matching cells fail.
      bool target = p->cells[i].Shape == shape && p->cells[i].Color == color;
      ASSERT_EQ(target, mask.test(i)) << p->token << " cell " << i;
      ASSERT_FALSE(engine::puzzleColorCSS(p->cells[i].Color).empty());
      ASSERT_FALSE(engine::puzzleShapePlural(p->cells[i].Shape).empty());
    }
  }
  EXPECT_EQ(targetCounts, (std::set<size_t>{1, 2, 3}));
  // Four shapes times five colours.
  EXPECT_EQ(labels.size(), 20u);  // every colour and shape is drawn
}

TEST(ClickPuzzle, SeedIsTheFirstEightBytes) {
  auto clock = std::make_shared<base::FakeClock>();
  std::vector<uint8_t> a(16), b(16);
  // The cast keeps the low 8 bits, so the pattern wraps: index 7 gives 260, stored as 4.
  for (size_t i = 0; i < 16; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 37 + 1);
  b[12] ^= 0xff;  // differs only after the seed bytes
  // Both signers share one clock, so the expiry is the same and any difference between the tokens
  // comes from the random bytes.
  auto pa = Signer(clock, std::make_shared<FixedRandom>(a)).GenerateClickPuzzleToken("k1");
  auto pb = Signer(clock, std::make_shared<FixedRandom>(b)).GenerateClickPuzzleToken("k1");
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_EQ(pa->cells, pb->cells);
  EXPECT_EQ(pa->label, pb->label);
  EXPECT_NE(pa->token, pb->token);  // the token carries all 16 bytes
  EXPECT_TRUE(pa->token.starts_with(base::HexEncode(std::string(a.begin(), a.end()))));
}

TEST(ChallengeRandom, FailingSourceMakesNothing) {
  Signer s(std::make_shared<base::FakeClock>(), std::make_shared<FailingRandom>());
  auto nonce = s.GenerateChallengeNonce("k1");
  ASSERT_FALSE(nonce.ok());
  // The source's own message reaches the caller unchanged.
  EXPECT_EQ(nonce.error().message(), "entropy gone");
  EXPECT_FALSE(s.GenerateClickPuzzleToken("k1").ok());
  // The page builders need a puzzle and must pass its failure on rather than return a page without
  // one.
  EXPECT_FALSE(BuildClickPuzzleWidget(s, "k1", "/", "", "").ok());
  EXPECT_FALSE(BuildClickChallengePage(s, "k1", "/", "").ok());
  EXPECT_FALSE(BuildAdaptiveClickChallengePage(s, "k1", "/", "").ok());
  // Cookies need no random bytes.
  EXPECT_TRUE(s.GenerateChallengeCookieWithTTL("k1", "203.0.113.7", 60s).ok());
}

// Guards gLogLines. The sink is a plain function and cannot capture anything, so the lines are
// collected in a global.
std::mutex gLogMu;
std::vector<std::string> gLogLines;
void captureLog(std::string_view line) {
  std::lock_guard lock(gLogMu);
  gLogLines.emplace_back(line);
}

TEST(ChallengeKey, EmptySecretUsesAProcessKey) {
  // Without this, an earlier use of an empty secret in the same process would already have made
  // the key and spent its one warning.
  resetProcessKeyForTest();
  {
    // The lock has to end with this block: the calls below log through captureLog, which takes the
    // same non-recursive mutex.
    std::lock_guard lock(gLogMu);
    gLogLines.clear();
  }
  base::SetLogSinkForTest(captureLog);
  Fixture f;
  auto nonce = f.signer.GenerateChallengeNonce("");
  auto cookie = f.signer.GenerateChallengeCookieWithTTL("", "203.0.113.7", 60s);
  auto puzzle = f.signer.GenerateClickPuzzleToken("");
  // Taken out before the assertions, so that a failing one cannot leave the sink installed for
  // later tests.
  base::SetLogSinkForTest(nullptr);
  ASSERT_TRUE(nonce.ok() && cookie.ok() && puzzle.ok());
  {
    std::lock_guard lock(gLogMu);
    // Three artefacts were made but only one key, hence one warning.
    ASSERT_EQ(gLogLines.size(), 1u);
    EXPECT_TRUE(gLogLines[0].ends_with(
        "[SECURITY WARNING] challenge secret_key is empty: using a per-process random key (clearance cookies do "
        "not survive a restart or carry to other agents)"))
        << gLogLines[0];
  }
  // Valid under this process's key, from any signer of the process...
  Signer other(f.clock);
  EXPECT_TRUE(other.ValidateChallengeNonce("", *nonce));
  EXPECT_TRUE(other.ValidateChallengeCookie("", *cookie, "203.0.113.7"));
  // ...but not signed with the key an empty secret would derive.
  auto derived = deriveChallengeHMACKey("");
  auto parts = split(*nonce, ':');
  // The signature covers the first two fields joined by their colon, so this is what the nonce
  // would carry if the empty secret were derived like any other.
  EXPECT_NE(parts[2], signHMAC(derived, parts[0] + ":" + parts[1]));

  // A fresh process key (a restart) refuses them all.
  resetProcessKeyForTest();
  base::SetLogSinkForTest(captureLog);
  // Validation also needs a key, so this call makes the new one and logs the warning; the next
  // call reuses it.
  EXPECT_FALSE(other.ValidateChallengeNonce("", *nonce));
  EXPECT_FALSE(other.ValidateChallengeCookie("", *cookie, "203.0.113.7"));
  base::SetLogSinkForTest(nullptr);
  std::lock_guard lock(gLogMu);
  // The lines were not cleared in between: one from the first key plus one from the second.
  EXPECT_EQ(gLogLines.size(), 2u);  // the new key was announced once more
}

TEST(ChallengeKey, AlternatingSecretsOnManyThreads) {
  // Each thread keeps its last key; switching secrets must never sign or
  // check with a stale one.
  Fixture f;
  auto a = f.signer.GenerateChallengeCookieWithTTL("secret-a", "203.0.113.7", 60s);
  auto b = f.signer.GenerateChallengeCookieWithTTL("secret-b", "203.0.113.7", 60s);
  ASSERT_TRUE(a.ok() && b.ok());
  // Threads only count their failures; the total is asserted once they have all been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while threads run. The rest is captured by reference
    // and stays alive until the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread alternates between the secrets, and neighbouring threads start on opposite
        // ones: thread 0 goes a, b, a while thread 1 goes b, a, b.
        const bool useA = (i + t) % 2 == 0;
        const std::string& mine = useA ? *a : *b;
        const std::string& theirs = useA ? *b : *a;
        const char* secret = useA ? "secret-a" : "secret-b";
        if (!f.signer.ValidateChallengeCookie(secret, mine, "203.0.113.7")) ++wrong;
        if (f.signer.ValidateChallengeCookie(secret, theirs, "203.0.113.7")) ++wrong;
        auto nonce = f.signer.GenerateChallengeNonce(secret);
        // The last check is where a thread changes its secret. If the key of the previous call
        // were still used, the nonce just made with it would pass and be counted as wrong.
        if (!nonce.ok() || !f.signer.ValidateChallengeNonce(secret, *nonce) ||
            f.signer.ValidateChallengeNonce(useA ? "secret-b" : "secret-a", *nonce)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(GoodBots, DefaultsAndPatterns) {
  engine::ChallengeConfig c;
  engine::PrepareChallengeCfg(&c);
  EXPECT_TRUE(c.IsGoodBot("Mozilla/5.0 (compatible; googlebot/2.1)"));
  EXPECT_TRUE(c.IsGoodBot("facebookexternalhit/1.1"));
  EXPECT_FALSE(c.IsGoodBot(""));
  EXPECT_FALSE(c.IsGoodBot("Mozilla/5.0 Chrome/120"));

  c.GoodBotAllowlist = {"Googlebot/2.1", "Bot{2}", "bot["};
  // Changing the list has no effect on matching until it is prepared again. The count of two below
  // also shows that the earlier patterns are replaced, not added to.
  engine::PrepareChallengeCfg(&c);
  EXPECT_EQ(c.goodBotRegex.size(), 2u);  // "bot[" does not compile
  EXPECT_TRUE(c.IsGoodBot("Googlebot/2.1"));
  // Patterns are expressions matched without regard to case, so the dot in "2.1" accepts the x.
  EXPECT_TRUE(c.IsGoodBot("googlebot/2x1"));
  // Read as a repeat count, Bot{2} would mean "Bott"; the text with its braces has to match
  // instead.
  EXPECT_TRUE(c.IsGoodBot("my Bot{2} agent"));
  EXPECT_FALSE(c.IsGoodBot("Botbot"));
  // A pattern that does not compile is dropped and is not tried as plain text either.
  EXPECT_FALSE(c.IsGoodBot("bot["));

  c.GoodBotAllowlist = {"bot[", "("};
  engine::PrepareChallengeCfg(&c);
  // A list whose patterns all fail to compile matches nobody; the built-in defaults do not come
  // back.
  EXPECT_FALSE(c.IsGoodBot("Googlebot"));
}

TEST(GoodBots, CookieTTL) {
  engine::ChallengeConfig c;
  // An unset or negative lifetime gives one hour; a positive one is taken as seconds.
  EXPECT_EQ(c.CookieTTL(), 3600s);
  c.CookieTTLSec = -5;
  EXPECT_EQ(c.CookieTTL(), 3600s);
  c.CookieTTLSec = 90;
  EXPECT_EQ(c.CookieTTL(), 90s);
}

TEST(InjectCustomPage, Placement) {
  struct Case {
    std::string_view page, want;
  } cases[] = {
      {"<p>{{QUARN_INJECT}}</p>{{QUARN_INJECT}}", "<p>X</p>X"},
      {"<html><body>a</BODY></HTML>", "<html><body>aX\n</BODY></HTML>"},
      {"<body>a</body><body>b</Body>tail", "<body>a</body><body>bX\n</Body>tail"},
      {"plain", "plain\nX"},
      {"", "\nX"},
  };
  // Every placeholder is replaced if there is one. Otherwise the text and a newline go before the
  // last closing body tag, in whatever case it is written, and a page without that tag gets a
  // newline and the text at its end, even when it is empty.
  for (const auto& c : cases) EXPECT_EQ(InjectCustomPage(c.page, kInjectPlaceholder, "X"), c.want) << c.page;
}

}  // namespace
}  // namespace quarn::agent::gate::challenge
