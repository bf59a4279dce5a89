// Analyze with a chosen way of running the semantic scans, for the tests that
// compare the inline and the task paths.
#pragma once

#include "internal/application/analyze.h"
#include "internal/engine/scan/scan_internal.h"

namespace quarn::application {

// Analyze with the scans' steps (and the part scans) run by `mode`:
// automatic is what Analyze does. Every mode gives the same result.
domain::AnalysisResult analyzeWithScanMode(const base::Context& ctx, const domain::IncomingRequest& req,
                                           const AnalyzeConfig& cfg, engine::scanMode mode);

}  // namespace quarn::application
