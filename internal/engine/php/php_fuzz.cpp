// Fuzzes the PHP detector end to end, plus the decoders and the tokenizer on
// their own, and checks the invariants of the result.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/engine/php/php.h"
#include "internal/engine/php/php_internal.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::engine;
  using namespace quarn::engine::phpdetail;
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

  check(tokenizePHP(in).size() <= kPHPMaxTokens);
  (void)phpDecodeBase64Content(in);
  (void)phpResolveChrChain(in);
  (void)phpDecodeOctal(in);
  (void)phpDecodeHex(in);
  return 0;
}
