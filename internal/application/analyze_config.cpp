/*
 * Turns one application's settings into the settings of the semantic scan, in one form for general
 * input and one for header parts. The header form is a copy of the general one that differs in a
 * single score, so a setting added to the general builder reaches both.
 */
#include "internal/application/analyze_config.h"

namespace quarn::application {

engine::SemanticConfig buildSemanticConfig(const AnalyzeConfig& cfg) {
  engine::SemanticConfig sc = engine::SemanticScanConfigFrom(cfg.BlockThreshold, cfg.RuleMap.get());
  sc.EnableXSSSemantic = cfg.EnableXSSSemantic;
  sc.SSRFConfig = cfg.SSRFConfig;
  if (const auto* p = cfg.SemanticPolicies.get()) {
    sc.SQLSemanticPolicy = engine::ToSQLPolicy(p->SQL.get());
    sc.XSSSemanticPolicy = engine::ToXSSPolicy(p->XSS.get());
    sc.CMDSemanticPolicy = engine::ToCMDPolicy(p->CMD.get());
    sc.PHPSemanticPolicy = engine::ToPHPPolicy(p->PHP.get());
    sc.PythonSemanticPolicy = engine::ToPythonPolicy(p->Python.get());
    sc.LFISemanticPolicy = engine::ToLFIPolicy(p->LFI.get());
    sc.SSRFSemanticPolicy = engine::ToSSRFPolicy(p->SSRF.get());
    sc.JavaSemanticPolicy = engine::ToJavaPolicy(p->Java.get());
  }
  return sc;
}

engine::SemanticConfig headerSemanticConfig(const engine::SemanticConfig& sc) {
  engine::SemanticConfig h = sc;
  h.SSRFBaseScore = 0;
  return h;
}

void PrecomputeSemanticConfig(AnalyzeConfig& cfg) {
  // Must come first: the next statement dereferences this pointer, and would otherwise copy a null
  // or outdated general form.
  cfg.cachedSemanticConfig = std::make_shared<const engine::SemanticConfig>(buildSemanticConfig(cfg));
  cfg.cachedHeaderSemanticConfig =
      std::make_shared<const engine::SemanticConfig>(headerSemanticConfig(*cfg.cachedSemanticConfig));
}

}  // namespace quarn::application
