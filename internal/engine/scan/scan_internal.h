// The step machinery of the semantic scan, visible to its tests.
#pragma once

#include <span>
#include <string_view>

#include "internal/engine/scan/scan.h"

namespace quarn::engine {

// One family of the scan: whether it is on for a configuration, and its step
// (the detector call and the mapping of a hit to score, reason and detail).
struct scanStep {
  const char* family;
  bool (*runs)(const SemanticConfig&);
  semanticResult (*run)(std::string_view text, const SemanticConfig&);
};

// The families this build has, in step order.
std::span<const scanStep> registeredScanSteps();

// Runs the steps that are on for `config` over an already trimmed, non-empty
// text: one on the caller's thread, two or more as joined tasks. The best
// result by strictly greater score, in step order.
semanticResult runScanSteps(std::string_view text, const SemanticConfig& config, std::span<const scanStep> steps);

}  // namespace quarn::engine
