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
  // For a text that joins two texts with a line feed of the caller's (the
  // whole request: URI, line feed, body), the step told where that line feed
  // is; null: `run` serves that text too.
  semanticResult (*runJoined)(std::string_view text, const SemanticConfig&, size_t joinAt) = nullptr;
};

// No line feed of the caller's in the text.
inline constexpr size_t kNoJoin = static_cast<size_t>(-1);

// The families this build has, in step order.
std::span<const scanStep> registeredScanSteps();

// How a scan runs its steps. Every mode gives the same result: slots are
// filled per step and picked in step order.
enum class scanMode {
  // By the text's size: on the calling thread below kInlineScanBytes, one
  // task per step from there on.
  automatic,
  // Every step on the calling thread, one after the other.
  inlineSteps,
  // One task per step whenever two or more steps run.
  taskSteps,
};

// Below this many bytes (of the trimmed text) the steps of a scan run on the
// calling thread: waking the task library's threads then costs more than the
// detectors themselves. Measured with BM_ScanModes in bench/analyze_bench.cpp.
inline constexpr size_t kInlineScanBytes = 16 * 1024;

// Runs the steps that are on for `config` over an already trimmed, non-empty
// text: one on the caller's thread; two or more inline or as joined tasks by
// `mode`. The best result by strictly greater score, in step order.
// `joinAt`: the offset in `text` of the line feed that joins two texts, or
// kNoJoin.
semanticResult runScanSteps(std::string_view text, const SemanticConfig& config, std::span<const scanStep> steps,
                            scanMode mode = scanMode::automatic, size_t joinAt = kNoJoin);

// SemanticScan with the given step mode. `joinAt` is the offset in `text`
// (before trimming) of a line feed that the caller put between two texts, or
// kNoJoin; the command step does not read it as a line break.
semanticResult semanticScanIn(std::string_view text, const SemanticConfig& config, scanMode mode,
                              size_t joinAt = kNoJoin);

}  // namespace quarn::engine
