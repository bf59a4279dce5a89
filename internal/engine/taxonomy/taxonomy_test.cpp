/*
 * Checks both label functions against tables of inputs and expected outputs, for known and unknown
 * reasons. The expected values are written out here instead of being read from the family table,
 * so a change to a family's labels has to be made in both places.
 */
#include "internal/engine/taxonomy/taxonomy.h"

#include <gtest/gtest.h>

namespace quarn::engine {
namespace {

using Techniques = std::vector<std::string>;

TEST(TaxonomyTest, LabelsPerReason) {
  struct Case {
    const char* reason;
    const char* cwe;
    Techniques techniques;
  };
  // The last four rows must find nothing: a wrong letter case, a reason of another kind, an empty
  // one and a trailing space.
  const Case cases[] = {
      {"SEMANTIC_SQL", "CWE-89", {"T1190"}},
      {"SEMANTIC_XSS", "CWE-79", {"T1059.007"}},
      {"SEMANTIC_CMD", "CWE-78", {"T1059"}},
      {"SEMANTIC_LFI", "CWE-22", {"T1083"}},
      {"SEMANTIC_PHP", "CWE-94", {"T1059"}},
      {"SEMANTIC_PYTHON", "CWE-94", {"T1059"}},
      {"SEMANTIC_JAVA", "CWE-917", {"T1190", "T1059"}},
      {"SEMANTIC_SSRF", "CWE-918", {"T1071"}},
      {"semantic_sql", "", {}},
      {"BOT_UA_BLOCK", "", {}},
      {"", "", {}},
      {"SEMANTIC_SQL ", "", {}},
  };
  for (const auto& c : cases) {
    // One of these details carries the SQL prefix, to show that not even a telling detail alters
    // the labels.
    for (const char* detail : {"", "sql_union", "anything else"}) {
      Taxonomy t = GetTaxonomyForSemantic(c.reason, detail);
      EXPECT_EQ(t.CWE, c.cwe) << c.reason << " / " << detail;
      EXPECT_EQ(t.MITRETechniques, c.techniques) << c.reason << " / " << detail;
    }
  }
  // Every call hands out its own list.
  Taxonomy a = GetTaxonomyForSemantic("SEMANTIC_JAVA", "");
  // If the list were shared, the next call would return three techniques instead of two.
  a.MITRETechniques.push_back("changed");
  EXPECT_EQ(GetTaxonomyForSemantic("SEMANTIC_JAVA", "").MITRETechniques.size(), 2u);
}

TEST(NormalizeSemanticForSIEMTest, PrefixesPerFamily) {
  struct Case {
    const char* reason;
    const char* detail;
    const char* form;
  };
  // A detail loses only its own family's prefix. In the last three rows the reason has no family,
  // so the detail passes through unchanged or, when empty, gives way to the reason.
  const Case cases[] = {
      {"SEMANTIC_SQL", "sql_union", "sql:union"},
      {"SEMANTIC_SQL", "union_select", "sql:union_select"},
      {"SEMANTIC_SQL", "SQL_union", "sql:SQL_union"},  // the prefix compares exactly
      {"SEMANTIC_XSS", "script_tag", "xss:script_tag"},
      {"SEMANTIC_XSS", "xss_thing", "xss:xss_thing"},  // nothing is removed for XSS
      {"SEMANTIC_CMD", "cmd_reverse_shell", "cmd:reverse_shell"},
      {"SEMANTIC_LFI", "lfi_dot_dot", "lfi:dot_dot"},
      {"SEMANTIC_PHP", "php_eval", "php:eval"},
      {"SEMANTIC_PYTHON", "python_exec", "python:exec"},
      {"SEMANTIC_JAVA", "java_gadget", "java:gadget"},
      {"SEMANTIC_JAVA", "jndi_lookup", "java:jndi_lookup"},
      {"SEMANTIC_SSRF", "ssrf_metadata", "ssrf:metadata"},
      {"SEMANTIC_SQL", "sql_", "sql:"},
      {"SEMANTIC_SQL", "", "SEMANTIC_SQL"},
      {"BOT_UA_BLOCK", "ua:curl", "ua:curl"},
      {"BOT_UA_BLOCK", "", "BOT_UA_BLOCK"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [reason, form] = NormalizeSemanticForSIEM(c.reason, c.detail);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(form, c.form) << c.reason << " / " << c.detail;
  }
}

}  // namespace
}  // namespace quarn::engine
