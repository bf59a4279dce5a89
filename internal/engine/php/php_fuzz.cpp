// Fuzzes the PHP detector end to end, plus the decoders and the tokenizer on
// their own, and checks the invariants of the result; the identifier joining
// and the fallback phase are compared with versions that skip no work.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/engine/php/php.h"
#include "internal/engine/php/php_internal.h"

namespace {

using namespace quarn::engine;
using namespace quarn::engine::phpdetail;

void check(bool ok) {
  if (!ok) std::abort();
}

// The joining rule without the prefix pruning: every join of a run is tried.
std::vector<phpToken> naiveMerge(const std::vector<phpToken>& toks) {
  if (toks.size() < 2) return toks;
  const PHPTables& t = phpTables();
  std::vector<phpToken> out;
  size_t i = 0;
  while (i < toks.size()) {
    if (toks[i].Type != phpTokenIdent) {
      out.push_back(toks[i++]);
      continue;
    }
    std::string joined = toks[i].Value;
    size_t best = 0;
    for (size_t j = i + 1; j < toks.size() && toks[j].Type == phpTokenIdent; ++j) {
      joined += toks[j].Value;
      std::string lower = quarn::base::ToLowerASCII(joined);
      if (t.funcClasses.count(lower) || t.includeKeywords.count(lower)) best = j;
    }
    if (best == 0) {
      out.push_back(toks[i++]);
      continue;
    }
    std::string v;
    for (size_t k = i; k <= best; ++k) v += toks[k].Value;
    out.push_back(phpToken{phpTokenIdent, v});
    i = best + 1;
  }
  return out;
}

// The fallback signals with every pattern run, no character pre-checks.
std::vector<std::string> naiveFallback(std::string_view text) {
  const PHPTables& t = phpTables();
  std::vector<std::string> out;
  if (t.fbScriptTag.Match(text)) out.push_back("php_script_tag");
  if (t.fbPregReplaceEval.Match(text)) out.push_back("preg_replace_eval");
  for (const std::string& m : t.fbConcat.FindAll(text, 4)) {
    if (t.funcClasses.count(quarn::base::ToLower(phpAssembleConcatString(m)))) {
      out.push_back("concat_evasion_function");
      break;
    }
  }
  if (t.fbComplexVar.Match(text)) out.push_back("complex_variable_interpolation");
  if (t.fbPhar.Match(text)) out.push_back("phar_wrapper");
  if (t.fbDataWrapper.Match(text)) out.push_back("data_wrapper_php");
  if (t.fbExpect.Match(text)) out.push_back("expect_wrapper");
  if (t.fbFilterChain.Match(text)) out.push_back("php_filter_chain");
  if (t.fbInputWrapper.Match(text)) out.push_back("php_input_wrapper");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  PHPSemanticResult r = AnalyzePHPSemantic(in, "POST", "/api", "payload", nullptr);
  check(r.Raw == in);
  check(r.Evidence.size() <= kPHPMaxEvidence);
  check(r.Score >= 0);
  check(!r.BlockHit || r.SoftHit);
  check(r.SoftThreshold <= r.BlockThreshold);
  check(r.Evidence.empty() == r.TopSignal.empty());
  for (size_t i = 1; i < r.Evidence.size(); ++i) check(r.Evidence[i - 1].Weight >= r.Evidence[i].Weight);
  for (const auto& e : r.Evidence) check(e.Context.size() <= 120);
  (void)phpSignalToMatchDetail(r.TopSignal);

  std::vector<phpToken> toks = tokenizePHP(in);
  check(toks.size() <= kPHPMaxTokens);
  if (size <= 4096) check(mergeAdjacentIdents(toks) == naiveMerge(toks));  // the reference is quadratic
  std::vector<std::string> fallback;
  for (const auto& e : collectPHPRegexFallback(in, "payload", in)) fallback.push_back(e.Signal);
  check(fallback == naiveFallback(in));
  (void)phpDecodeBase64Content(in);
  (void)phpResolveChrChain(in);
  (void)phpDecodeOctal(in);
  (void)phpDecodeHex(in);
  return 0;
}
