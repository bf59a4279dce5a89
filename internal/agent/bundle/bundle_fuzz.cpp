// Arbitrary bytes into the bundle decoder: it never crashes, and whenever a
// document decodes, each kept rules_json text is JSON of the same value as the
// member the parser saw (checked where exactly one member carries the key, so
// the comparison does not depend on how repeated keys are resolved).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/bundle/bundle.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace {

using quarn::base::Json;

const Json* onlyMember(const Json& obj, std::string_view name) {
  const Json* found = nullptr;
  int n = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (quarn::base::EqualFold(it.key(), name)) {
      found = &it.value();
      ++n;
    }
  }
  return n == 1 ? found : nullptr;
}

void check(const std::string& kept, const Json* want) {
  if (!want) return;
  auto got = quarn::base::ParseJSON(kept);
  if (!got.ok() || *got != *want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b = quarn::agent::bundle::DecodeBundle(text);
  if (!b.ok()) return 0;
  auto doc = quarn::base::ParseJSON(text);
  if (!doc.ok()) std::abort();
  check(b->RulesJSON, onlyMember(*doc, "rules_json"));
  const Json* apps = onlyMember(*doc, "apps");
  if (apps && apps->is_array() && apps->size() == b->Apps.size()) {
    for (size_t i = 0; i < apps->size(); ++i) {
      if ((*apps)[i].is_object()) check(b->Apps[i].RulesJSON, onlyMember((*apps)[i], "rules_json"));
    }
  }
  return 0;
}
