// Signed, stateless challenge artefacts: the expiring nonce of the JavaScript
// and CAPTCHA checks, the clearance cookie bound to a client address, and the
// click puzzle (random 3 x 3 grid, signed token, answer check).
//
// Every artefact is signed with HMAC-SHA-256 under the challenge key, which is
// SHA-256 of a fixed label, ":" and the operator's secret key, so agents that
// share a secret accept each other's artefacts. An empty secret would make the
// key derivable from public text; such a secret signs with a random key of
// this process instead (logged once as a warning), so its artefacts are
// refused after a restart and by other agents. No key is ever logged.
//
// Nothing is stored: an artefact is valid for whoever presents it unchanged
// before it expires. Validation never fails loudly: a malformed, foreign,
// re-signed or expired artefact gives false. Time is read once per operation
// from the injected clock; random bytes come from the injected source.
// A Signer is immutable and safe to use from any number of threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/gate/challenge/random.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace quarn::agent::gate::challenge {

// Lifetime of a nonce and of a puzzle.
inline constexpr std::chrono::seconds kChallengeLifetime{300};

// One cell of the puzzle grid: a shape name ("circle", "square", "triangle",
// "star") and a colour name ("red", "blue", "green", "yellow", "purple").
struct ClickCell {
  std::string_view Shape;
  std::string_view Color;
  friend bool operator==(const ClickCell&, const ClickCell&) = default;
};

struct ClickPuzzle {
  std::string token;               // random|colour|shape|mask|expiry
  std::string sig;                 // 64 hex digits over "cpuzzle:" + token
  std::string label;               // "<colour> <shape plural>", e.g. "red circles"
  std::array<ClickCell, 9> cells;  // row by row
};

class Signer {
 public:
  explicit Signer(std::shared_ptr<const base::Clock> clock = base::SystemClock(),
                  std::shared_ptr<const RandomSource> random = SecureRandom());

  // "<32 hex random>:<expiry>:<64 hex signature>", expiring 300 s from now.
  base::Result<std::string> GenerateChallengeNonce(std::string_view secret) const;
  // Genuine and expiry at or after now.
  bool ValidateChallengeNonce(std::string_view secret, std::string_view nonce) const;

  // "<expiry>:<sanitised address>:<64 hex signature>". Fails only when no
  // key can be made (OpenSSL failing).
  base::Result<std::string> GenerateChallengeCookieWithTTL(std::string_view secret, std::string_view clientAddr,
                                                           std::chrono::nanoseconds ttl) const;
  // Not expired, bound to sanitizeIP(clientAddr) and genuine, checked in that order.
  bool ValidateChallengeCookie(std::string_view secret, std::string_view cookie, std::string_view clientAddr) const;

  // A fresh puzzle with 1 to 3 target cells.
  base::Result<ClickPuzzle> GenerateClickPuzzleToken(std::string_view secret) const;
  // True when the clicked indexes (comma-separated decimal, blanks and empty
  // pieces ignored) are exactly the token's target cells.
  bool ValidateClickPuzzleToken(std::string_view secret, std::string_view token, std::string_view sig,
                                std::string_view clicked) const;

 private:
  int64_t nowUnix() const;

  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const RandomSource> random_;
};

using ChallengeKey = std::array<uint8_t, 32>;

// SHA-256 of the fixed label, ":" and the secret (an empty secret included).
ChallengeKey deriveChallengeHMACKey(std::string_view secret);
// HMAC-SHA-256 of message under key as 64 lower-case hex digits.
std::string signHMAC(const ChallengeKey& key, std::string_view message);
// "a.b.c.d:port" (exactly one colon, not first) gives the part before the
// colon; anything else is returned unchanged.
std::string_view sanitizeIP(std::string_view addr);

// The key that signs for this secret: the derived key, or for an empty secret
// the process key (made on first use with the one-time warning). Fails only
// when OpenSSL cannot make the key.
base::Result<ChallengeKey> challengeKeyFor(std::string_view secret);
// Forgets the process key so the next empty secret makes (and announces) a
// new one, as a restart would. Tests only.
void resetProcessKeyForTest();

}  // namespace quarn::agent::gate::challenge
