// Arbitrary archive entry names into the rule-set entry filter: no crash,
// and every kept path is relative, clean and inside the staging directory
// (no "..", "." or empty element, no leading or trailing "/").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/path.h"
#include "internal/setup/fetch_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto p = quarn::setup::crsEntryPath(name);
  if (!p) return 0;
  if (p->empty() || p->front() == '/' || p->back() == '/') std::abort();
  if (quarn::base::CleanPath(*p) != *p) std::abort();
  size_t start = 0;
  for (;;) {
    size_t end = p->find('/', start);
    std::string_view el = std::string_view(*p).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (el.empty() || el == "." || el == "..") std::abort();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
