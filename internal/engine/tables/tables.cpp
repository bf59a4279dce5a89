#include "internal/engine/tables/tables.h"

#include <string>

#include "internal/base/httpreq.h"
#include "internal/engine/cmd/cmd.h"
#include "internal/engine/java/java_detector.h"
#include "internal/engine/lfi/lfi.h"
#include "internal/engine/php/php.h"
#include "internal/engine/python/python.h"
#include "internal/engine/rulemap/policy_sections.h"
#include "internal/engine/rulemap/rulemap.h"
#include "internal/engine/scan/scan.h"
#include "internal/engine/sql/sql.h"
#include "internal/engine/ssrf/ssrf.h"
#include "internal/engine/xss/xss.h"

namespace quarn::engine {
namespace {

// The puzzle tables are constant data, complete before main runs.
base::Error buildPuzzleTables() { return {}; }

// ruleFileCategories is a constant array; the default good-bot list is built
// on first use, so touch it here to have it complete before any rule map.
base::Error buildRuleMapTables() {
  (void)defaultGoodBotAllowlist();
  return {};
}

// Who builds what. A family's Init builds all of its steps in the listed
// order at once, so it stands at its first step and spans to its last:
//
//   steps  area               builder
//   1      click puzzle       constant data (puzzleColors, puzzleShapePlurals)
//   2-4    command injection  InitCMDTables: gate, dangerous commands, fallback rows
//   5      rule map           ruleFileCategories (constant), defaultGoodBotAllowlist
//   6      semantic scan      InitScanTables: sqlGatePattern
//   7      semantic scan      base::InitHTTPRequestTables: httpRequestLinePattern
//   8-10   Java               InitJavaTables: gate, class/method weights, phase patterns
//   11-14  path traversal     InitLFITables: UNC, traversal rows, path parameters, gate
//   15-18  PHP                InitPHPTables: gate, decoders, function classes, structural
//   19-23  Python             InitPythonTables: names, gate, decoders, classes, structural
//   24-26  SQL                InitSQLTables: functions, patterns, time functions, white space
//   27-28  SSRF               InitSSRFTables: schemes, hosts, metadata, gate and URL patterns
//   29-32  XSS                InitXSSTables: tag/attribute sets, entities, page, script names
constexpr EngineTableStep kSteps[] = {
    {1, 1, "click puzzle", buildPuzzleTables},
    {2, 4, "command injection", InitCMDTables},
    {5, 5, "rule map", buildRuleMapTables},
    {6, 6, "semantic scan", InitScanTables},
    {7, 7, "semantic scan", base::InitHTTPRequestTables},
    {8, 10, "java", InitJavaTables},
    {11, 14, "path traversal", InitLFITables},
    {15, 18, "php", InitPHPTables},
    {19, 23, "python", InitPythonTables},
    {24, 26, "sql", InitSQLTables},
    {27, 28, "ssrf", InitSSRFTables},
    {29, 32, "xss", InitXSSTables},
};

std::string stepName(const EngineTableStep& s) {
  std::string out = "step " + std::to_string(s.first);
  if (s.last != s.first) out += "-" + std::to_string(s.last);
  out += " (";
  out += s.area;
  out += ")";
  return out;
}

}  // namespace

std::string_view puzzleColorCSS(std::string_view name) {
  for (const PuzzleColor& c : puzzleColors) {
    if (c.name == name) return c.css;
  }
  return {};
}

std::string_view puzzleShapePlural(std::string_view shape) {
  for (const PuzzleShapePlural& s : puzzleShapePlurals) {
    if (s.shape == shape) return s.plural;
  }
  return {};
}

std::span<const EngineTableStep> engineTableSteps() { return kSteps; }

base::Error BuildTableSteps(std::span<const EngineTableStep> steps) {
  for (const EngineTableStep& s : steps) {
    base::Error err = s.build();
    if (!err.ok()) return base::Wrap("build engine tables: " + stepName(s), err);
  }
  return {};
}

base::Error BuildEngineTables() {
  static const base::Error err = BuildTableSteps(kSteps);
  return err;
}

}  // namespace quarn::engine
