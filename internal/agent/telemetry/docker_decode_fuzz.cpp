// Engine answers and cgroup lines come from outside the agent: the decoders
// and the line parser must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/telemetry/container_enricher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)quarn::agent::telemetry::DecodeContainerList(in);
  (void)quarn::agent::telemetry::DecodeInspect(in);
  if (auto line = quarn::agent::telemetry::ParseCgroupLine(in)) {
    (void)quarn::agent::telemetry::CgroupCandidates(*line, "/sys/fs/cgroup");
  }
  return 0;
}
