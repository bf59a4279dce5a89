// The rule engine behind the analysis: one transaction per request over a
// shared, read-only engine instance, returning the ids of the matched rules.
// Safe for concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/types.h"
#include "internal/waf/waf.h"

namespace quarn::wafanalyzer {

class RuleEngineAnalyzer final : public domain::WAFAnalyzer {
 public:
  explicit RuleEngineAnalyzer(std::shared_ptr<waf::Engine> engine) : WAF(std::move(engine)) {}

  base::Result<std::vector<int64_t>> Analyze(const base::Context& ctx, const domain::IncomingRequest& req) override;

  std::shared_ptr<waf::Engine> WAF;
};

// "203.0.113.7:8080" -> {"203.0.113.7", 8080}; a bare IP (v4 or v6) or a text
// without ":" comes back whole with port 0; "[2001:db8::1]:443" keeps its brackets.
std::pair<std::string, int> parseRemoteAddr(const std::string& addr);

}  // namespace quarn::wafanalyzer
