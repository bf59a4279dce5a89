/*
 * Supplies random bytes from OpenSSL through one shared object and reports failure as an error.
 */
#include "internal/agent/gate/challenge/random.h"

#include <openssl/rand.h>

#include <climits>

namespace quarn::agent::gate::challenge {
namespace {

class OpenSSLRandom final : public RandomSource {
 public:
  base::Error Read(std::span<uint8_t> out) const override {
    // RAND_bytes takes its length as an int, so a larger size would be changed by the cast below.
    if (out.size() > static_cast<size_t>(INT_MAX)) return base::Error("random source: request too large");
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      return base::Error("random source: RAND_bytes failed");
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<const RandomSource> SecureRandom() {
  // Built on the first call; C++ makes this initialisation safe between threads.
  static const auto source = std::make_shared<const OpenSSLRandom>();
  return source;
}

}  // namespace quarn::agent::gate::challenge
