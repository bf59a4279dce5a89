// Feeds arbitrary bytes to the command-injection detector; any crash,
// sanitizer report or overlong run is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/text.h"
#include "internal/engine/cmd/cmd.h"
#include "internal/engine/cmd/cmd_internal.h"
#include "internal/engine/scoring/scoring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = quarn::engine::AnalyzeCMDSemantic(in, "POST", "/x", "", nullptr);
  if (r.SoftHit && r.TopSignal.empty()) __builtin_trap();
  if (r.BlockHit && !r.SoftHit) __builtin_trap();
  (void)quarn::engine::cmdSignalToMatchDetail(r.TopSignal);
  // The parse may be skipped only where the walk could not have found anything.
  const auto& t = quarn::engine::cmd::cmdTables();
  std::string_view trimmed = quarn::base::TrimSpace(in);
  if (!quarn::engine::cmd::mayHoldShellEvidence(t, trimmed) && trimmed.size() <= 65536) {
    std::vector<quarn::engine::SemanticEvidence> walked;
    quarn::engine::cmd::collectShellWalkEvidence(t, trimmed, "payload", walked);
    if (!walked.empty()) __builtin_trap();
  }
  return 0;
}
