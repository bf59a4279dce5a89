// The step machinery of the semantic scan, visible to its tests.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/regex.h"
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
  // The step as a scan on the calling thread runs it: through the detector's
  // scan entry, told the joining line feed (or kNoJoin) and, for a step with
  // `gate`, that gate's answer on the text (its first kGatedInputBytes bytes).
  // The scan matches the gates of all such steps in one pass: patterns that
  // rarely match, since one match anywhere costs a second pass. Null: `run`
  // or `runJoined`. `rows`: the answers of `rowPatterns` on the text from
  // that same pass (bit i: pattern i), absent when the pass did not match
  // them.
  semanticResult (*runGated)(std::string_view text, const SemanticConfig&, size_t joinAt,
                             std::optional<bool> gateMatched, std::optional<uint64_t> rows) = nullptr;
  const base::Regex& (*gate)() = nullptr;
  // Patterns the step matches as a set on every text that passes its gate
  // (the command family's fallback rows), in bit order; the scan's one pass
  // matches them beside the gates, so such a text is read once
  // instead of twice. Null, or empty (a table that did not build): none.
  std::vector<std::string_view> (*rowPatterns)() = nullptr;
};

// No line feed of the caller's in the text.
inline constexpr size_t kNoJoin = static_cast<size_t>(-1);

// The families this build has, in step order.
std::span<const scanStep> registeredScanSteps();

// How many gates the one pass of an inline scan matches: those of the
// registered steps that name one; 0 when that set could not be built (every
// step then matches its own).
size_t registeredGateCount();

// How many row patterns (see scanStep::rowPatterns) that pass matches beside
// the gates; 0 when it matches none.
size_t registeredRowCount();

// How a scan runs its steps. Every mode gives the same result: slots are
// filled per step and picked in step order.
enum class scanMode {
  // What measurement chose: every step on the calling thread, at every size.
  // Tasks shorten one large scan by less than they cost: the families with a
  // gate read at most kGatedInputBytes, so the slowest step bounds the wall
  // time, and the woken threads burn more CPU than they save (BM_ScanModes
  // in bench/analyze_bench.cpp). Under load, when many requests run at once,
  // the pool's other threads are better spent on other requests.
  automatic,
  // Every step on the calling thread, one after the other.
  inlineSteps,
  // One task per step whenever two or more steps run.
  taskSteps,
};

// An inline scan matches the gates of the steps that have one in a single
// pass and hands each step its answer; the task path lets every step match its
// own gate (the differential tests compare the two).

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
