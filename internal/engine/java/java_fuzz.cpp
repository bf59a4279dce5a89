// libFuzzer target: the Java detector on arbitrary bytes must neither crash
// nor leave its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/java/java_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = quarn::engine::AnalyzeJavaSemantic(in, "POST", "/x", "payload", nullptr);
  if (r.Evidence.size() > 28) __builtin_trap();
  if (r.Raw.size() != size) __builtin_trap();
  auto toks = quarn::engine::tokenizeJava(in);
  if (toks.size() > 513 || toks.back().Type != quarn::engine::javaTokEnd) __builtin_trap();
  return 0;
}
