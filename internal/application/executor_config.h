// The analysis configuration an executor builds from one parsed rule map:
// thresholds, body limit and sections from the document, fresh in-memory
// stores, the SSRF blocklist, the SIEM sender when the document enables one,
// and the prepared semantic settings.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/application/analyze_config.h"
#include "internal/domain/types.h"
#include "internal/engine/rulemap/rulemap.h"

namespace quarn::application {

AnalyzeConfig ConfigFromLoadResult(const engine::LoadResult& lr, std::shared_ptr<domain::WAFAnalyzer> waf,
                                   int64_t sensitivity, std::shared_ptr<domain::GeoLookup> geoLookup = nullptr,
                                   std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace quarn::application
