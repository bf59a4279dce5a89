// Tokenises one text into SQLTokens whose texts live in a SQLTreeStore.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/sql/sql_parser.h"

namespace quarn::engine {

// Tokens in chunks of a fixed size: a token keeps its address while more are
// appended, so the parser may hold references while the lexer runs ahead.
class SQLTokenList {
 public:
  void push_back(const SQLToken& t);
  const SQLToken& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  SQLToken& back() { return chunks_[(size_ - 1) / kChunk][(size_ - 1) % kChunk]; }
  const SQLToken& back() const { return chunks_[(size_ - 1) / kChunk][(size_ - 1) % kChunk]; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Empties the list; keeps at most `keepTokens` tokens' worth of chunks.
  void clear(size_t keepTokens);

 private:
  static constexpr size_t kChunk = 1024;
  std::vector<std::unique_ptr<SQLToken[]>> chunks_;
  size_t size_ = 0;
};

class SQLLexer {
 public:
  // store.source holds the text; store.lowered and store.decoded must have
  // room for at least the text's size.
  explicit SQLLexer(SQLTreeStore& store) : store_(store) {}
  // Appends the tokens and a final kEnd token; false on a lexical error
  // (unterminated literal or comment, a byte no token starts with).
  bool Run(SQLTokenList& out);
  // Appends the next token or tokens (the final kEnd token at the end of the
  // text) so that the parser lexes only as far as it reads; false on a
  // lexical error. Run's tokens are exactly those of repeated Next calls.
  bool Next(SQLTokenList& out);
  // Whether the final kEnd token has been appended.
  bool Done() const { return done_; }

 private:
  bool fits(size_t n, const std::string& buf) const;
  std::string_view lowerInto(std::string_view s);
  bool afterName(const SQLTokenList& out, size_t pos) const;
  bool decodeHex(std::string_view digits, std::string_view& bytes);
  bool lexString(size_t& i, std::string_view& content);
  bool lexNumberOrWord(size_t& i, SQLTokenList& out, bool space);

  SQLTreeStore& store_;
  // Where the next token starts, and the state carried between tokens.
  size_t pos_ = 0;
  bool inExecComment_ = false;
  bool space_ = false;
  bool done_ = false;
};

}  // namespace quarn::engine
