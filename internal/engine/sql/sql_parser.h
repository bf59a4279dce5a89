// The MySQL-dialect lexer and recursive-descent parser behind
// parseSQLStatements. One SQLParser is used by one thread at a time (the pool
// hands them out); it keeps its token buffer between parses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/sql/sql_ast.h"

namespace quarn::engine {

// Storage behind one parse's trees. The buffers are reserved up front to the
// input's size and never grow past it, so views into them stay valid. Stores
// are recycled (AcquireSQLStore / ReleaseSQLStore) so that a parse in steady
// state allocates nothing large.
struct SQLTreeStore {
  std::string source;     // the parsed text
  std::string lowered;    // lower-cased identifier texts
  std::string decoded;    // string-literal contents after escape processing
  std::vector<std::unique_ptr<SQLNode[]>> chunks;
  size_t chunk = 0;       // the chunk nodes are taken from
  size_t used = 0;        // nodes used in that chunk

  static constexpr size_t kChunk = 256;
  SQLNode* NewNode();
  // Empties the store, keeping its buffers.
  void Reset();
  size_t Footprint() const;
};

// A store from the recycling list, or a new one.
std::unique_ptr<SQLTreeStore> AcquireSQLStore();
// Gives a store back for reuse (or frees it when the list is full or the
// store grew large).
void ReleaseSQLStore(std::unique_ptr<SQLTreeStore> store);

// Nesting beyond this many levels (parentheses, subqueries, unary chains)
// fails the parse instead of deepening the stack.
inline constexpr int kSQLMaxDepth = 120;

enum class SQLTok : uint8_t {
  kEnd,
  kWord,         // unquoted identifier or keyword; lower: lower-cased text
  kQuotedIdent,  // `...`; text: the name without quotes
  kString,       // '...' or "..."; text: decoded content
  kNational,     // N'...'
  kIntroducer,   // _charset before a literal; lower: charset name with the underscore
  kHex,          // X'..' or 0x..; text: decoded bytes
  kBit,          // B'..' or 0b..; text: as written
  kInt,          // digits
  kDecimal,      // digits with a point
  kFloat,        // with an exponent
  kParam,        // ?
  kUserVar,      // @name; text: name
  kSysVar,       // @@[scope.]name; text: as written after @@
  kOp,           // punctuation and operators; text: the operator
};

struct SQLToken {
  SQLTok type = SQLTok::kEnd;
  bool spaceBefore = false;  // white space or a comment right before the token
  bool reserved = false;     // kWord: a reserved word of MySQL
  uint32_t begin = 0;        // offsets in the source
  uint32_t end = 0;
  std::string_view text;
  std::string_view lower;
};

// Whether a lower-case word is reserved (never a bare name).
bool IsReservedSQLWord(std::string_view lower);

class SQLParser {
 public:
  SQLParser();
  ~SQLParser();
  // Parses text; on success fills out (which then owns the trees) and
  // returns true. On failure out is left empty.
  bool Parse(std::string_view text, SQLStatements& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::engine
