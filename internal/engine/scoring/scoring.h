// The verdict scheme every semantic detector shares.
//
// A finding is an evidence record (signal, confidence, weight). Records are
// collapsed to one per signal, their confidence x weight products summed and
// scaled by a per-method risk multiplier; the block and soft thresholds,
// resolved from the detector's policy, turn the score into two flags, and the
// ratio score / block threshold gives a severity.
//
// Everything here is pure and thread-safe. Each family supplies its constants
// as a `FamilyConstants`; the record layouts are shared by all families.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::engine {

struct SemanticEvidence {
  std::string Signal;
  double Confidence = 0;
  double Weight = 0;
  std::string Location;
  std::string Context;
};

struct SemanticResult {
  std::string Raw;
  std::string Normalized;
  std::vector<SemanticEvidence> Evidence;
  double Score = 0;
  std::string Severity;
  bool BlockHit = false;
  bool SoftHit = false;
  std::string TopSignal;
  double BlockThreshold = 0;
  double SoftThreshold = 0;
};

struct SemanticThresholds {
  double Block = 0;
  double Soft = 0;
};

// Map keys are held as the rule map writes them; the detectors adapt the case
// of the method and route, never of the keys.
struct SemanticPolicy {
  double BlockThreshold = 0;
  double SoftThreshold = 0;
  std::map<std::string, SemanticThresholds> MethodThreshold;
  std::map<std::string, SemanticThresholds> RouteThreshold;
  std::map<std::string, double> MethodRisk;
};

// One layout under one name per family.
using SQLSemanticEvidence = SemanticEvidence;
using XSSSemanticEvidence = SemanticEvidence;
using CMDSemanticEvidence = SemanticEvidence;
using LFISemanticEvidence = SemanticEvidence;
using SSRFSemanticEvidence = SemanticEvidence;
using PHPSemanticEvidence = SemanticEvidence;
using PySemanticEvidence = SemanticEvidence;
using JavaSemanticEvidence = SemanticEvidence;
using SQLSemanticResult = SemanticResult;
using XSSSemanticResult = SemanticResult;
using CMDSemanticResult = SemanticResult;
using LFISemanticResult = SemanticResult;
using SSRFSemanticResult = SemanticResult;
using PHPSemanticResult = SemanticResult;
using PySemanticResult = SemanticResult;
using JavaSemanticResult = SemanticResult;
using SQLSemanticPolicy = SemanticPolicy;
using XSSSemanticPolicy = SemanticPolicy;
using CMDSemanticPolicy = SemanticPolicy;
using LFISemanticPolicy = SemanticPolicy;
using SSRFSemanticPolicy = SemanticPolicy;
using PHPSemanticPolicy = SemanticPolicy;
using PySemanticPolicy = SemanticPolicy;
using JavaSemanticPolicy = SemanticPolicy;
using SQLSemanticThresholds = SemanticThresholds;
using XSSSemanticThresholds = SemanticThresholds;
using CMDSemanticThresholds = SemanticThresholds;
using LFISemanticThresholds = SemanticThresholds;
using SSRFSemanticThresholds = SemanticThresholds;
using PHPSemanticThresholds = SemanticThresholds;
using PySemanticThresholds = SemanticThresholds;
using JavaSemanticThresholds = SemanticThresholds;

// A family's constants.
struct FamilyConstants {
  double defaultBlock = 0;
  double defaultSoft = 0;
  // Built-in multipliers for GET, POST, PUT, PATCH, DELETE.
  double riskGet = 1, riskPost = 1, riskPut = 1, riskPatch = 1, riskDelete = 1;
  // XSS: the soft threshold is clamped to the block threshold before the
  // method and route overrides.
  bool clampSoftEarly = false;
};

extern const FamilyConstants kSQLFamily;
extern const FamilyConstants kXSSFamily;
extern const FamilyConstants kCMDFamily;
extern const FamilyConstants kLFIFamily;
extern const FamilyConstants kSSRFFamily;

// The built-in policy: default thresholds, no method or route entries, and the
// five built-in multipliers. Made afresh per call.
SemanticPolicy BuiltinPolicy(const FamilyConstants& fc);

// Confidence clamped to [0, 1]; context trimmed of white space then cut to its
// first 160 bytes (the cut may split a character).
SemanticEvidence NewEvidence(std::string signal, double confidence, double weight, std::string location,
                             std::string_view context);

// One record per signal (the first, unless a later one has a strictly greater
// product), ordered by product descending, then signal ascending.
std::vector<SemanticEvidence> CollapseEvidence(const std::vector<SemanticEvidence>& in);

// Block and soft threshold for a call with this method and route.
std::pair<double, double> ResolveThresholds(const FamilyConstants& fc, const SemanticPolicy& policy,
                                            std::string_view method, std::string_view route);
double ResolveRiskMultiplier(const SemanticPolicy& policy, std::string_view method);

// "critical" (ratio >= 1.25), "high" (>= 1.0), "medium" (>= 0.6) or "low".
std::string SeverityFor(double score, double blockThreshold);

// How the semantic scan calls a detector that gives it a scan entry: with
// the answer of the detector's gate on the text the gate reads (the input,
// or its first kGatedInputBytes bytes) when the scan got it from one pass
// over the gates of several families. The scan reads only the
// verdict (flags, top signal, score), so such a call leaves the result's Raw
// empty and may leave its Normalized empty.
struct ScanGate {
  // A gated detector reads at most this many leading bytes of its input, or
  // declines a longer input before its gate: one gate pass over that prefix
  // answers for every such family.
  static constexpr size_t kGatedInputBytes = 65536;
  // Absent: the detector matches its gate itself.
  std::optional<bool> matched;
};

// The result of a detector whose gate was not passed.
SemanticResult EarlyResult(std::string raw, std::string normalized = {});

// Steps 3 to 8 of a detector call: resolves the policy (nullptr: built-in),
// thresholds, multiplier and location ("payload" when empty), lets `collect`
// gather the evidence for that location, then collapses and scores.
// `result` already holds Raw and Normalized.
void ScoreDetector(const FamilyConstants& fc, SemanticResult& result, std::string_view method, std::string_view route,
                   std::string_view location, const SemanticPolicy* policy,
                   const std::function<void(const std::string& location, std::vector<SemanticEvidence>& out)>& collect);

// Sum, flags, top signal and severity of collapsed evidence.
void FinishScore(SemanticResult& result, double multiplier);

// prefix + the signal lower-cased and trimmed; empty for an empty signal.
std::string PrefixedMatchDetail(std::string_view prefix, std::string_view signal);

}  // namespace quarn::engine
