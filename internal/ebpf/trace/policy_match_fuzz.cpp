// Policy documents of any bytes decode or fail cleanly; a decoded policy is
// matched against an event built from the same bytes without fault.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/base/json.h"
#include "internal/ebpf/trace/policy_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::ebpf::trace;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = quarn::base::ParseJSON(text);
  if (!j.ok()) return 0;
  EnforcementPolicy p;
  if (!FromJSON(*j, p).ok()) return 0;
  TraceEvent e;
  e.event_type = size % 29;
  if (const auto* t = LookupEventType(e.event_type)) e.event_name = std::string(t->Name);
  e.comm = std::string(text.substr(0, 16));
  e.filename = std::string(text.substr(size / 2));
  e.port = static_cast<uint16_t>(size * 7);
  e.severity = static_cast<uint32_t>(size % 6);
  (void)matchPolicy(CompileMatcher(p), p.match_uid, e);
  PolicyEngine pe;
  auto stored = pe.AddPolicy(p);
  if (stored.ok()) {
    (void)pe.Evaluate(e);
    (void)ToJSON(*stored).dump();
  }
  return 0;
}
