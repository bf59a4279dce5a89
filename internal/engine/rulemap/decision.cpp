/*
 * Scores matched rule ids against a table keyed by id / 1000 and turns the total into an action.
 * An id passes the duplicate check, the skip list, the row lookup and the sensitivity gate, in
 * that order, before it can add to the score. The thresholds are compared after the loop, against
 * the finished sum. Category collection uses the same table but applies none of those gates.
 */
#include "internal/engine/rulemap/decision.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace quarn::engine {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// BaseScore x Confidence truncated toward zero, clamped to the 64-bit range.
int64_t contribution(int64_t base, double confidence) {
  double x = static_cast<double>(base) * confidence;
  // NaN fails both range comparisons below and would reach the integer cast, where its result is
  // undefined.
  if (std::isnan(x)) return 0;
  x = std::trunc(x);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (x >= 9223372036854775808.0) return kMax;
  // Strictly less, unlike the upper bound, because -2^63 itself fits in the type.
  if (x < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(x);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum can overflow only when both operands share a sign, so the sign of b tells which end was
  // passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

bool skippedID(int64_t id) {
  if (id / 1000 == 901) return true;
  // The remainder keeps the sign of the id: -942011 gives -11, which is outside 10 to 18, so that
  // id is not skipped.
  int64_t last = id % 1000;
  return last >= 10 && last <= 18;
}

}  // namespace

RuleDecision DecisionEngine(const std::vector<int64_t>& ruleIDs, const RuleMap& ruleMap, int64_t userSensitivity,
                            int64_t blockThreshold, int64_t logThreshold) {
  RuleDecision d;
  if (ruleIDs.empty()) return d;
  std::unordered_set<int64_t> seen;
  seen.reserve(ruleIDs.size() * 2);
  for (int64_t id : ruleIDs) {
    if (seen.contains(id)) continue;
    if (skippedID(id)) continue;
    // Recorded before the row lookup, so a repeated id is also listed once among the suppressed
    // ones.
    seen.insert(id);
    auto it = ruleMap.find(id / 1000);
    if (it == ruleMap.end()) continue;
    const RuleMeta& row = it->second;
    if (row.Sensitivity > userSensitivity) {
      d.SuppressedRuleIDs.push_back(id);
      if (!row.Category.empty() && std::find(d.SuppressedCategories.begin(), d.SuppressedCategories.end(),
                                             row.Category) == d.SuppressedCategories.end())
        d.SuppressedCategories.push_back(row.Category);
      continue;
    }
    // The id is listed even when its contribution truncates to 0, and that alone is enough for
    // action 1 below.
    if (row.BaseScore > 0) {
      d.RuleIDs.push_back(id);
      d.Score = saturatingAdd(d.Score, contribution(row.BaseScore, row.Confidence));
    }
  }
  // A threshold below 1 switches its comparison off; otherwise a score of 0 would reach a
  // threshold of 0.
  if (blockThreshold >= 1 && d.Score >= blockThreshold) {
    d.Action = 2;
  } else if ((logThreshold >= 1 && d.Score >= logThreshold) || !d.RuleIDs.empty()) {
    d.Action = 1;
  }
  return d;
}

std::vector<std::string> categoriesFromRuleIDs(const std::vector<int64_t>& ruleIDs, const RuleMap& ruleMap) {
  std::vector<std::string> out;
  for (int64_t id : ruleIDs) {
    auto it = ruleMap.find(id / 1000);
    if (it == ruleMap.end() || it->second.Category.empty()) continue;
    out.push_back(it->second.Category);
  }
  // std::unique drops adjacent equals only, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quarn::engine
