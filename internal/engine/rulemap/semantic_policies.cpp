/*
 * Turns the policy part of a rule map from JSON into the records the detectors read, in two
 * stages. The DecodeJSON overloads fill plain JSON-side structs, and later the converters build a
 * separate shared record from each family's struct. Every decoder checks for an object, reads into
 * a local value and assigns the caller's output last, so a failed decode leaves that output as it
 * was.
 */
#include "internal/engine/rulemap/semantic_policies.h"

#include "internal/engine/rulemap/decode_util.h"

namespace quarn::engine {
namespace {

std::map<std::string, SemanticThresholds> convertTable(const std::map<std::string, SemanticThresholdJSON>& in) {
  std::map<std::string, SemanticThresholds> out;
  // The braces fill SemanticThresholds by position, so its members must stay in the order block,
  // soft. Keys come from a map and are unique, so emplace drops none.
  for (const auto& [key, pair] : in) out.emplace(key, SemanticThresholds{pair.Block, pair.Soft});
  return out;
}

std::shared_ptr<SemanticPolicy> convert(const SemanticPolicyJSON* p) {
  // Null stays distinct from a policy whose thresholds are all 0: a scan without a policy uses the
  // detector's built-in thresholds.
  if (p == nullptr) return nullptr;
  auto out = std::make_shared<SemanticPolicy>();
  out->BlockThreshold = p->BlockThreshold;
  out->SoftThreshold = p->SoftThreshold;
  // The detector record holds its tables by value, so the risk table is a
  // copy with the same entries; both stay read-only after parsing.
  out->MethodRisk = p->MethodRisk;
  out->MethodThreshold = convertTable(p->MethodThreshold);
  out->RouteThreshold = convertTable(p->RouteThreshold);
  return out;
}

// Shared by the application config and the path override, so a family added here is read by both.
template <class Families>
void readFamilies(FieldReader& r, Families& c) {
  r.ptr("sql", c.SQL).ptr("xss", c.XSS).ptr("cmd", c.CMD).ptr("php", c.PHP).ptr("python", c.Python);
  r.ptr("lfi", c.LFI).ptr("ssrf", c.SSRF).ptr("java", c.Java);
}

}  // namespace

base::Error DecodeJSON(const base::Json& v, SemanticThresholdJSON& out) {
  if (!v.is_object()) return notAnObject(v, "SemanticThresholdJSON");
  // Starting from zeros keeps old values out: {"block": 5} gives Block 5 and Soft 0, even if out
  // held Soft 3.
  SemanticThresholdJSON fresh;
  FieldReader r(v);
  r("block", fresh.Block)("soft", fresh.Soft);
  if (!r.error().ok()) return r.error();
  out = fresh;
  return {};
}

base::Error DecodeJSON(const base::Json& v, SemanticPolicyJSON& out) {
  if (!v.is_object()) return notAnObject(v, "SemanticPolicyJSON");
  SemanticPolicyJSON fresh;
  FieldReader r(v);
  r("block_threshold", fresh.BlockThreshold)("soft_threshold", fresh.SoftThreshold)(
      "method_threshold", fresh.MethodThreshold)("route_threshold", fresh.RouteThreshold)(
      "method_risk", fresh.MethodRisk);
  if (!r.error().ok()) return r.error();
  out = std::move(fresh);
  return {};
}

base::Error DecodeJSON(const base::Json& v, SemanticPoliciesConfig& out) {
  if (!v.is_object()) return notAnObject(v, "SemanticPoliciesConfig");
  SemanticPoliciesConfig fresh;
  FieldReader r(v);
  // The same reader continues below, so the one error check covers the families and both switches.
  readFamilies(r, fresh);
  r("skip_rule_engine_when_clean", fresh.SkipRuleEngineWhenClean)("disable_semantic", fresh.DisableSemantic);
  if (!r.error().ok()) return r.error();
  out = std::move(fresh);
  return {};
}

// Reads families only; the two switches cannot be set per path.
base::Error DecodeJSON(const base::Json& v, PathSemanticOverride& out) {
  if (!v.is_object()) return notAnObject(v, "PathSemanticOverride");
  PathSemanticOverride fresh;
  FieldReader r(v);
  readFamilies(r, fresh);
  if (!r.error().ok()) return r.error();
  out = std::move(fresh);
  return {};
}

// Each return needs the family's type to be SemanticPolicy itself or an accessible base of it.
std::shared_ptr<SQLSemanticPolicy> ToSQLPolicy(const SemanticPolicyJSON* p) { return convert(p); }
std::shared_ptr<XSSSemanticPolicy> ToXSSPolicy(const SemanticPolicyJSON* p) { return convert(p); }
std::shared_ptr<CMDSemanticPolicy> ToCMDPolicy(const SemanticPolicyJSON* p) { return convert(p); }
std::shared_ptr<LFISemanticPolicy> ToLFIPolicy(const SemanticPolicyJSON* p) { return convert(p); }
std::shared_ptr<SSRFSemanticPolicy> ToSSRFPolicy(const SemanticPolicyJSON* p) { return convert(p); }
std::shared_ptr<PHPSemanticPolicy> ToPHPPolicy(const SemanticPolicyJSON* p) { return convert(p); }
std::shared_ptr<PySemanticPolicy> ToPythonPolicy(const SemanticPolicyJSON* p) { return convert(p); }
std::shared_ptr<JavaSemanticPolicy> ToJavaPolicy(const SemanticPolicyJSON* p) { return convert(p); }

}  // namespace quarn::engine
