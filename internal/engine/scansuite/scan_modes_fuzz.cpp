// Feeds arbitrary bytes through the scan and through Analyze on the inline
// path and on the task path; any difference between the two is a fault. The
// first byte picks the scan configuration and where the text goes in the
// request (body, query value, header, all of them); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/analyze_internal.h"
#include "internal/application/executor_config.h"
#include "internal/base/url.h"
#include "internal/engine/rulemap/rulemap.h"
#include "internal/engine/scan/scan_internal.h"
#include "internal/engine/tables/tables.h"

namespace {

using quarn::domain::AnalysisResult;
using quarn::domain::IncomingRequest;
using quarn::engine::scanMode;
using quarn::engine::semanticResult;

class NoRules : public quarn::domain::WAFAnalyzer {
 public:
  quarn::base::Result<std::vector<int64_t>> Analyze(const quarn::base::Context&, const IncomingRequest&) override {
    return std::vector<int64_t>{};
  }
};

struct Setup {
  quarn::application::AnalyzeConfig cfg;
  quarn::engine::SemanticConfig scan[3];
};

const Setup& setup() {
  static const Setup s = [] {
    if (!quarn::engine::BuildEngineTables().ok()) __builtin_trap();
    auto lr = quarn::engine::parseRuleMapJSON(quarn::engine::builtinRuleMapJSON);
    if (!lr.ok()) __builtin_trap();
    Setup out;
    out.cfg = quarn::application::ConfigFromLoadResult(lr.value(), std::make_shared<NoRules>(), 2);
    out.cfg.L7Flood = nullptr;
    out.cfg.BlockPolicy = nullptr;
    const auto all = quarn::application::buildSemanticConfig(out.cfg);
    out.scan[0] = all;
    // Only the SQL step, with base score 0: its score-0 finding is returned as it is.
    out.scan[1] = all;
    out.scan[1].EnableXSSSemantic = false;
    out.scan[1].SQLiBaseScore = out.scan[1].CmdInjectionBaseScore = out.scan[1].PHPBaseScore = 0;
    out.scan[1].PythonBaseScore = out.scan[1].LFIBaseScore = out.scan[1].SSRFBaseScore = 0;
    out.scan[1].JavaBaseScore = 0;
    // Every family on with base scores 0 for SQL and XSS.
    out.scan[2] = all;
    out.scan[2].SQLiBaseScore = out.scan[2].XSSBaseScore = 0;
    return out;
  }();
  return s;
}

bool same(const AnalysisResult& a, const AnalysisResult& b) {
  return a.Action == b.Action && a.Score == b.Score && a.RuleIDs == b.RuleIDs && a.Categories == b.Categories &&
         a.BlockUntil == b.BlockUntil && a.Message == b.Message && a.AnalyzeMethod == b.AnalyzeMethod &&
         a.MatchDetail == b.MatchDetail && a.MatchSource == b.MatchSource && a.CWE == b.CWE &&
         a.MITRETechniques == b.MITRETechniques;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Setup& s = setup();
  const uint8_t pick = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const quarn::engine::SemanticConfig& sc = s.scan[pick % 3];
  semanticResult in = quarn::engine::semanticScanIn(text, sc, scanMode::inlineSteps);
  if (!(in == quarn::engine::semanticScanIn(text, sc, scanMode::taskSteps))) __builtin_trap();
  if (!(in == quarn::engine::SemanticScan(text, sc))) __builtin_trap();

  IncomingRequest r;
  r.Method = "POST";
  r.URI = "/api/submit";
  r.RemoteAddr = "198.51.100.23";
  switch ((pick / 3) % 4) {
    case 0:
      r.Body = text;
      break;
    case 1:
      r.URI = "/search?q=" + quarn::base::QueryEscape(text) + "&page=2";
      break;
    case 2:
      r.Headers["Referer"] = {text};
      break;
    default:
      r.URI = "/search?q=" + quarn::base::QueryEscape(text);
      r.Body = text;
      r.Headers["Cookie"] = {text};
      r.Headers["User-Agent"] = {text};
  }
  const quarn::base::Context ctx;
  AnalysisResult a = quarn::application::analyzeWithScanMode(ctx, r, s.cfg, scanMode::inlineSteps);
  if (!same(a, quarn::application::analyzeWithScanMode(ctx, r, s.cfg, scanMode::taskSteps))) __builtin_trap();
  if (!same(a, quarn::application::Analyze(ctx, r, s.cfg))) __builtin_trap();
  return 0;
}
