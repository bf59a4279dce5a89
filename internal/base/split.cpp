/*
 * Walks the text one separator at a time and collects the parts in order, duplicates included.
 */
#include "internal/base/split.h"

#include "internal/base/text.h"

namespace quarn::base {

std::vector<std::string> SplitTrimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t at = s.find(sep);
    // After the last sep, at is npos and substr takes the whole rest.
    std::string_view part = TrimSpace(s.substr(0, at));
    if (!part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace quarn::base
