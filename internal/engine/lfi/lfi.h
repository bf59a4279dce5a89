// Path-traversal and file-inclusion detector.
//
// `AnalyzeLFISemantic` judges whether a request text tries to reach files it
// should not: directory traversal ("../" in its many encodings), local or
// remote inclusion through stream wrappers, network (UNC) paths, well-known
// sensitive files, and path-like query parameters whose value climbs above
// its root. Five collectors look at the text in turn; the last runs only when
// the first four found nothing.
//
// The detector is a pure function: no state between calls, no log, no error.
// It reads only the tables built by InitLFITables. Inputs over 64 KiB and
// inputs that miss the gate pattern are refused before any other work.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine {

// Builds the path-traversal tables exactly once; thread-safe and idempotent.
// Returns the first built-in pattern that does not compile.
base::Error InitLFITables();

// `policy` may be null: the built-in policy applies.
LFISemanticResult AnalyzeLFISemantic(std::string_view input, std::string_view method, std::string_view route,
                                     std::string_view location, const LFISemanticPolicy* policy);

// "lfi_" + the signal lower-cased and trimmed; empty for an empty signal.
std::string lfiSignalToMatchDetail(std::string_view signal);

}  // namespace quarn::engine
