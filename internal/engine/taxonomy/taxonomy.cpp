/*
 * Finds a finding's reason in one constant table of attack families and builds either the labels
 * or the SIEM form from the matching row. Find serves both public functions, and each decides for
 * itself what an unknown reason gives.
 */
#include "internal/engine/taxonomy/taxonomy.h"

#include <initializer_list>

namespace quarn::engine {

namespace {

struct FamilyLabels {
  std::string_view reason;
  std::string_view cwe;
  std::initializer_list<std::string_view> techniques;
  std::string_view siemPrefix;
  std::string_view detailPrefix;  // removed from the detail's start; empty: nothing
};

const FamilyLabels kFamilies[] = {
    {"SEMANTIC_SQL", "CWE-89", {"T1190"}, "sql:", "sql_"},
    {"SEMANTIC_XSS", "CWE-79", {"T1059.007"}, "xss:", ""},
    {"SEMANTIC_CMD", "CWE-78", {"T1059"}, "cmd:", "cmd_"},
    {"SEMANTIC_LFI", "CWE-22", {"T1083"}, "lfi:", "lfi_"},
    {"SEMANTIC_PHP", "CWE-94", {"T1059"}, "php:", "php_"},
    {"SEMANTIC_PYTHON", "CWE-94", {"T1059"}, "python:", "python_"},
    {"SEMANTIC_JAVA", "CWE-917", {"T1190", "T1059"}, "java:", "java_"},
    {"SEMANTIC_SSRF", "CWE-918", {"T1071"}, "ssrf:", "ssrf_"},
};

// Points into the static table, so the result stays valid while the process runs; nullptr means no
// reason was exactly equal.
const FamilyLabels* Find(std::string_view reason) {
  for (const auto& f : kFamilies)
    if (f.reason == reason) return &f;
  return nullptr;
}

}  // namespace

Taxonomy GetTaxonomyForSemantic(std::string_view reason, std::string_view /*detail*/) {
  const FamilyLabels* f = Find(reason);
  if (f == nullptr) return {};
  Taxonomy t;
  t.CWE = std::string(f->cwe);
  for (auto tech : f->techniques) t.MITRETechniques.emplace_back(tech);
  return t;
}

std::pair<std::string, std::string> NormalizeSemanticForSIEM(std::string_view reason, std::string_view detail) {
  // Comes before the lookup, so an empty detail gives the reason even when no family has it.
  if (detail.empty()) return {std::string(reason), std::string(reason)};
  const FamilyLabels* f = Find(reason);
  if (f == nullptr) return {std::string(reason), std::string(detail)};
  std::string_view rest = detail;
  // substr clamps to the detail's length, so a detail shorter than the prefix simply does not
  // match.
  if (!f->detailPrefix.empty() && rest.substr(0, f->detailPrefix.size()) == f->detailPrefix)
    rest.remove_prefix(f->detailPrefix.size());
  return {std::string(reason), std::string(f->siemPrefix) + std::string(rest)};
}

}  // namespace quarn::engine
