// Internals of the SQL-injection detector, exposed for its tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/engine/sql/sql_ast.h"

namespace quarn::engine {

struct SQLNormalized {
  std::string text;
  int decodePasses = 0;  // URL-decoding passes that changed the text (0 to 3)
  bool hadComment = false;
};

SQLNormalized normalizeSQLForSemantic(std::string_view text);
// Text without /* */, "--" and "#" comments (no quoting is recognised).
std::string stripSQLComments(std::string_view text, bool& found);
// "||" -> " or ", "&&" -> " and ", "%2b" -> "+", "%27" -> "'", one pass.
std::string normalizeSQLOperators(std::string_view text);

// Every run of blank, tab, line feed, form feed or carriage return as one blank.
std::string collapseWhiteSpace(std::string_view text);

bool equalSQLValue(const SQLNode& a, const SQLNode& b);
bool isTautologyExpr(const SQLNode* n);
bool isTruthyConstExpr(const SQLNode* n);
bool isTautologyOr(const SQLNode& n);
bool looksLikeBooleanBlind(const SQLNode& n);
bool hasTypeMismatchComparison(const SQLNode& n);

bool hasSQLComment(std::string_view text);
bool containsWord(std::string_view text, std::string_view word);

}  // namespace quarn::engine
