// Detector threshold policies of the rule map (`semantic_policies` and the
// `semantic_override` of a path exception) and their conversion into the
// policy record each detector reads (internal/engine/scoring/scoring.h).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine {

struct SemanticThresholdJSON {
  double Block = 0;
  double Soft = 0;
};

// One policy as the document writes it; keys of the tables are kept verbatim.
struct SemanticPolicyJSON {
  double BlockThreshold = 0;
  double SoftThreshold = 0;
  std::map<std::string, SemanticThresholdJSON> MethodThreshold;
  std::map<std::string, SemanticThresholdJSON> RouteThreshold;
  std::map<std::string, double> MethodRisk;
};

// One optional policy per detector family. As a path's `semantic_override`,
// each family given replaces the application's policy for that request.
struct PathSemanticOverride {
  std::shared_ptr<SemanticPolicyJSON> SQL;
  std::shared_ptr<SemanticPolicyJSON> XSS;
  std::shared_ptr<SemanticPolicyJSON> CMD;
  std::shared_ptr<SemanticPolicyJSON> PHP;
  std::shared_ptr<SemanticPolicyJSON> Python;
  std::shared_ptr<SemanticPolicyJSON> LFI;
  std::shared_ptr<SemanticPolicyJSON> SSRF;
  std::shared_ptr<SemanticPolicyJSON> Java;
};

// The application's policies: the eight families plus two switches. No
// defaults: a missing family has no policy, a missing flag is false.
struct SemanticPoliciesConfig : PathSemanticOverride {
  bool SkipRuleEngineWhenClean = false;
  bool DisableSemantic = false;
};

base::Error DecodeJSON(const base::Json& v, SemanticThresholdJSON& out);
base::Error DecodeJSON(const base::Json& v, SemanticPolicyJSON& out);
base::Error DecodeJSON(const base::Json& v, SemanticPoliciesConfig& out);
base::Error DecodeJSON(const base::Json& v, PathSemanticOverride& out);

// The converters: nullptr for an absent JSON policy; otherwise a new record
// with the thresholds copied, the method and route tables copied key for key
// (absent, that is empty, when the JSON table is empty) and the risk table.
// The eight behave identically and differ only in the family they name.
std::shared_ptr<SQLSemanticPolicy> ToSQLPolicy(const SemanticPolicyJSON* p);
std::shared_ptr<XSSSemanticPolicy> ToXSSPolicy(const SemanticPolicyJSON* p);
std::shared_ptr<CMDSemanticPolicy> ToCMDPolicy(const SemanticPolicyJSON* p);
std::shared_ptr<LFISemanticPolicy> ToLFIPolicy(const SemanticPolicyJSON* p);
std::shared_ptr<SSRFSemanticPolicy> ToSSRFPolicy(const SemanticPolicyJSON* p);
std::shared_ptr<PHPSemanticPolicy> ToPHPPolicy(const SemanticPolicyJSON* p);
std::shared_ptr<PySemanticPolicy> ToPythonPolicy(const SemanticPolicyJSON* p);
std::shared_ptr<JavaSemanticPolicy> ToJavaPolicy(const SemanticPolicyJSON* p);

}  // namespace quarn::engine
