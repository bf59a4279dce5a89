// Command-injection detector.
//
// `AnalyzeCMDSemantic` judges whether a request text carries shell commands:
// after a 64 KiB size limit and a cheap pre-filter it parses the text as Bash,
// walks the syntax tree for dangerous commands, reverse shells, encoded
// execution, sensitive redirections, substitutions and pipelines, and then
// runs a table of patterns for what a syntax tree does not show (PowerShell,
// Windows tools, obfuscation tricks).
//
// The detector is a pure function: it keeps no state between calls, logs
// nothing and never fails. It reads only the tables built by InitCMDTables.
// Work is bounded: the gate runs before any parsing, the tree walk and the
// pattern table are each capped at 16 records, and the parse itself has a
// time budget (a parse that overruns it counts as rejected).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine {

// Builds the command-injection tables (gate, dangerous commands, fallback
// patterns) exactly once; thread-safe and idempotent. Returns the first
// built-in pattern that does not compile.
base::Error InitCMDTables();

// `policy` may be null: the built-in policy applies.
CMDSemanticResult AnalyzeCMDSemantic(std::string_view input, std::string_view method, std::string_view route,
                                     std::string_view location, const CMDSemanticPolicy* policy);

// "cmd_" + the signal lower-cased and trimmed; empty for an empty signal.
std::string cmdSignalToMatchDetail(std::string_view signal);

}  // namespace quarn::engine
