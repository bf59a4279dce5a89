// Tokenises one text into SQLTokens whose texts live in a SQLTreeStore.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/sql/sql_parser.h"

namespace quarn::engine {

class SQLLexer {
 public:
  // store.source holds the text; store.lowered and store.decoded must have
  // room for at least the text's size.
  explicit SQLLexer(SQLTreeStore& store) : store_(store) {}
  // Appends the tokens and a final kEnd token; false on a lexical error
  // (unterminated literal or comment, a byte no token starts with).
  bool Run(std::vector<SQLToken>& out);

 private:
  bool fits(size_t n, const std::string& buf) const;
  std::string_view lowerInto(std::string_view s);
  bool afterName(const std::vector<SQLToken>& out, size_t pos) const;
  bool decodeHex(std::string_view digits, std::string_view& bytes);
  bool lexString(size_t& i, std::string_view& content);
  bool lexNumberOrWord(size_t& i, std::vector<SQLToken>& out, bool space);

  SQLTreeStore& store_;
};

}  // namespace quarn::engine
