// Any bytes as a rule-map document, then every parsed structure exercised:
// the decision over a few ids, path-exception matching with the input's tail
// as a URI, the geo predicates and the byte-size reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/rulemap/decision.h"
#include "internal/engine/rulemap/rulemap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::engine;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseByteSize(text);
  std::string_view uri = text.substr(size / 2);
  (void)extractAndCleanPath(uri);
  auto r = parseRuleMapJSON(text);
  if (!r.ok()) return 0;
  const LoadResult& lr = *r;
  (void)DecisionEngine({942100, 942100, 941110, 901100, 920011, -5, 0}, lr.RuleMap, 2, lr.BlockThreshold,
                       lr.LogThreshold);
  (void)categoriesFromRuleIDs({942100, 941110}, lr.RuleMap);
  (void)MatchPathException(uri, lr.PathExceptions);
  (void)MatchPathExceptionWithFieldRules(uri, lr.PathExceptions);
  for (const auto& e : lr.PathExceptions) {
    if (e.LoginProtection) (void)MethodAllowed(e.LoginProtection->Methods, "POST");
  }
  if (lr.Geo) {
    if (auto ip = quarn::geo::ParseIP("10.1.2.3")) (void)lr.Geo->IPAllowed(*ip);
    if (auto ip = quarn::geo::ParseIP("2001:db8::1")) (void)lr.Geo->IPBlocked(*ip);
    (void)lr.Geo->CountryAllowListed("DE");
    (void)lr.Geo->CountryBlocked("DE");
  }
  if (lr.SemanticPolicies) (void)ToSQLPolicy(lr.SemanticPolicies->SQL.get());
  return 0;
}
