// Cross-site scripting detector.
//
// AnalyzeXSSSemantic decides whether a text carries markup, script or style
// that a browser would run: it undoes URL and character-reference encodings
// (noting each evasion), parses the text as an HTML fragment in a <div>
// context, and classifies script, style and URL-bearing attribute values.
//
// Pure: no state between calls, no log, no error. Reads only the tables that
// InitXSSTables builds once per process; safe to call from any number of
// threads at once. Work is bounded on hostile input: markup analysis only for
// normalised texts of at most 512 KiB, 13 levels of nesting, about 32 records
// per walk, 8 KiB of element text, 256 KiB of script and 64 KiB of CSS.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine {

// Builds the process-wide XSS tables and patterns exactly once (thread-safe,
// idempotent). Returns the first built-in pattern that does not compile.
base::Error InitXSSTables();

// policy == nullptr means the built-in XSS policy. Never fails.
XSSSemanticResult AnalyzeXSSSemantic(std::string_view input, std::string_view method, std::string_view route,
                                     std::string_view location, const XSSSemanticPolicy* policy);

// The match detail the semantic scan reports for a top signal.
std::string xssSignalToMatchDetail(std::string_view signal);

}  // namespace quarn::engine
