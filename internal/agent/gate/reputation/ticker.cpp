/*
 * Runs the callback on the calling thread, blocking in WaitFor between runs until that returns
 * false.
 */
#include "internal/agent/gate/reputation/ticker.h"

namespace quarn::agent::gate::reputation {

void runEvery(const base::Context& ctx, std::chrono::nanoseconds interval, const std::function<void()>& work) {
  using clock = std::chrono::steady_clock;
  if (interval.count() <= 0) interval = std::chrono::hours(24);
  work();
  auto next = clock::now() + interval;
  for (;;) {
    // With 10 s ticks, work lasting from 10 s to 25 s moves next to 30 s.
    const auto now = clock::now();
    while (next <= now) next += interval;
    if (!ctx.WaitFor(next - now)) return;
    work();
  }
}

}  // namespace quarn::agent::gate::reputation
