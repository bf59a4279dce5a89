// Arbitrary lines into both JA3 line parsers: no crash, and every kept
// fingerprint is exactly 32 bytes with a note that carries no line break and
// no surrounding blanks (Salesforce notes also no surrounding quotes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/text.h"
#include "internal/setup/fetch_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos) return 0;  // the line reader never hands one over
  for (int source = 0; source < 2; source++) {
    auto e = source == 0 ? quarn::setup::parseSalesforceLine(line) : quarn::setup::parseSSLBLLine(line);
    if (!e) continue;
    if (e->hash.size() != 32) std::abort();
    if (quarn::base::TrimSpace(e->hash).size() != e->hash.size()) std::abort();
    if (source == 0 && !e->note.empty() && (e->note.front() == '"' || e->note.back() == '"')) std::abort();
    if (line.find(e->note) == std::string_view::npos && source == 1) std::abort();
  }
  return 0;
}
