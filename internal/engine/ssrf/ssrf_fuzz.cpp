// Arbitrary bytes through the request-forgery detector and its host checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/ssrf/ssrf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the blocklist is built once and not for each input.
  static const quarn::engine::SSRFConfig cfg{quarn::engine::BuildSSRFBlocklistFromLines({"db01", ".svc"})};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The parity of the size decides whether the configuration is used, so both paths are exercised.
  auto r = quarn::engine::AnalyzeSSRFSemantic(text, "", "", "", size % 2 ? &cfg : nullptr, nullptr);
  // At most 15 records before the last candidate, plus its three.
  if (r.Evidence.size() > 18) __builtin_trap();
  for (const auto& c : quarn::engine::extractURLCandidates(text.substr(0, 4096))) {
    // One each for scheme, address class and alternative notation.
    if (quarn::engine::analyzeSSRFURLEvidence(c, cfg.Blocklist.get(), "payload").size() > 3) __builtin_trap();
  }
  quarn::engine::parseAlternativeIP(text.substr(0, 64));
  quarn::engine::isBlocklistedHostname(text.substr(0, 256), cfg.Blocklist.get());
  return 0;
}
