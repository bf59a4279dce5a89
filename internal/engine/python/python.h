// The Python-injection detector.
//
// AnalyzePySemantic undoes the usual encodings of a request text, tokenizes it
// as Python, and collects evidence of dangerous calls, imports, attribute and
// dunder chains, pickle and YAML payloads, template injection and sandbox
// escapes. Its score is the sum of the largest weight of each distinct signal,
// scaled by the method's risk multiplier.
//
// The detector is a pure function: it keeps no state between calls, logs
// nothing and never fails. It reads only tables built once by
// InitPythonTables, so any number of threads may call it at once. Work is
// bounded: only the first 65,536 bytes are analysed, the tokenizer stops at 512
// tokens, and at most 24 records are scored.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine {

// Builds the family's tables and patterns exactly once (thread-safe,
// idempotent). Returns the first built-in pattern that does not compile.
base::Error InitPythonTables();

// policy == nullptr means the built-in policy (block 3.0, soft 1.5).
PySemanticResult AnalyzePySemantic(std::string_view input, std::string_view method, std::string_view route,
                                   std::string_view location, const PySemanticPolicy* policy);

// The match detail the semantic scan reports for a top signal ("python_...").
std::string pySignalToMatchDetail(std::string_view signal);

}  // namespace quarn::engine
