// Time readings that carry both a wall-clock and a monotonic part: the wall
// part is what gets reported, the monotonic part is what gets compared, so a
// change of the system clock neither lengthens nor shortens a window or block.
// Clocks are injectable so tests can move time by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quarn::base {

struct ClockReading {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockReading Now() const = 0;
};

// The process clock (shared, stateless).
std::shared_ptr<Clock> SystemClock();

// A clock that stands still until advanced. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                         std::chrono::seconds(1700000000)})
      : wallStart_(start) {}
  ClockReading Now() const override {
    auto off = std::chrono::nanoseconds(offsetNs_.load());
    return {wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(off),
            std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + off};
  }
  void Advance(std::chrono::nanoseconds d) { offsetNs_ += d.count(); }

 private:
  std::chrono::system_clock::time_point wallStart_;
  std::atomic<int64_t> offsetNs_{0};
};

// Seconds as a duration without overflow: values beyond about 292 years saturate.
inline std::chrono::nanoseconds SaturatingSeconds(int64_t seconds) {
  constexpr int64_t kMax = INT64_MAX / 1000000000;
  if (seconds > kMax) return std::chrono::nanoseconds(INT64_MAX);
  if (seconds < -kMax) return std::chrono::nanoseconds(INT64_MIN);
  return std::chrono::nanoseconds(seconds * 1000000000);
}

// t + d, saturating at the ends of the representable range.
template <class TimePoint>
TimePoint SaturatingAdd(TimePoint t, std::chrono::nanoseconds d) {
  using Dur = typename TimePoint::duration;
  int64_t base = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t add = d.count();
  int64_t sum;
  if (__builtin_add_overflow(base, add, &sum)) sum = add > 0 ? INT64_MAX : INT64_MIN;
  return TimePoint(std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(sum)));
}

}  // namespace quarn::base
