// The refresh rhythm of the checkers: work at once, then on every tick of
// `interval` until ctx ends. Ticks keep their rhythm; work that overruns a
// tick skips to the following one, so runs never overlap. A zero or
// negative interval counts as 24 h.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/context.h"

namespace quarn::agent::gate::reputation {

void runEvery(const base::Context& ctx, std::chrono::nanoseconds interval, const std::function<void()>& work);

}  // namespace quarn::agent::gate::reputation
