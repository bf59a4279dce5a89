/*
 * Gives the SQL entry points fixed answers with no parser behind them: parses fail, walks visit
 * nothing and analysis returns EarlyResult of the input.
 */
#include "internal/engine/sql/sql.h"

namespace quarn::engine {

// Must be complete here, since the defaulted destructor and moves below destroy the store that
// SQLStatements owns through a unique_ptr.
struct SQLTreeStore {};
SQLStatements::SQLStatements() = default;
SQLStatements::~SQLStatements() = default;
SQLStatements::SQLStatements(SQLStatements&&) noexcept = default;
SQLStatements& SQLStatements::operator=(SQLStatements&&) noexcept = default;
bool WalkSQL(const SQLNode*, SQLVisitor&) { return true; }
base::Error InitSQLTables() { return {}; }
std::pair<SQLStatements, bool> parseSQLStatements(std::string_view) { return {SQLStatements(), false}; }
bool sqlParserAvailable() { return false; }
SQLSemanticResult AnalyzeSQLSemantic(std::string_view input, std::string_view, std::string_view, std::string_view,
                                     const SQLSemanticPolicy*, const SQLStatements&) {
  return EarlyResult(std::string(input));
}
std::string sqlSignalToMatchDetail(std::string_view) { return {}; }
std::string sqlRawDangerDetail(std::string_view) { return {}; }

}  // namespace quarn::engine
