// The rule-based decision: matched rule ids in, score, action and the ids
// set aside by sensitivity out. Pure; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/engine/rulemap/rulemap.h"

namespace quarn::engine {

struct RuleDecision {
  int64_t Action = 0;  // 0 allow, 1 log, 2 block
  int64_t Score = 0;
  std::vector<int64_t> RuleIDs;            // scored, first appearance order
  std::vector<int64_t> SuppressedRuleIDs;  // input order
  std::vector<std::string> SuppressedCategories;  // distinct, first appearance order
};

// Each id counts through the row of its rule file (id / 1000). Ids of rule
// file 901 and ids whose last three digits are 010 to 018 (set-up and
// paranoia-level gates) never count. A row more sensitive than the
// application suppresses the id; otherwise a positive base score adds
// BaseScore x Confidence, truncated toward zero. The per-id contribution and
// the sum saturate at the 64-bit range (a NaN contribution counts 0).
RuleDecision DecisionEngine(const std::vector<int64_t>& ruleIDs, const RuleMap& ruleMap, int64_t userSensitivity,
                            int64_t blockThreshold, int64_t logThreshold);

// Distinct non-empty categories of the ids' rule files, ascending byte order.
std::vector<std::string> categoriesFromRuleIDs(const std::vector<int64_t>& ruleIDs, const RuleMap& ruleMap);

}  // namespace quarn::engine
