// Labels of semantic findings: the weakness class (CWE) and MITRE ATT&CK
// techniques of each attack family, and the compact form of a finding that
// the SIEM event and result match details use. Pure functions over fixed
// tables; reasons are compared exactly, letter case included.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::engine {

struct Taxonomy {
  std::string CWE;                           // empty when the reason has none
  std::vector<std::string> MITRETechniques;  // in table order
};

// The labels of a semantic reason ("SEMANTIC_SQL" ...). The match detail is
// accepted but does not change the answer; an unknown reason gives nothing.
Taxonomy GetTaxonomyForSemantic(std::string_view reason, std::string_view detail);

// (reason, SIEM form): the family's prefix ("sql:") followed by the detail
// without the family's own detail prefix ("sql_"). An empty detail gives the
// reason as the form; an unknown reason gives the detail itself.
std::pair<std::string, std::string> NormalizeSemanticForSIEM(std::string_view reason, std::string_view detail);

}  // namespace quarn::engine
