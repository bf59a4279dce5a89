// The detector never fails: any text, parsed or not, gives a consistent result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/engine/sql/sql.h"

// Feeds arbitrary bytes through the parse, the semantic analysis and the keyword fallback, and
// traps when results contradict each other. Raw must equal the input, a block hit needs a soft
// hit, evidence and top signal come together, and that signal must map to a match detail.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [stmts, ok] = quarn::engine::parseSQLStatements(text);
  (void)ok;
  quarn::engine::SQLSemanticResult r =
      quarn::engine::AnalyzeSQLSemantic(text, "", "", "payload", nullptr, stmts);
  if (r.Raw != text) __builtin_trap();
  if (r.BlockHit && !r.SoftHit) __builtin_trap();
  if (r.Evidence.empty() != r.TopSignal.empty()) __builtin_trap();
  if (!r.TopSignal.empty() && quarn::engine::sqlSignalToMatchDetail(r.TopSignal).empty()) __builtin_trap();
  std::string detail = quarn::engine::sqlRawDangerDetail(text);
  if (!detail.empty() && detail != "sql_stacked" && detail != "sql_comment") __builtin_trap();
  return 0;
}
