/*
 * Makes and checks signed values that expire: nonces, cookies bound to a client address, and click
 * puzzles. Each value carries its own expiry and an HMAC-SHA256 signature under a key made from
 * the secret, so checking needs just the value, the secret and the clock, with no list of issued
 * values. The Generate methods return an error when randomness, key or signature fails; the
 * Validate methods answer false instead. Derived keys and HMAC contexts are kept per thread, while
 * the key for an empty secret is shared by the process.
 */
#include "internal/agent/gate/challenge/signer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <numeric>
#include <random>
#include <type_traits>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/engine/tables/tables.h"

namespace quarn::agent::gate::challenge {
namespace {

// 18 ASCII bytes; every agent that must accept another's artefacts uses it.
constexpr std::string_view kKeyLabel = "quarn-challenge-v1";
// The label is part of each derived key's input, so changing it invalidates the values signed
// before.
static_assert(kKeyLabel.size() == 18);
// Goes into the signed message but not into the token. It keeps puzzle signatures apart from those
// of nonces and cookies, whose messages begin with hex digits or a decimal number.
constexpr std::string_view kPuzzlePrefix = "cpuzzle:";
// A 32-byte MAC written as two hex digits per byte.
constexpr size_t kSignatureLen = 64;

const EVP_MD* sha256() {
  // Fetched once and kept for the life of the process; a failed fetch stays null, which derive
  // checks for.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One HMAC context per thread with the digest already chosen; each signature
// only re-keys it, which avoids fetching the algorithm on every call.
class HMACContext {
 public:
  // A constructor cannot return an error, so each failure leaves ctx_ null and Sign then reports
  // false.
  HMACContext() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return;
    ctx_ = EVP_MAC_CTX_new(mac);
    if (ctx_ == nullptr) return;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx_, params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~HMACContext() {
    EVP_MAC_CTX_free(ctx_);
    OPENSSL_cleanse(lastKey_.data(), lastKey_.size());
  }
  HMACContext(const HMACContext&) = delete;
  HMACContext& operator=(const HMACContext&) = delete;

  // False when OpenSSL fails; out then holds nothing usable. Re-keying costs
  // two digest blocks, so a repeat of the last key only resets the context.
  bool Sign(const ChallengeKey& key, std::string_view message, std::array<uint8_t, 32>& out) {
    if (ctx_ == nullptr) return false;
    const bool sameKey = keyed_ && CRYPTO_memcmp(key.data(), lastKey_.data(), key.size()) == 0;
    // Cleared before the init and set again only after it succeeds, so a failed init is never
    // followed by reuse of a key the context may not hold.
    keyed_ = false;
    // A null key with length 0 makes OpenSSL keep the key already set and just start a new
    // message.
    if (EVP_MAC_init(ctx_, sameKey ? nullptr : key.data(), sameKey ? 0 : key.size(), nullptr) != 1) return false;
    lastKey_ = key;
    keyed_ = true;
    size_t n = 0;
    return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
           EVP_MAC_final(ctx_, out.data(), &n, out.size()) == 1 && n == out.size();
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  bool keyed_ = false;
  ChallengeKey lastKey_{};
};

// Lengths first, then every byte in constant time. A computed signature of
// the wrong length (OpenSSL failed) never matches.
bool signatureMatches(std::string_view computed, std::string_view given) {
  if (computed.size() != kSignatureLen || given.size() != computed.size()) return false;
  return CRYPTO_memcmp(computed.data(), given.data(), computed.size()) == 0;
}

template <class Int>
bool parseInt(std::string_view s, int base, Int& out) {
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // A signed number may carry a "+" (from_chars takes the "-" itself).
  if constexpr (std::is_signed_v<Int>) {
    if (*first == '+') ++first;
  }
  // Refuses a lone sign and a second "+"; an unsigned number may not carry a "+" at all.
  if (first == last || *first == '+') return false;
  auto [ptr, ec] = std::from_chars(first, last, out, base);
  // The whole text has to be used up, so "12x" fails, as does a number too large for Int.
  return ec == std::errc() && ptr == last;
}

std::string decimal(int64_t v) {
  // Large enough for the longest value, the smallest int64_t with 19 digits and its minus sign.
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ptr);
}

std::string hexNumber(uint64_t v, int minDigits) {
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string s(buf, ptr);
  // Pads but never cuts: 0x1f with minDigits 4 becomes "001f", and a longer number stays whole.
  if (static_cast<int>(s.size()) < minDigits) s.insert(0, static_cast<size_t>(minDigits) - s.size(), '0');
  return s;
}

// The process key of an empty secret: made once, on first use.
struct ProcessKey {
  std::mutex mu;
  std::atomic<bool> ready{false};
  ChallengeKey key{};
};

ProcessKey& processKey() {
  static ProcessKey* pk = new ProcessKey();  // never destroyed: usable during exit
  return *pk;
}

base::Result<ChallengeKey> emptySecretKey() {
  ProcessKey& pk = processKey();
  // The acquire load pairs with the release store below, so a thread that sees ready also sees the
  // finished key without taking the lock.
  if (pk.ready.load(std::memory_order_acquire)) return pk.key;
  std::lock_guard lock(pk.mu);
  // Looked at again under the lock, because another thread may have made the key while this one
  // waited.
  if (!pk.ready.load(std::memory_order_relaxed)) {
    // On failure ready stays false, so the next call tries again.
    if (RAND_bytes(pk.key.data(), static_cast<int>(pk.key.size())) != 1) {
      return base::Error("challenge key: RAND_bytes failed");
    }
    pk.ready.store(true, std::memory_order_release);
    base::Log(
        "[SECURITY WARNING] challenge secret_key is empty: using a per-process random key (clearance cookies do not "
        "survive a restart or carry to other agents)");
  }
  return pk.key;
}

// The signature of message under the secret's key; empty when no key can be
// made or OpenSSL fails (an empty signature never matches).
std::string signFor(std::string_view secret, std::string_view message) {
  auto key = challengeKeyFor(secret);
  if (!key.ok()) return {};
  return signHMAC(*key, message);
}

// Uniform draws in [0, n) from a 64-bit generator, without modulo bias.
class Draws {
 public:
  explicit Draws(uint64_t seed) : gen_(seed) {}
  // n must not be 0. Values from limit up are drawn again, which leaves a range that n divides
  // evenly: for n = 9 the remainder is 6, so the top seven values are rejected.
  size_t Below(size_t n) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t v;
    do {
      v = gen_();
    } while (v >= limit);
    return static_cast<size_t>(v % n);
  }

 private:
  std::mt19937_64 gen_;
};

// SHA-256 of label ":" secret; false when OpenSSL cannot digest.
bool derive(std::string_view secret, ChallengeKey& key) {
  std::string input;
  // Reserving the full length avoids a reallocation, which would leave a copy of the secret behind
  // that the wipe below does not reach.
  input.reserve(kKeyLabel.size() + 1 + secret.size());
  input.append(kKeyLabel);
  input.push_back(':');
  input.append(secret);
  unsigned int n = 0;
  const bool ok = sha256() != nullptr &&
                  EVP_Digest(input.data(), input.size(), key.data(), &n, sha256(), nullptr) == 1 && n == key.size();
  OPENSSL_cleanse(input.data(), input.size());
  return ok;
}

class DerivedKeyCache {
 public:
  ~DerivedKeyCache() {
    OPENSSL_cleanse(secret_.data(), secret_.size());
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  base::Result<ChallengeKey> Get(std::string_view secret) {
    if (!valid_ || secret != secret_) {
      // Dropped before anything changes, so a failed derivation cannot leave the old secret paired
      // with a partly written key.
      valid_ = false;
      OPENSSL_cleanse(secret_.data(), secret_.size());
      if (!derive(secret, key_)) return base::Error("challenge key: SHA-256 failed");
      secret_.assign(secret);
      valid_ = true;
    }
    return key_;
  }

 private:
  bool valid_ = false;
  std::string secret_;
  ChallengeKey key_{};
};

}  // namespace

// Unlike challengeKeyFor, this derives afresh on each call and treats an empty secret like any
// other.
ChallengeKey deriveChallengeHMACKey(std::string_view secret) {
  ChallengeKey key{};
  if (!derive(secret, key)) {
    // Only for callers outside the signer (which refuses to sign then): a
    // zero key would be guessable, a random one matches nothing.
    RAND_bytes(key.data(), static_cast<int>(key.size()));
  }
  return key;
}

std::string signHMAC(const ChallengeKey& key, std::string_view message) {
  // The context changes while signing, so each thread has its own and no lock is needed.
  thread_local HMACContext ctx;
  std::array<uint8_t, 32> mac{};
  // Callers notice the failure by the length, which is then 0 instead of kSignatureLen.
  if (!ctx.Sign(key, message, mac)) return {};
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string_view sanitizeIP(std::string_view addr) {
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos || colon == 0) return addr;
  // Exactly one colon is taken as the start of a port, so "host:443" gives "host". With two or
  // more, as in IPv6, the text is returned whole.
  if (addr.find(':', colon + 1) != std::string_view::npos) return addr;
  return addr.substr(0, colon);
}

base::Result<ChallengeKey> challengeKeyFor(std::string_view secret) {
  // Handled ahead of the cache, so the process key is not held per thread and
  // resetProcessKeyForTest takes effect everywhere.
  if (secret.empty()) return emptySecretKey();
  // Requests of one configuration bring the same secret again and again: each
  // thread keeps the last derivation (the same key a fresh one would give).
  thread_local DerivedKeyCache cache;
  return cache.Get(secret);
}

void resetProcessKeyForTest() {
  // The lock holds off threads making a key, but the fast path in emptySecretKey reads without it,
  // so no other thread may be using the key during a reset.
  ProcessKey& pk = processKey();
  std::lock_guard lock(pk.mu);
  pk.ready.store(false, std::memory_order_release);
  OPENSSL_cleanse(pk.key.data(), pk.key.size());
}

Signer::Signer(std::shared_ptr<const base::Clock> clock, std::shared_ptr<const RandomSource> random)
    : clock_(clock ? std::move(clock) : base::SystemClock()), random_(random ? std::move(random) : SecureRandom()) {}

int64_t Signer::nowUnix() const {
  auto wall = clock_->Now().wall;
  return std::chrono::floor<std::chrono::seconds>(wall.time_since_epoch()).count();
}

base::Result<std::string> Signer::GenerateChallengeNonce(std::string_view secret) const {
  std::array<uint8_t, 16> raw{};
  if (auto err = random_->Read(raw); !err.ok()) return err;
  auto key = challengeKeyFor(secret);
  if (!key.ok()) return key.error();
  std::string nonce = base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  nonce.push_back(':');
  // The nonce reads random hex, expiry in Unix seconds, signature, split by colons; the signature
  // covers the first two parts with the colon between them.
  nonce += decimal(nowUnix() + kChallengeLifetime.count());
  std::string sig = signHMAC(*key, nonce);
  if (sig.size() != kSignatureLen) return base::Error("challenge nonce: signing failed");
  nonce.push_back(':');
  nonce += sig;
  return nonce;
}

bool Signer::ValidateChallengeNonce(std::string_view secret, std::string_view nonce) const {
  size_t first = nonce.find(':');
  if (first == std::string_view::npos) return false;
  size_t second = nonce.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  // The third part is everything after the second colon, colons included.
  std::string_view signedPart = nonce.substr(0, second);
  std::string_view sig = nonce.substr(second + 1);
  // Checked before the expiry is parsed, so the number comes from text signed under this key.
  if (!signatureMatches(signFor(secret, signedPart), sig)) return false;
  int64_t expiry = 0;
  if (!parseInt(nonce.substr(first + 1, second - first - 1), 10, expiry)) return false;
  // The expiry second itself still counts: a nonce expiring at 1000 passes at 1000 and fails at
  // 1001.
  return expiry >= nowUnix();
}

base::Result<std::string> Signer::GenerateChallengeCookieWithTTL(std::string_view secret, std::string_view clientAddr,
                                                                 std::chrono::nanoseconds ttl) const {
  auto key = challengeKeyFor(secret);
  if (!key.ok()) return key.error();
  auto expiresAt = base::SaturatingAdd(clock_->Now().wall, ttl);
  std::string value = decimal(std::chrono::floor<std::chrono::seconds>(expiresAt.time_since_epoch()).count());
  value.push_back(':');
  // Reduced in the same way when checking, so a client that returns from another port still
  // matches.
  value.append(sanitizeIP(clientAddr));
  std::string sig = signHMAC(*key, value);
  if (sig.size() != kSignatureLen) return base::Error("challenge cookie: signing failed");
  value.push_back(':');
  value += sig;
  return value;
}

bool Signer::ValidateChallengeCookie(std::string_view secret, std::string_view cookie,
                                     std::string_view clientAddr) const {
  // The address may contain colons, so the expiry ends at the first colon and the signature starts
  // after the last: "100:a:b:SIG" is bound to "a:b".
  size_t first = cookie.find(':');
  size_t last = cookie.rfind(':');
  if (first == std::string_view::npos || first == last) return false;
  int64_t expiry = 0;
  if (!parseInt(cookie.substr(0, first), 10, expiry)) return false;
  // The cheap checks come first and can only reject; acceptance still rests on the signature at
  // the end, which covers both expiry and address.
  if (expiry < nowUnix()) return false;
  std::string_view bound = cookie.substr(first + 1, last - first - 1);
  if (bound != sanitizeIP(clientAddr)) return false;
  return signatureMatches(signFor(secret, cookie.substr(0, last)), cookie.substr(last + 1));
}

base::Result<ClickPuzzle> Signer::GenerateClickPuzzleToken(std::string_view secret) const {
  std::array<uint8_t, 16> raw{};
  if (auto err = random_->Read(raw); !err.ok()) return err;
  auto key = challengeKeyFor(secret);
  if (!key.ok()) return key.error();

  uint64_t seed = 0;
  // Takes the first eight bytes with the highest first, so the same random bytes give the same
  // seed on any machine.
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | raw[static_cast<size_t>(i)];
  Draws draw(seed);

  // Colours and shapes in the order of the draw.
  const auto& colors = engine::puzzleColors;
  const auto& shapes = engine::puzzleShapePlurals;
  std::string_view color = colors[draw.Below(colors.size())].name;
  std::string_view shape = shapes[draw.Below(shapes.size())].shape;
  // One to three cells are targets.
  const size_t targets = 1 + draw.Below(3);
  std::array<size_t, 9> perm{};
  std::iota(perm.begin(), perm.end(), size_t{0});
  // A Fisher-Yates shuffle from the end; i + 1 lets an entry stay where it is, which an even
  // shuffle needs.
  for (size_t i = 8; i > 0; --i) std::swap(perm[i], perm[draw.Below(i + 1)]);

  ClickPuzzle p;
  uint16_t mask = 0;
  // Entries of a permutation differ, so exactly targets bits are set. With two targets and perm
  // starting 4, 0 the mask is 0x11, written "0011" in the token.
  for (size_t i = 0; i < targets; ++i) mask = static_cast<uint16_t>(mask | (1u << perm[i]));
  for (size_t idx = 0; idx < 9; ++idx) {
    if (mask & (1u << idx)) {
      p.cells[idx] = {shape, color};
      continue;
    }
    ClickCell c;
    // Other cells may share the target's shape or its colour but not both, otherwise a cell
    // matching the label would count as wrong. The loop ends only if the tables offer a second
    // combination.
    do {
      c.Shape = shapes[draw.Below(shapes.size())].shape;
      c.Color = colors[draw.Below(colors.size())].name;
    } while (c.Shape == shape && c.Color == color);
    p.cells[idx] = c;
  }

  // The token has five parts split by "|": random hex, colour, shape, mask and expiry, the last
  // two in hex. The validator reads mask and expiry by position, so the names must not contain
  // "|".
  p.token = base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  p.token.push_back('|');
  p.token.append(color);
  p.token.push_back('|');
  p.token.append(shape);
  p.token.push_back('|');
  p.token += hexNumber(mask, 4);
  p.token.push_back('|');
  p.token += hexNumber(static_cast<uint64_t>(nowUnix() + kChallengeLifetime.count()), 1);
  std::string message(kPuzzlePrefix);
  message += p.token;
  p.sig = signHMAC(*key, message);
  if (p.sig.size() != kSignatureLen) return base::Error("click puzzle: signing failed");
  p.label.assign(color);
  p.label.push_back(' ');
  p.label.append(engine::puzzleShapePlural(shape));
  return p;
}

bool Signer::ValidateClickPuzzleToken(std::string_view secret, std::string_view token, std::string_view sig,
                                      std::string_view clicked) const {
  std::string message(kPuzzlePrefix);
  message.append(token);
  // Nothing in the token is read until its signature has matched.
  if (!signatureMatches(signFor(secret, message), sig)) return false;

  std::array<std::string_view, 5> parts;
  size_t start = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == parts.size() - 1) {
      parts[i] = token.substr(start);  // the last part keeps any further "|"
      break;
    }
    size_t bar = token.find('|', start);
    if (bar == std::string_view::npos) return false;
    parts[i] = token.substr(start, bar - start);
    start = bar + 1;
  }
  int64_t expiry = 0;
  if (!parseInt(parts[4], 16, expiry) || expiry < nowUnix()) return false;
  uint16_t mask = 0;
  if (!parseInt(parts[3], 16, mask)) return false;

  // No selection is right only if no cell was a target.
  if (clicked.empty()) return mask == 0;
  uint16_t got = 0;
  size_t pos = 0;
  // The "<=" lets an empty piece after a trailing comma be read and skipped: "0, 4," gives the
  // bits 0 and 4, so got is 0x11.
  while (pos <= clicked.size()) {
    size_t comma = clicked.find(',', pos);
    std::string_view piece =
        clicked.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    piece = base::TrimSpace(piece);
    if (!piece.empty()) {
      int idx = 0;
      // The range is checked before the shift, and one bad index rejects the whole answer.
      if (!parseInt(piece, 10, idx) || idx < 0 || idx > 8) return false;
      // Setting a bit twice changes nothing, so a repeated index counts once and the order is
      // free.
      got = static_cast<uint16_t>(got | (1u << idx));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // The sets must be equal: a missed target fails just as an extra cell does.
  return got == mask;
}

}  // namespace quarn::agent::gate::challenge
