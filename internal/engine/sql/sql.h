// SQL-injection detection: the pooled MySQL-dialect parse that feeds the
// detector, the detector itself, and the keyword fallback the scan uses when
// a text does not parse.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/engine/scoring/scoring.h"
#include "internal/engine/sql/sql_ast.h"

namespace quarn::engine {

// Builds the process-wide SQL tables and patterns once (thread-safe,
// idempotent); returns the first built-in pattern that does not compile.
base::Error InitSQLTables();

// Parses text as MySQL statements with the process-wide parser pool. The flag
// is true only when the parse succeeded with at least one statement; on
// failure the statements are empty. Never throws, never crashes on hostile
// input (too deep a text is a parse failure).
std::pair<SQLStatements, bool> parseSQLStatements(std::string_view text);

// Whether a parser could be built at start; without one, parseSQLStatements
// always fails.
bool sqlParserAvailable();

// Judges `input` (already trimmed by the caller) together with the statements
// parsed from it. policy == nullptr means the built-in policy.
SQLSemanticResult AnalyzeSQLSemantic(std::string_view input, std::string_view method, std::string_view route,
                                     std::string_view location, const SQLSemanticPolicy* policy,
                                     const SQLStatements& statements);

// The scan's match detail for a top signal ("union_select" -> "sql_union").
std::string sqlSignalToMatchDetail(std::string_view signal);

// The keyword fallback: "sql_stacked", "sql_comment" or "".
std::string sqlRawDangerDetail(std::string_view text);

}  // namespace quarn::engine
