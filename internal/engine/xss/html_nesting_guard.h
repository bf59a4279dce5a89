// A bound on how deep the HTML parser's stack of open elements can grow.
//
// The HTML5 tree builder scans its stack of open elements on most start and
// end tags, so a fragment that opens thousands of elements costs time that
// grows with the square of its length. Before the parse, a light tokenizer
// estimates the stack as the tree builder would keep it (void elements,
// raw-text elements, the usual implied end tags, foreign content and the
// scoping of end tags), erring towards a deeper estimate. A start tag that
// would open an element beyond the bound is kept, and an end tag for it is
// inserted right behind it: the element and its attributes are still parsed
// and examined, but its content becomes its following siblings instead of
// its children. Fragments that stay within the bound are returned unchanged.
//
// Linear in the input times the bound; no recursion.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::engine {

inline constexpr size_t kMaxOpenElements = 256;

// Tells whether a start tag or an attribute, as written in the source, could
// make the caller's walk of the parsed tree record anything. Names come as
// written (the test folds them itself); values are raw, before character
// references are decoded.
struct HTMLAttentionTest {
  bool (*tag)(std::string_view name);
  bool (*attribute)(std::string_view name, std::string_view rawValue);
};

struct HTMLFragmentScan {
  std::optional<std::string> bounded;  // as BoundHTMLNesting
  // False only when no start tag and no attribute passed the test; the same
  // tokenizer rules decide as for the bound, and they err towards seeing a
  // tag where the HTML tokenizer might not (raw text is skipped only in HTML
  // content, and only up to the first matching end tag).
  bool attention = true;
};

// One pass: the bound, and the attention test on every start tag (a null
// test gives attention = true).
HTMLFragmentScan ScanHTMLFragment(std::string_view html, const HTMLAttentionTest* test,
                                  size_t maxOpen = kMaxOpenElements);

// The fragment with end tags inserted where the estimate reaches maxOpen, or
// nullopt when no insertion was needed.
std::optional<std::string> BoundHTMLNesting(std::string_view html, size_t maxOpen = kMaxOpenElements);

}  // namespace quarn::engine
