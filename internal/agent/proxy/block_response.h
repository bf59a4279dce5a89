// Block pages: the 403 answer for a request that the analysis blocked on a
// route in block mode. The page kind follows the verdict's analysis method
// ("policy", "geo", anything else a WAF page); its format (HTML, JSON, XML)
// and an optional custom template come from the challenge configuration.
// Pure functions over immutable inputs: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/rulemap/policy_sections.h"

namespace quarn::agent::proxy {

struct BlockResponse {
  std::string body;
  std::string_view contentType;  // "...; charset=utf-8"
};

// The caller answers 403 with exactly this content type and body, and sets no
// other header. cfg may be null (built-in HTML pages).
BlockResponse buildBlockResponse(int64_t score, const std::vector<std::string>& categories,
                                 std::string_view analyzeMethod, std::string_view matchDetail,
                                 const engine::ChallengeConfig* cfg, std::string_view cwe,
                                 std::string_view message);

}  // namespace quarn::agent::proxy
