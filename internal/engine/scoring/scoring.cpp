/*
 * Turns the evidence a detector gathers into a score, two threshold flags and a severity.
 * ScoreDetector drives a call: it picks a policy, resolves thresholds and the method multiplier,
 * runs the collector, then passes its records through CollapseEvidence and FinishScore. That order
 * matters, because FinishScore reads the thresholds and the sorted evidence already stored in the
 * result. The one state kept between calls is a per-thread cache of built-in policies.
 */
#include "internal/engine/scoring/scoring.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/base/text.h"

namespace quarn::engine {

const FamilyConstants kSQLFamily{3.6, 2.0, 1.0, 1.15, 1.1, 1.1, 1.1, false};
const FamilyConstants kXSSFamily{3.2, 1.8, 1.0, 1.12, 1.08, 1.08, 1.05, true};
const FamilyConstants kCMDFamily{3.0, 1.5, 1.0, 1.15, 1.1, 1.1, 1.1, false};
const FamilyConstants kLFIFamily{3.0, 1.3, 1.0, 1.1, 1.1, 1.1, 1.05, false};
const FamilyConstants kSSRFFamily{2.5, 1.5, 1.1, 1.15, 1.1, 1.1, 1.05, false};

SemanticPolicy BuiltinPolicy(const FamilyConstants& fc) {
  SemanticPolicy p;
  p.BlockThreshold = fc.defaultBlock;
  p.SoftThreshold = fc.defaultSoft;
  p.MethodRisk = {{"GET", fc.riskGet}, {"POST", fc.riskPost}, {"PUT", fc.riskPut},
                  {"PATCH", fc.riskPatch}, {"DELETE", fc.riskDelete}};
  return p;
}

SemanticEvidence NewEvidence(std::string signal, double confidence, double weight, std::string location,
                             std::string_view context) {
  if (confidence < 0) confidence = 0;
  if (confidence > 1) confidence = 1;
  // Trimming comes before the cut, so leading white space does not use up the 160 bytes.
  std::string_view ctx = base::TrimSpace(context);
  if (ctx.size() > 160) ctx = ctx.substr(0, 160);
  return SemanticEvidence{std::move(signal), confidence, weight, std::move(location), std::string(ctx)};
}

std::vector<SemanticEvidence> CollapseEvidence(const std::vector<SemanticEvidence>& in) {
  std::vector<SemanticEvidence> out;
  out.reserve(in.size());
  for (const SemanticEvidence& e : in) {
    auto it = std::find_if(out.begin(), out.end(), [&](const SemanticEvidence& o) { return o.Signal == e.Signal; });
    if (it == out.end()) {
      out.push_back(e);
    } else if (e.Confidence * e.Weight > it->Confidence * it->Weight) {
      *it = e;
    }
  }
  // Signals are unique by now, so the name settles equal products and the order does not depend on
  // how the detector emitted its records.
  std::stable_sort(out.begin(), out.end(), [](const SemanticEvidence& a, const SemanticEvidence& b) {
    double pa = a.Confidence * a.Weight, pb = b.Confidence * b.Weight;
    if (pa != pb) return pa > pb;
    return a.Signal < b.Signal;
  });
  return out;
}

std::pair<double, double> ResolveThresholds(const FamilyConstants& fc, const SemanticPolicy& policy,
                                            std::string_view method, std::string_view route) {
  double b = policy.BlockThreshold, s = policy.SoftThreshold;
  // Written as !(x > 0) so that a NaN also takes the default.
  if (!(b > 0)) b = fc.defaultBlock;
  if (!(s > 0)) s = fc.defaultSoft;
  // The early clamp shows when an override raises the block threshold: with policy block 2 and
  // soft 3, soft becomes 2 here and stays 2 after a method entry sets block to 4, where other
  // families would end with 3.
  if (fc.clampSoftEarly) s = std::min(b, s);
  std::string m = base::ToUpper(base::TrimSpace(method));
  std::string r = base::ToLower(base::TrimSpace(route));
  // The method is upper-cased but the key is not, so an entry keyed "post" is not found.
  if (auto it = policy.MethodThreshold.find(m); it != policy.MethodThreshold.end()) {
    if (it->second.Block > 0) b = it->second.Block;
    if (it->second.Soft > 0) s = it->second.Soft;
  }
  // Every matching prefix applies in the map's key order and the last one wins, field by field.
  // For lower-case keys "/api" comes before "/api/admin", so the longer prefix overrides the
  // shorter.
  for (const auto& [key, pair] : policy.RouteThreshold) {
    if (key.empty()) continue;
    if (!base::HasPrefix(r, base::ToLower(key))) continue;
    if (pair.Block > 0) b = pair.Block;
    if (pair.Soft > 0) s = pair.Soft;
  }
  return {b, std::min(b, s)};
}

double ResolveRiskMultiplier(const SemanticPolicy& policy, std::string_view method) {
  std::string m = base::ToUpper(base::TrimSpace(method));
  auto it = policy.MethodRisk.find(m);
  if (it != policy.MethodRisk.end() && it->second > 0) return it->second;
  // A method without a positive entry gets a neutral 1.0, not the family's built-in multiplier.
  return 1.0;
}

std::string SeverityFor(double score, double blockThreshold) {
  double ratio = score / blockThreshold;
  if (ratio >= 1.25) return "critical";
  if (ratio >= 1.0) return "high";
  if (ratio >= 0.6) return "medium";
  return "low";
}

SemanticResult EarlyResult(std::string raw, std::string normalized) {
  SemanticResult r;
  r.Raw = std::move(raw);
  r.Normalized = std::move(normalized);
  r.Severity = "low";
  return r;
}

// Expects collapsed evidence, since the front record names the top signal. For SQL on POST with
// built-in values, one record of 0.9 x 3.0 gives 2.7 x 1.15 = 3.105: over soft 2.0, under block
// 3.6, ratio about 0.86, so "medium".
void FinishScore(SemanticResult& result, double multiplier) {
  double sum = 0;
  for (const SemanticEvidence& e : result.Evidence) sum += e.Weight * e.Confidence;
  result.Score = result.Evidence.empty() ? 0 : sum * multiplier;
  result.BlockHit = !result.Evidence.empty() && result.Score >= result.BlockThreshold;
  result.SoftHit = !result.Evidence.empty() && result.Score >= result.SoftThreshold;
  result.TopSignal = result.Evidence.empty() ? std::string() : result.Evidence.front().Signal;
  result.Severity = result.Evidence.empty() ? std::string("low") : SeverityFor(result.Score, result.BlockThreshold);
}

void ScoreDetector(const FamilyConstants& fc, SemanticResult& result, std::string_view method, std::string_view route,
                   std::string_view location, const SemanticPolicy* policy,
                   const std::function<void(const std::string& location, std::vector<SemanticEvidence>& out)>& collect) {
  if (policy == nullptr) {
    // The built-in policy of each family, made once per thread: building its
    // method map on every call cost six allocations.
    // Keyed by the constants' values, not their address.
    thread_local std::vector<std::pair<FamilyConstants, SemanticPolicy>> builtins;
    // clampSoftEarly is left out because BuiltinPolicy does not read it; ResolveThresholds takes
    // it from fc itself.
    auto sameDefaults = [&](const FamilyConstants& o) {
      return o.defaultBlock == fc.defaultBlock && o.defaultSoft == fc.defaultSoft && o.riskGet == fc.riskGet &&
             o.riskPost == fc.riskPost && o.riskPut == fc.riskPut && o.riskPatch == fc.riskPatch &&
             o.riskDelete == fc.riskDelete;
    };
    auto it = std::find_if(builtins.begin(), builtins.end(), [&](const auto& b) { return sameDefaults(b.first); });
    if (it == builtins.end()) {
      builtins.emplace_back(fc, BuiltinPolicy(fc));
      it = builtins.end() - 1;
    }
    // Points into the vector, so a later insertion on this thread may invalidate it. The policy is
    // last read before collect runs.
    policy = &it->second;
  }
  auto [block, soft] = ResolveThresholds(fc, *policy, method, route);
  double multiplier = ResolveRiskMultiplier(*policy, method);
  std::string loc = location.empty() ? std::string("payload") : std::string(location);
  result.BlockThreshold = block;
  result.SoftThreshold = soft;
  std::vector<SemanticEvidence> raw;
  collect(loc, raw);
  result.Evidence = CollapseEvidence(raw);
  FinishScore(result, multiplier);
}

std::string PrefixedMatchDetail(std::string_view prefix, std::string_view signal) {
  // A signal of white space alone also gives an empty result, while the prefix keeps its case:
  // "sql:" with " UNION " gives "sql:union".
  std::string s = base::ToLower(base::TrimSpace(signal));
  if (s.empty()) return {};
  return std::string(prefix) + s;
}

}  // namespace quarn::engine
