// Validation of records by rules attached to their fields.
//
// A record lists its checked fields, in declaration order, through a member
// `ValidationFields()` returning `std::vector<validate::Field>`; each field
// carries its rules in tag form ("required", "max=64", "oneof=a b c").
// `Struct` reports the first failure as "<field>: <wording>", with the field
// name's first letter in lower case ("uRI: is required").
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/result.h"

namespace quarn::validate {

using Value = std::variant<std::string, int64_t, double, bool>;

struct Field {
  std::string name;  // the record field's name, as declared ("URI")
  std::string tags;  // comma-separated rules
  Value value;
};

// Checks fields in order and returns the first failure; empty error when all hold.
base::Error Fields(const std::vector<Field>& fields);

template <class T>
concept Validatable = requires(const T& t) {
  { t.ValidationFields() } -> std::convertible_to<std::vector<Field>>;
};

template <Validatable T>
base::Error Struct(const T& record) {
  return Fields(record.ValidationFields());
}

}  // namespace quarn::validate
