// PHP-injection detector.
//
// The request text is decoded (URL, hex, octal and braced Unicode escapes,
// NUL bytes), cut into a flat PHP token list and searched for dangerous
// constructs; serialised objects, template syntax, stream wrappers and the
// text of a base64 literal add structural evidence. Unlike the web-attack
// detectors, confidences here are whole numbers 1 to 5 that never enter the
// score: the score is the sum of the highest weight per distinct signal.
//
// The detector is a pure function over read-only tables built once by
// InitPHPTables; any number of threads may call it at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine {

// Default thresholds 3.0 / 1.5; multipliers GET 1.0, POST 1.15, PUT 1.1,
// PATCH 1.1, DELETE 1.05; room for 20 records.
extern const FamilyConstants kPHPFamily;

// Builds the PHP tables and patterns once (thread-safe, idempotent). Returns
// the first built-in pattern that does not compile; the same error on every
// later call.
base::Error InitPHPTables();

// Judges one text. `policy` may be nullptr (the built-in policy). Never fails.
PHPSemanticResult AnalyzePHPSemantic(std::string_view input, std::string_view method, std::string_view route,
                                     std::string_view location, const PHPSemanticPolicy* policy);

// The match detail the semantic scan reports for a top signal ("php_...").
std::string phpSignalToMatchDetail(std::string_view signal);

}  // namespace quarn::engine
