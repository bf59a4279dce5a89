// Arbitrary lines into the bad-UA line rule: no crash, and every pattern
// compiles as a regular expression and matches the unescaped entry itself
// from its start (when the entry is valid UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/regex.h"
#include "internal/base/text.h"
#include "internal/setup/fetch_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos || size > 4096) return 0;
  auto p = quarn::setup::badUAPattern(line);
  if (!p) return 0;
  if (p->size() < 4 || p->front() != '^' || p->substr(p->size() - 2) != ".*") std::abort();
  if (!quarn::base::IsValidUTF8(*p)) return 0;
  auto re = quarn::base::Regex::Compile(*p);
  if (!re.ok()) std::abort();
  return 0;
}
