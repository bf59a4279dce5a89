// Score, sensitivity and confidence of one rule category.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace quarn::engine {

struct CategoryMeta {
  int64_t BaseScore = 0;
  int64_t Sensitivity = 0;
  double Confidence = 0;
};

// Category name to its record; names keep their letter case.
using CategoryConfig = std::map<std::string, CategoryMeta>;

// Strict: a value that is not an object, or a field of the wrong type, fails.
base::Error DecodeJSON(const base::Json& v, CategoryMeta& out);

// Lenient: never fails; a value that is not an object gives all zeros and a
// field of the wrong type stays 0.
CategoryMeta decodeCategoryMetaLenient(const base::Json& v);

}  // namespace quarn::engine
