// The process-wide pool of SQL parsers behind parseSQLStatements.
#include <memory>
#include <mutex>
#include <vector>

#include "internal/engine/sql/sql.h"
#include "internal/engine/sql/sql_parser.h"

namespace quarn::engine {

namespace {

// Hands each parser to one caller at a time; makes a new one when empty.
// Parsers are reused for the life of the process and never closed. Each
// thread keeps the parser it used last, so the shared list and its lock are
// touched only when a thread needs a second parser at once.
class sqlParserPool {
 public:
  std::unique_ptr<SQLParser> Get() {
    if (cached()) return std::move(cached());
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<SQLParser> p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::make_unique<SQLParser>();
  }
  void Put(std::unique_ptr<SQLParser> p) {
    if (!cached()) {
      cached() = std::move(p);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(p));
  }

 private:
  static std::unique_ptr<SQLParser>& cached() {
    thread_local std::unique_ptr<SQLParser> p;
    return p;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<SQLParser>> free_;
};

sqlParserPool& pool() {
  static sqlParserPool* p = new sqlParserPool();  // never destroyed: used until process exit
  return *p;
}

// Returns the parser to the pool on every way out of a parse.
class PooledParser {
 public:
  PooledParser() : p_(pool().Get()) {}
  ~PooledParser() { pool().Put(std::move(p_)); }
  SQLParser& operator*() { return *p_; }
  PooledParser(const PooledParser&) = delete;
  PooledParser& operator=(const PooledParser&) = delete;

 private:
  std::unique_ptr<SQLParser> p_;
};

bool buildProbeParser() {
  try {
    SQLParser probe;
    SQLStatements out;
    return probe.Parse("SELECT 1", out) && out.size() == 1;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool sqlParserAvailable() {
  static const bool available = buildProbeParser();
  return available;
}

std::pair<SQLStatements, bool> parseSQLStatements(std::string_view text) {
  std::pair<SQLStatements, bool> result{SQLStatements(), false};
  if (!sqlParserAvailable()) return result;
  try {
    PooledParser parser;
    if (!(*parser).Parse(text, result.first) || result.first.empty()) {
      result.first = SQLStatements();
      return result;
    }
    result.second = true;
  } catch (...) {
    // Out of memory inside a parse: the parse counts as failed.
    result.first = SQLStatements();
    result.second = false;
  }
  return result;
}

}  // namespace quarn::engine
