// Analysis executors: one complete, ready-to-run analysis set-up.
//
// A localExecutor is never changed after it is built; whoever needs another
// set-up builds a changed copy and publishes it (see executor_holder.h).
// Analyze may be called from any number of threads at once: each call reads
// the shared, never-changed cfg in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/runtime/config.h"
#include "internal/application/analyze.h"
#include "internal/application/analyze_config.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/engine/rulemap/rulemap.h"

namespace quarn::agent::runtime {

struct localExecutor {
  application::AnalyzeConfig cfg;
  // The rule map's challenge settings; absent when the document has no usable section.
  std::shared_ptr<const engine::ChallengeConfig> Challenge;

  // Analyze of the analysis core over a copy of cfg. Waits on its own
  // detector tasks and has no bound on its cost (the rule engine): on an I/O
  // thread run only its first stage (application::AnalyzeFirstStage) of a
  // small request; the rest goes to a worker (WorkerPool).
  domain::AnalysisResult Analyze(const base::Context& ctx, const domain::IncomingRequest& req) const {
    return application::Analyze(ctx, req, cfg);
  }
};

// The largest body an I/O loop analyses itself, up to the rule engine (the
// request pipeline, the agent HTTP API); a larger one goes whole to a worker.
// Measured with bench/pipeline_bench.cpp (benign form POST with browser
// headers, built-in rule map, Release, on a loaded 8-processor host):
// preparation and first stage take 14 us of processor time without a body,
// 62 us at 2 KiB, 83 us at 4 KiB, 165 us at 8 KiB and 350 us at 16 KiB; a
// hop to the pool and back takes 6 us at the median and 95 us at the 99th
// percentile with the workers partly busy (BM_PoolHopBusy). Up to 4 KiB the
// loop spends on one body no more than the tail of a hand-over would cost
// that request, so its other connections wait no longer than that; beyond
// it the body's own cost grows past the hop's.
inline constexpr size_t kInlineBodyBytes = 4096;

// The five settings of the SecLang engine, in NewWAF's order.
struct WAFConfig {
  std::string SetupFile;
  std::string RulesGlob;
  int64_t RequestBodyLimit = 1048576;
  int64_t RequestBodyInMemoryLimit = 0;  // 0: the body limit
  int64_t ResponseBodyLimit = 0;         // 0: no response body access
};

// The global executor, built once at start from the configuration file
// (config::Load, with the CRS and GeoIP paths the command line exported),
// the bot-list environment hand-off, the rule map of cfg.RulesPath and the
// record's sensitivity and project id. Errors: "load app config: %w", the
// rule-map loader's error unchanged, "init local WAF engine: %w". A failed
// build leaves nothing behind but the bot-list environment writes.
base::Result<localExecutor> buildLocalExecutor(const Config& cfg);

// The trimmed path's rule map (LoadRuleMapFromFile, errors unchanged); for an
// empty path the built-in document.
base::Result<engine::LoadResult> loadRuleConfig(std::string_view rulesPath);

// Trimmed and lower-cased: "1"/"safe" 1, "3"/"aggressive" 3, anything else 2.
int64_t parseSensitivity(std::string_view s);

// Setup file and rules glob resolved against crsDir; limits 1 MiB, 0, 0.
WAFConfig buildWAFConfig(const std::string& crsDir, const std::string& setupFile, const std::string& rulesGlob);

// "" for an empty path; path unchanged when absolute or dir is empty; else
// dir + "/" + path, cleaned lexically.
std::string resolveCRSPath(std::string_view dir, std::string_view path);

}  // namespace quarn::agent::runtime
