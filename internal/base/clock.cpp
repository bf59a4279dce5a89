/*
 * Reads the system and steady clocks through one shared instance, built on first use; C++ makes
 * that initialisation thread-safe.
 */
#include "internal/base/clock.h"

namespace quarn::base {
namespace {
class RealClock final : public Clock {
 public:
  ClockReading Now() const override {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
};
}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace quarn::base
