// The secure random source of the challenge artefacts. It is a small
// interface so that tests can make it fail or replay fixed bytes; production
// code uses SecureRandom() (OpenSSL's RAND_bytes). Implementations must be
// safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/result.h"

namespace quarn::agent::gate::challenge {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out completely, or returns an error and leaves nothing usable.
  virtual base::Error Read(std::span<uint8_t> out) const = 0;
};

// The process's cryptographically secure source (shared, stateless).
std::shared_ptr<const RandomSource> SecureRandom();

}  // namespace quarn::agent::gate::challenge
