#include "internal/validate/validate.h"

#include <gtest/gtest.h>

namespace quarn::validate {
namespace {

struct AnalyzeRequest {
  std::string Method;
  std::string URI;
  std::vector<Field> ValidationFields() const { return {{"Method", "required", Method}, {"URI", "required", URI}}; }
};

TEST(Validate, FirstFailureOnlyWithLowerCasedName) {
  EXPECT_EQ(Struct(AnalyzeRequest{}).message(), "method: is required");
  EXPECT_EQ(Struct(AnalyzeRequest{"GET", ""}).message(), "uRI: is required");
  EXPECT_TRUE(Struct(AnalyzeRequest{"GET", "/"}).ok());
}

TEST(Validate, RuleWordings) {
  struct Case {
    Field f;
    std::string want;
  } cases[] = {
      {{"Name", "max=3", std::string("abcd")}, "name: must be at most 3 character(s)"},
      {{"Name", "max=3", std::string("\xC3\xA9\xC3\xA9\xC3\xA9")}, ""},  // counted in characters
      {{"Name", "min=2", std::string("a")}, "name: must be at least 2 character(s)"},
      {{"Port", "gte=1", int64_t{0}}, "port: must be >= 1"},
      {{"Port", "lte=65535", int64_t{70000}}, "port: must be <= 65535"},
      {{"Mail", "email", std::string("not-mail")}, "mail: must be a valid email"},
      {{"Mail", "email", std::string("a.b@example.com")}, ""},
      {{"Mode", "oneof=block monitor", std::string("allow")}, "mode: must be one of: block monitor"},
      {{"Mode", "oneof=block monitor", std::string("monitor")}, ""},
      {{"X", "uuid", std::string("y")}, "x: is invalid"},
      {{"", "required", std::string()}, ": is required"},
      // Empty tags between commas are skipped; the first failing rule names the wording.
      {{"Name", ",required,,max=1,", std::string("ab")}, "name: must be at most 1 character(s)"},
      {{"Name", ",,", std::string()}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields({c.f}).message(), c.want) << c.f.name << " " << c.f.tags;
}

}  // namespace
}  // namespace quarn::validate
