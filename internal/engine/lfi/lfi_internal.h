// Internals of the path-traversal detector, shared by its files and tests.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/regex.h"
#include "internal/base/result.h"

namespace quarn::engine::lfi {

struct TraversalRow {
  base::Regex pattern;
  std::string_view signal;
  double confidence;
  double weight;
};

struct LFITables {
  base::Regex unc;                                  // lfiUNCPattern
  std::vector<TraversalRow> traversal;              // lfiTraversalPatterns, in row order
  std::unordered_set<std::string_view> pathParams;  // lfiPathParameters
  base::Regex gate;                                 // lfiGatePattern
  base::Regex dotDotSegment;                        // lfiDotDotSegmentPattern
  base::Error error;                                // first pattern that did not compile
};

const LFITables& lfiTables();

inline constexpr size_t kLFIMaxInput = 65536;

// At most n URL-query decoding passes; a pass that fails or changes nothing
// ends the decoding with the last good text.
std::string recursiveDecode(std::string_view text, int n);
// Two decoding passes, then every backslash becomes "/".
std::string decodeForPath(std::string_view text);
// Starts with "..", contains "/../", or ends with "/.." (at least 3 bytes).
bool pathEscapesRoot(std::string_view path);
// A network path; a URL scheme separator ("scheme://") is not one.
bool uncPathMatches(std::string_view text);
// The query of a URL reference; false when the text is no URL reference.
bool urlReferenceQuery(std::string_view text, std::string_view& query);

}  // namespace quarn::engine::lfi
