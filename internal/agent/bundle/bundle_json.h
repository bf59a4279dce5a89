// Writing a bundle back as JSON: the keys in the document's order, the keys
// that may be left out omitted when empty, zero or false, and the two
// `rules_json` members embedded as the JSON text they hold.
#pragma once

#include <string>

#include "internal/agent/bundle/bundle.h"

namespace quarn::agent::bundle {

std::string EncodeBundleJSON(const Bundle& b);

}  // namespace quarn::agent::bundle
