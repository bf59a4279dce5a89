#include "internal/validate/validate.h"

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "internal/base/regex.h"
#include "internal/base/text.h"

namespace quarn::validate {
namespace {

size_t runeCount(const std::string& s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    i += static_cast<size_t>(base::DecodeRune(s, i).size);
    ++n;
  }
  return n;
}

bool isZero(const Value& v) {
  return std::visit(
      [](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) return x.empty();
        else if constexpr (std::is_same_v<X, bool>) return !x;
        else return x == 0;
      },
      v);
}

// Length for texts, the value itself for numbers.
double measure(const Value& v) {
  return std::visit(
      [](const auto& x) -> double {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) return static_cast<double>(runeCount(x));
        else if constexpr (std::is_same_v<X, bool>) return x ? 1 : 0;
        else return static_cast<double>(x);
      },
      v);
}

std::string asText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) return x;
        else if constexpr (std::is_same_v<X, bool>) return x ? "true" : "false";
        else {
          std::ostringstream o;
          o << x;
          return o.str();
        }
      },
      v);
}

const base::Regex& emailPattern() {
  static const base::Regex re =
      base::Regex::Compile(R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)")
          .value();
  return re;
}

// Whether the rule holds; unknown rules never hold.
bool holds(const std::string& rule, const std::string& param, const Value& v) {
  if (rule == "required") return !isZero(v);
  double p = std::strtod(param.c_str(), nullptr);
  if (rule == "max" || rule == "lte") return measure(v) <= p;
  if (rule == "min" || rule == "gte") return measure(v) >= p;
  if (rule == "email") return std::holds_alternative<std::string>(v) && emailPattern().Match(std::get<std::string>(v));
  if (rule == "oneof") {
    std::istringstream words(param);
    std::string w;
    std::string t = asText(v);
    while (words >> w)
      if (w == t) return true;
    return false;
  }
  return false;
}

std::string wording(const std::string& rule, const std::string& param) {
  if (rule == "required") return "is required";
  if (rule == "max") return "must be at most " + param + " character(s)";
  if (rule == "min") return "must be at least " + param + " character(s)";
  if (rule == "gte") return "must be >= " + param;
  if (rule == "lte") return "must be <= " + param;
  if (rule == "email") return "must be a valid email";
  if (rule == "oneof") return "must be one of: " + param;
  return "is invalid";
}

}  // namespace

base::Error Fields(const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    // Split in place: records are checked per request (the analysis API),
    // where a string stream per field cost more than the checks.
    std::string_view tags = f.tags;
    while (!tags.empty()) {
      const size_t comma = tags.find(',');
      const std::string_view tag = tags.substr(0, comma);
      tags = comma == std::string_view::npos ? std::string_view() : tags.substr(comma + 1);
      if (tag.empty()) continue;
      size_t eq = tag.find('=');
      std::string rule(tag.substr(0, eq));
      std::string param(eq == std::string_view::npos ? std::string_view() : tag.substr(eq + 1));
      if (holds(rule, param, f.value)) continue;
      std::string name = f.name;
      if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
      return base::Error(name + ": " + wording(rule, param));
    }
  }
  return {};
}

}  // namespace quarn::validate
