// Recursive-descent parser of MySQL statements with MySQL's operator
// precedence (lowest first): := ; OR || ; XOR ; AND && ; NOT ; comparison
// and IS ; BETWEEN / IN / LIKE / REGEXP ; | ; & ; << >> ; + - ; * / DIV % MOD ;
// ^ ; unary - ~ ! BINARY ; COLLATE ; primaries.
//
// The parser is deliberately strict: a text is a statement list or nothing.
// Fragments of statements (a WHERE condition, a value with a stray quote) fail,
// because the caller picks its analysis path by whether the text parses.
// Every nesting step counts against kSQLMaxDepth, so hostile input fails
// instead of exhausting the stack.
#include "internal/engine/sql/sql_parser.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "internal/engine/sql/sql_lexer.h"

namespace quarn::engine {

// Builds a forest of statement nodes from one text, or fails as a whole. SQLParser::Parse puts the
// text into a pooled SQLTreeStore and runs Parser, which pulls tokens through TokenSource as it
// needs them and takes its nodes from the store's chunks. A grammar method starts at the current
// token and returns its node with the position moved past it, or nullptr; a nullptr travels up and
// ends the parse, and nodes already built just stay in the arena. Nodes hold views into the
// store's strings, so the store moves into the result together with the roots.
SQLNode* SQLTreeStore::NewNode() {
  if (chunks.empty()) {
    chunks.push_back(std::make_unique<SQLNode[]>(kChunk));
    chunk = 0;
    used = 0;
  }
  // The current chunk is full. After Reset a later chunk may already exist and is used again; a
  // new one is allocated only past the last. Chunks are separate arrays, so node addresses stay
  // valid as the arena grows.
  if (used == kChunk) {
    ++chunk;
    used = 0;
    if (chunk == chunks.size()) chunks.push_back(std::make_unique<SQLNode[]>(kChunk));
  }
  SQLNode* n = &chunks[chunk][used++];
  *n = SQLNode();  // a recycled chunk holds nodes of an earlier parse
  return n;
}

// Empties the strings but keeps the node chunks for the next parse. Nodes are not cleared here,
// because NewNode clears each one when handing it out. A tree built before this call must no
// longer be read, since its nodes and texts will be overwritten.
void SQLTreeStore::Reset() {
  source.clear();
  lowered.clear();
  decoded.clear();
  chunk = 0;
  used = 0;
}

// Counts capacity rather than size, since capacity is what a kept store goes on occupying. The
// token buffer belongs to the parser and is not part of the sum.
size_t SQLTreeStore::Footprint() const {
  return source.capacity() + lowered.capacity() + decoded.capacity() + chunks.size() * kChunk * sizeof(SQLNode);
}

namespace {

// MySQL 8 reserved words: never a bare column, table or alias name.
const std::unordered_set<std::string_view>& reservedWords() {
  // Lookups are case-sensitive, so callers pass the lower-cased word. A word listed here cannot be
  // an unquoted name or alias, which is what keeps t LEFT JOIN u from reading LEFT as an alias of
  // t.
  static const std::unordered_set<std::string_view> words{
      "accessible", "add", "all", "alter", "analyze", "and", "as", "asc", "asensitive", "before", "between",
      "bigint", "binary", "blob", "both", "by", "call", "cascade", "case", "change", "char", "character", "check",
      "collate", "column", "condition", "constraint", "continue", "convert", "create", "cross", "cube",
      "cume_dist", "current_date", "current_time", "current_timestamp", "current_user", "cursor", "database",
      "databases", "day_hour", "day_microsecond", "day_minute", "day_second", "dec", "decimal", "declare",
      "default", "delayed", "delete", "dense_rank", "desc", "describe", "deterministic", "distinct",
      "distinctrow", "div", "double", "drop", "dual", "each", "else", "elseif", "empty", "enclosed", "escaped",
      "except", "exists", "exit", "explain", "false", "fetch", "first_value", "float", "float4", "float8", "for",
      "force", "foreign", "from", "fulltext", "function", "generated", "get", "grant", "group", "grouping",
      "groups", "having", "high_priority", "hour_microsecond", "hour_minute", "hour_second", "if", "ignore", "in",
      "index", "infile", "inner", "inout", "insensitive", "insert", "int", "int1", "int2", "int3", "int4", "int8",
      "integer", "intersect", "interval", "into", "io_after_gtids", "io_before_gtids", "is", "iterate", "join",
      "json_table", "key", "keys", "kill", "lag", "last_value", "lateral", "lead", "leading", "leave", "left",
      "like", "limit", "linear", "lines", "load", "localtime", "localtimestamp", "lock", "long", "longblob",
      "longtext", "loop", "low_priority", "master_bind", "master_ssl_verify_server_cert", "match", "maxvalue",
      "mediumblob", "mediumint", "mediumtext", "middleint", "minute_microsecond", "minute_second", "mod",
      "modifies", "natural", "not", "no_write_to_binlog", "nth_value", "ntile", "null", "numeric", "of", "on",
      "optimize", "optimizer_costs", "option", "optionally", "or", "order", "out", "outer", "outfile", "over",
      "partition", "percent_rank", "precision", "primary", "procedure", "purge", "range", "rank", "read",
      "reads", "read_write", "real", "recursive", "references", "regexp", "release", "rename", "repeat",
      "replace", "require", "resignal", "restrict", "return", "revoke", "right", "rlike", "row", "rows",
      "row_number", "schema", "schemas", "second_microsecond", "select", "sensitive", "separator", "set", "show",
      "signal", "smallint", "spatial", "specific", "sql", "sqlexception", "sqlstate", "sqlwarning",
      "sql_big_result", "sql_calc_found_rows", "sql_small_result", "ssl", "starting", "stored", "straight_join",
      "system", "table", "terminated", "then", "tinyblob", "tinyint", "tinytext", "to", "trailing", "trigger",
      "true", "undo", "union", "unique", "unlock", "unsigned", "update", "usage", "use", "using", "utc_date",
      "utc_time", "utc_timestamp", "values", "varbinary", "varchar", "varcharacter", "varying", "virtual", "when",
      "where", "while", "window", "with", "write", "xor", "year_month", "zerofill"};
  return words;
}

// Reserved words that are still function names when "(" follows.
const std::unordered_set<std::string_view>& callableReserved() {
  // Consulted only after the word was found reserved, so an entry missing from reservedWords would
  // have no effect. Other words followed by a parenthesis are calls without being listed.
  static const std::unordered_set<std::string_view> words{
      "char", "convert", "database", "default", "if", "insert", "interval", "left", "mod", "repeat", "replace",
      "right", "schema", "values", "current_date", "current_time", "current_timestamp", "current_user",
      "localtime", "localtimestamp", "utc_date", "utc_time", "utc_timestamp", "cume_dist", "dense_rank",
      "first_value", "lag", "last_value", "lead", "nth_value", "ntile", "percent_rank", "rank", "row_number",
      "grouping", "binary"};
  return words;
}

// Reserved words that are niladic functions without parentheses.
const std::unordered_set<std::string_view>& niladicReserved() {
  // Also consulted for reserved words only: CURRENT_DATE alone is a call, while NOW without
  // parentheses is a column reference.
  static const std::unordered_set<std::string_view> words{
      "current_date", "current_time", "current_timestamp", "current_user", "localtime",
      "localtimestamp", "utc_date", "utc_time", "utc_timestamp"};
  return words;
}

const std::unordered_set<std::string_view>& intervalUnits() {
  static const std::unordered_set<std::string_view> units{
      "microsecond", "second", "minute", "hour", "day", "week", "month", "quarter", "year",
      "second_microsecond", "minute_microsecond", "minute_second", "hour_microsecond", "hour_second",
      "hour_minute", "day_microsecond", "day_second", "day_minute", "day_hour", "year_month", "sql_tsi_second",
      "sql_tsi_minute", "sql_tsi_hour", "sql_tsi_day", "sql_tsi_week", "sql_tsi_month", "sql_tsi_quarter",
      "sql_tsi_year", "sql_tsi_microsecond"};
  return units;
}

const std::unordered_set<std::string_view>& castTypes() {
  static const std::unordered_set<std::string_view> types{
      "binary", "char", "character", "nchar", "date", "datetime", "time", "timestamp", "decimal", "dec",
      "numeric", "fixed", "signed", "unsigned", "json", "double", "float", "real", "year", "integer", "int",
      "geometry", "point", "linestring", "polygon", "multipoint", "multilinestring", "multipolygon",
      "geometrycollection", "varchar", "varbinary"};
  return types;
}

// What SHOW can show (the first word after the modifiers).
const std::unordered_set<std::string_view>& showTargets() {
  static const std::unordered_set<std::string_view> targets{
      "databases", "schemas", "tables", "table", "columns", "fields", "index", "indexes", "keys", "variables",
      "status", "processlist", "grants", "create", "warnings", "errors", "engines", "engine", "privileges",
      "triggers", "events", "plugins", "character", "charset", "collation", "open", "master", "slave",
      "replica", "replicas", "binary", "binlog", "relaylog", "procedure", "function", "profiles", "profile",
      "count", "storage", "hosts"};
  return targets;
}

}  // namespace

// The lexer asks once when it emits an ordinary word and stores the answer in the token, so the
// parser's frequent name tests need no lookup.
bool IsReservedSQLWord(std::string_view lower) { return reservedWords().count(lower) > 0; }

namespace {

// The parser's view of the tokens: lexed on demand, so that a text that
// fails early (prose, a flood of one byte) is never lexed to its end. A lexical
// error reads as the end of the text and marks the parse failed; a parse
// succeeds only at the end of the text, so the outcome is the same as lexing
// everything first.
class TokenSource {
 public:
  TokenSource(SQLLexer& lexer, SQLTokenList& list, size_t textSize)
      : lexer_(lexer), list_(list), textSize_(textSize) {}
  // Lexes until position p exists. A position past the end answers with the last token, which is
  // then kEnd, so a lookahead needs no bounds check. The returned reference stays valid while more
  // tokens are lexed, because the list never moves them.
  const SQLToken& at(size_t p) {
    while (p >= list_.size() && !lexer_.Done() && !failed_) {
      if (!lexer_.Next(list_)) {
        // The kEnd token added here stops the parser like a real end, so the failure has to be
        // remembered: SELECT 1 followed by an unterminated string looks complete to ParseAll.
        failed_ = true;
        SQLToken end;
        end.type = SQLTok::kEnd;
        end.begin = end.end = static_cast<uint32_t>(textSize_);
        list_.push_back(end);
      }
    }
    return p < list_.size() ? list_[p] : list_.back();
  }
  bool failed() const { return failed_; }

 private:
  SQLLexer& lexer_;
  SQLTokenList& list_;
  size_t textSize_;
  bool failed_ = false;
};

// One instance reads one token sequence from its start. Choices are made by looking ahead; the
// position goes back only in DELETE FROM, over a name read once, and after an index hint, over a
// comma.
class Parser {
 public:
  Parser(SQLTreeStore& store, TokenSource& toks) : store_(store), toks_(toks) {}

  // Empty statements are skipped, so ;;SELECT 1; gives one root, and a text of semicolons alone
  // succeeds with no roots. After a statement there must be a semicolon or the end; a leftover
  // token, as in SELECT 1 2, fails the whole text.
  bool ParseAll(std::vector<const SQLNode*>& roots) {
    while (true) {
      while (isOp(";")) ++pos_;
      if (cur().type == SQLTok::kEnd) return true;
      SQLNode* s = statement();
      if (s == nullptr) return false;
      roots.push_back(s);
      if (cur().type == SQLTok::kEnd) return true;
      if (!isOp(";")) return false;
    }
  }

 private:
  // --- token helpers -------------------------------------------------------
  const SQLToken& cur() const { return toks_.at(pos_); }
  const SQLToken& peek(size_t k = 1) const { return toks_.at(pos_ + k); }
  static bool tokIsOp(const SQLToken& t, std::string_view op) { return t.type == SQLTok::kOp && t.text == op; }
  // Only unquoted words match, so a name in backticks is never taken for a keyword.
  static bool tokIsKw(const SQLToken& t, std::string_view kw) { return t.type == SQLTok::kWord && t.lower == kw; }
  bool isOp(std::string_view op) const { return tokIsOp(cur(), op); }
  bool isKw(std::string_view kw) const { return tokIsKw(cur(), kw); }
  // Advances only on a match, which lets callers chain alternatives with || and read an optional
  // word by ignoring the result.
  bool acceptOp(std::string_view op) {
    if (!isOp(op)) return false;
    ++pos_;
    return true;
  }
  bool acceptKw(std::string_view kw) {
    if (!isKw(kw)) return false;
    ++pos_;
    return true;
  }
  static bool isReserved(const SQLToken& t) { return t.type == SQLTok::kWord && t.reserved; }

  // --- node helpers --------------------------------------------------------
  SQLNode* node(SQLNodeKind kind) {
    SQLNode* n = store_.NewNode();
    n->kind = kind;
    return n;
  }
  // The link to the next child sits in the child itself, so a node can be in one list only.
  // lastChild makes each append constant-time. A null child is ignored, so callers that must fail
  // on it use addTo or test it themselves.
  static SQLNode* add(SQLNode* parent, SQLNode* child) {
    if (child == nullptr) return parent;
    if (parent->lastChild == nullptr) {
      parent->firstChild = child;
    } else {
      parent->lastChild->nextSibling = child;
    }
    parent->lastChild = child;
    return parent;
  }
  SQLNode* binary(SQLOp op, SQLNode* l, SQLNode* r) {
    SQLNode* n = node(SQLNodeKind::kBinaryExpr);
    n->op = op;
    add(n, l);
    add(n, r);
    return n;
  }
  SQLNode* unary(SQLOp op, SQLNode* operand) {
    SQLNode* n = node(SQLNodeKind::kUnaryExpr);
    n->op = op;
    add(n, operand);
    return n;
  }
  // Appends child; false when it is missing (a failed sub-parse).
  static bool addTo(SQLNode* parent, SQLNode* child) {
    if (child == nullptr) return false;
    add(parent, child);
    return true;
  }
  // item {, item}, each appended to parent.
  template <class Item>
  bool commaList(SQLNode* parent, Item item) {
    // Takes at least one item; a trailing comma fails because the next item is missing.
    do {
      if (!addTo(parent, item())) return false;
    } while (acceptOp(","));
    return true;
  }
  // The node stores only a view, so text must outlive the tree; the callers pass string literals.
  SQLNode* clause(std::string_view text) {
    SQLNode* n = node(SQLNodeKind::kClause);
    n->text = text;
    return n;
  }

  // Counts one nesting step while the scope lasts. The step is added even above the limit and
  // taken back by the destructor, so early returns keep the count right. Methods that can reach
  // themselves again rely on a guard somewhere in the cycle, or nested input could exhaust the
  // stack.
  struct DepthGuard {
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    bool ok() const { return depth <= kSQLMaxDepth; }
    int& depth;
  };

  // --- names ---------------------------------------------------------------
  // An identifier that may stand as a name: a non-reserved word or a quoted one.
  bool isName(const SQLToken& t) const {
    return t.type == SQLTok::kQuotedIdent || (t.type == SQLTok::kWord && !isReserved(t));
  }
  // After a dot any word is a name (t.select is a column).
  static bool isNameAfterDot(const SQLToken& t) { return t.type == SQLTok::kQuotedIdent || t.type == SQLTok::kWord; }

  // On failure nothing is written or consumed, so a caller may go on to try another form.
  bool name(std::string_view& out, std::string_view* lower = nullptr) {
    if (!isName(cur())) return false;
    out = cur().text;
    if (lower != nullptr) *lower = cur().lower;
    ++pos_;
    return true;
  }

  // tbl_name or db.tbl_name as a table reference.
  SQLNode* tableName() {
    const SQLToken& first = cur();
    if (!isName(first)) return nullptr;
    ++pos_;
    SQLNode* t = node(SQLNodeKind::kTableRef);
    // The dot is taken only when a name follows. In t.* it is left in place, so that a multi-table
    // DELETE can read the dot and the star itself.
    if (isOp(".") && isNameAfterDot(peek())) {
      ++pos_;
      t->schema = first.lower;
      t->name = cur().text;
      ++pos_;
    } else {
      t->name = first.text;
    }
    return t;
  }

  // An alias: [AS] name, or with AS also a quoted string.
  bool alias(std::string_view& out, bool allowString) {
    // After AS a name is required. Without AS the alias is optional, and a missing one still
    // returns true with out left as it was. Strings are allowed for select fields only, as in
    // SELECT 1 'one'.
    if (acceptKw("as")) {
      if (isName(cur()) || (allowString && cur().type == SQLTok::kString)) {
        out = cur().text;
        ++pos_;
        return true;
      }
      return false;  // AS without a name
    }
    if (isName(cur()) || (allowString && cur().type == SQLTok::kString)) {
      out = cur().text;
      ++pos_;
    }
    return true;
  }

  // --- statements ----------------------------------------------------------
  SQLNode* statement() {
    // The first token alone picks the grammar. A word not listed, such as CREATE or ALTER, returns
    // nullptr and so leaves the whole text unparsed, even when its other statements are valid.
    const SQLToken& t = cur();
    if (tokIsOp(t, "(")) return queryStatement();
    if (t.type != SQLTok::kWord) return nullptr;
    std::string_view kw = t.lower;
    if (kw == "select" || kw == "values" || kw == "table") return queryStatement();
    if (kw == "with") return withStatement();
    if (kw == "insert" || kw == "replace") return insertStatement();
    if (kw == "update") return updateStatement();
    if (kw == "delete") return deleteStatement();
    if (kw == "drop") return dropStatement();
    if (kw == "truncate") return truncateStatement();
    if (kw == "set") return setStatement();
    if (kw == "do") return doStatement();
    if (kw == "call") return callStatement();
    if (kw == "show") return showStatement();
    if (kw == "use") return useStatement();
    return nullptr;
  }

  SQLNode* queryStatement() {
    SQLNode* q = queryExpr();
    if (q == nullptr) return nullptr;
    return q;
  }

  // WITH [RECURSIVE] cte [, cte] then SELECT / UPDATE / DELETE.
  SQLNode* withClause() {
    DepthGuard g(depth_);
    if (!g.ok() || !acceptKw("with")) return nullptr;
    // The CTEs become children in text order, and the caller appends the main statement behind
    // them as the last child.
    SQLNode* w = node(SQLNodeKind::kWith);
    if (acceptKw("recursive")) w->text = "recursive";
    do {
      SQLNode* cte = node(SQLNodeKind::kCommonTableExpr);
      if (!name(cte->name)) return nullptr;
      // An optional column list comes before the query among the children, so the query is the
      // last child and not necessarily the first.
      if (acceptOp("(")) {
        SQLNode* cols = clause("columns");
        if (!nameList(cols)) return nullptr;
        if (!acceptOp(")")) return nullptr;
        add(cte, cols);
      }
      if (!acceptKw("as") || !acceptOp("(")) return nullptr;
      SQLNode* q = queryExpr();
      if (q == nullptr || !acceptOp(")")) return nullptr;
      add(cte, q);
      add(w, cte);
    } while (acceptOp(","));
    return w;
  }

  // UPDATE and DELETE after WITH are accepted only here, at statement level. A WITH inside
  // parentheses goes through queryExpr, which takes only a query after it.
  SQLNode* withStatement() {
    SQLNode* w = withClause();
    if (w == nullptr) return nullptr;
    SQLNode* body = nullptr;
    if (isKw("update")) {
      body = updateStatement();
    } else if (isKw("delete")) {
      body = deleteStatement();
    } else {
      body = queryExpr();
    }
    if (body == nullptr) return nullptr;
    return add(w, body);
  }

  static bool startsQuery(const SQLToken& t) {
    return tokIsKw(t, "select") || tokIsKw(t, "with") || tokIsKw(t, "values") || tokIsKw(t, "table");
  }
  // At "(": whether the parenthesis opens a query (possibly behind more "(").
  bool parenOpensQuery() const {
    // ((SELECT 1)) counts two parentheses and finds SELECT, so it is a query; ((1)) finds 1 and is
    // an expression. Nothing is consumed, and the bound caps how far each nesting level looks
    // ahead.
    size_t k = 0;
    // Deeper than the nesting limit fails anyway; stop looking there.
    while (tokIsOp(peek(k), "(") && k <= static_cast<size_t>(kSQLMaxDepth)) ++k;
    return k > 0 && startsQuery(peek(k));
  }

  // query_expression: [WITH] term {UNION|EXCEPT [ALL|DISTINCT] term} [ORDER BY] [LIMIT] [INTO] [locking]
  SQLNode* queryExpr() {
    // UNION and EXCEPT have equal precedence and group from the left: a UNION b EXCEPT c becomes
    // EXCEPT over UNION(a, b) and c. The loop adds no recursion, so a long chain does not count
    // against the depth limit.
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    if (isKw("with")) {
      SQLNode* w = withClause();
      if (w == nullptr) return nullptr;
      SQLNode* body = queryExpr();
      if (body == nullptr) return nullptr;
      return add(w, body);
    }
    SQLNode* left = queryTerm();
    if (left == nullptr) return nullptr;
    while (isKw("union") || isKw("except")) {
      SQLNode* s = node(SQLNodeKind::kSetOpStmt);
      bool isUnion = isKw("union");
      ++pos_;
      if (acceptKw("all")) {
        s->text = isUnion ? "union all" : "except all";
      } else {
        acceptKw("distinct");
        s->text = isUnion ? "union" : "except";
      }
      SQLNode* right = queryTerm();
      if (right == nullptr) return nullptr;
      add(s, left);
      add(s, right);
      left = s;
    }
    if (!queryTail(left)) return nullptr;
    return left;
  }

  // ORDER BY, LIMIT, INTO and locking after a whole query expression.
  bool queryTail(SQLNode* q) {
    // A SELECT block reads its own ORDER BY and LIMIT, so these two are reached here after a
    // closing parenthesis, VALUES or TABLE, as in (SELECT a) LIMIT 1. Parentheses around a query
    // leave no node, so the outer clauses land in the same child list as those written inside.
    if (isKw("order")) {
      if (!addTo(q, orderBy())) return false;
    }
    if (isKw("limit")) {
      if (!addTo(q, limit())) return false;
    }
    if (isKw("into")) {
      if (!addTo(q, into())) return false;
    }
    while (isKw("for") || isKw("lock")) {
      if (!addTo(q, locking())) return false;
    }
    if (isKw("into")) {
      if (!addTo(q, into())) return false;
    }
    return true;
  }

  // INTERSECT is collected below the UNION loop and therefore binds tighter: a UNION b INTERSECT c
  // becomes UNION over a and INTERSECT(b, c).
  SQLNode* queryTerm() {
    SQLNode* left = queryPrimary();
    if (left == nullptr) return nullptr;
    while (isKw("intersect")) {
      ++pos_;
      SQLNode* s = node(SQLNodeKind::kSetOpStmt);
      if (acceptKw("all")) {
        s->text = "intersect all";
      } else {
        acceptKw("distinct");
        s->text = "intersect";
      }
      SQLNode* right = queryPrimary();
      if (right == nullptr) return nullptr;
      add(s, left);
      add(s, right);
      left = s;
    }
    return left;
  }

  SQLNode* queryPrimary() {
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    // The parentheses are not recorded; the inner node is returned as it is. Each level passes
    // through queryExpr and this method and so costs two depth steps.
    if (acceptOp("(")) {
      SQLNode* q = queryExpr();
      if (q == nullptr || !acceptOp(")")) return nullptr;
      return q;
    }
    if (isKw("select")) return selectBlock();
    if (acceptKw("values")) {
      SQLNode* v = node(SQLNodeKind::kValuesStmt);
      // As a query, VALUES needs ROW before each parenthesis; INSERT reads its rows itself, and
      // there ROW is optional.
      do {
        if (!acceptKw("row")) return nullptr;
        if (!addTo(v, rowValues())) return nullptr;
      } while (acceptOp(","));
      return v;
    }
    if (acceptKw("table")) {
      SQLNode* t = node(SQLNodeKind::kTableStmt);
      SQLNode* ref = tableName();
      if (ref == nullptr) return nullptr;
      return add(t, ref);
    }
    return nullptr;
  }

  // Reads the clauses in a fixed order, so one out of place stays unread and fails the statement.
  // Only clauses that occur become children, behind any option nodes, so a reader must find WHERE
  // by kind and text and not by index.
  SQLNode* selectBlock() {
    if (!acceptKw("select")) return nullptr;
    SQLNode* s = node(SQLNodeKind::kSelectStmt);
    static const std::unordered_set<std::string_view> options{
        "all", "distinct", "distinctrow", "high_priority", "straight_join", "sql_small_result",
        "sql_big_result", "sql_buffer_result", "sql_no_cache", "sql_cache", "sql_calc_found_rows"};
    while (cur().type == SQLTok::kWord && options.count(cur().lower) > 0) {
      SQLNode* o = node(SQLNodeKind::kOption);
      o->text = cur().lower;
      add(s, o);
      ++pos_;
    }
    SQLNode* fields = clause("fields");
    bool first = true;
    do {
      if (!addTo(fields, selectField(first))) return nullptr;
      first = false;
    } while (acceptOp(","));
    add(s, fields);
    if (isKw("into")) {
      if (!addTo(s, into())) return nullptr;
    }
    if (acceptKw("from")) {
      SQLNode* from = clause("from");
      // DUAL is reserved and tableName would refuse it, so the node is built by hand. No alias,
      // join or second table can follow it.
      if (isKw("dual")) {
        ++pos_;
        SQLNode* t = node(SQLNodeKind::kTableRef);
        t->name = "dual";
        add(from, t);
      } else if (!tableReferences(from)) {
        return nullptr;
      }
      add(s, from);
    }
    if (acceptKw("where")) {
      SQLNode* w = clause("where");
      SQLNode* e = expr();
      if (e == nullptr) return nullptr;
      add(s, add(w, e));
    }
    if (isKw("group") && tokIsKw(peek(), "by")) {
      pos_ += 2;
      SQLNode* gb = clause("group by");
      // GROUP BY shares orderItems, so its entries are kOrderItem nodes and ASC or DESC is
      // accepted after each.
      if (!orderItems(gb)) return nullptr;
      if (isKw("with") && tokIsKw(peek(), "rollup")) {
        pos_ += 2;
        SQLNode* o = node(SQLNodeKind::kOption);
        o->text = "with rollup";
        add(gb, o);
      }
      add(s, gb);
    }
    if (acceptKw("having")) {
      SQLNode* h = clause("having");
      SQLNode* e = expr();
      if (e == nullptr) return nullptr;
      add(s, add(h, e));
    }
    if (acceptKw("window")) {
      SQLNode* w = clause("window");
      do {
        SQLNode* spec = node(SQLNodeKind::kWindowSpec);
        if (!name(spec->name) || !acceptKw("as")) return nullptr;
        if (!windowSpec(spec)) return nullptr;
        add(w, spec);
      } while (acceptOp(","));
      add(s, w);
    }
    if (isKw("order")) {
      if (!addTo(s, orderBy())) return nullptr;
    }
    if (isKw("limit")) {
      if (!addTo(s, limit())) return nullptr;
    }
    return s;
  }

  // A bare star is accepted only as the first field: SELECT *, a parses and SELECT a, * does not.
  // Qualified stars may stand anywhere in the list.
  SQLNode* selectField(bool first) {
    if (isOp("*")) {
      if (!first) return nullptr;
      ++pos_;
      return node(SQLNodeKind::kStar);
    }
    // qual.* and db.qual.*
    if (isName(cur()) && tokIsOp(peek(), ".")) {
      // Decided by looking ahead, since expr would read t as a column and leave the dot and star
      // behind. For t.* the name is t; for db.t.* the qualifier is db and the name t.
      if (tokIsOp(peek(2), "*")) {
        SQLNode* st = node(SQLNodeKind::kStar);
        st->name = cur().text;
        pos_ += 3;
        return st;
      }
      if (isNameAfterDot(peek(2)) && tokIsOp(peek(3), ".") && tokIsOp(peek(4), "*")) {
        SQLNode* st = node(SQLNodeKind::kStar);
        st->qualifier = cur().text;
        st->name = peek(2).text;
        pos_ += 5;
        return st;
      }
    }
    SQLNode* f = node(SQLNodeKind::kSelectField);
    if (!addTo(f, expr())) return nullptr;
    // SELECT 'a' 'b' has no alias: expr has already joined the two literals into one constant.
    if (!alias(f->name, true)) return nullptr;
    return f;
  }

  // The three forms share one node kind and differ in text. For the file forms the only child is
  // the file name; separators and character set are checked for syntax and dropped. The list form
  // holds one child for each variable.
  SQLNode* into() {
    if (!acceptKw("into")) return nullptr;
    SQLNode* i = node(SQLNodeKind::kInto);
    if (acceptKw("outfile")) {
      i->text = "outfile";
      if (!addTo(i, stringConstant())) return nullptr;
      if (isKw("character") || isKw("charset")) {
        if (!charsetSpec()) return nullptr;
      }
      if (acceptKw("fields") || acceptKw("columns")) {
        // FIELDS or COLUMNS needs at least one option behind it, which this flag records. The
        // options may come in any order.
        bool any = false;
        while (true) {
          if (acceptKw("terminated") || acceptKw("escaped")) {
            if (!acceptKw("by") || stringConstant() == nullptr) return nullptr;
          } else if (acceptKw("optionally") || isKw("enclosed")) {
            if (!acceptKw("enclosed") || !acceptKw("by") || stringConstant() == nullptr) return nullptr;
          } else {
            break;
          }
          any = true;
        }
        if (!any) return nullptr;
      }
      if (acceptKw("lines")) {
        bool any = false;
        while (acceptKw("starting") || acceptKw("terminated")) {
          if (!acceptKw("by") || stringConstant() == nullptr) return nullptr;
          any = true;
        }
        if (!any) return nullptr;
      }
      return i;
    }
    if (acceptKw("dumpfile")) {
      i->text = "dumpfile";
      SQLNode* file = stringConstant();
      if (file == nullptr) return nullptr;
      return add(i, file);
    }
    i->text = "variables";
    do {
      if (cur().type == SQLTok::kUserVar) {
        SQLNode* v = node(SQLNodeKind::kVariable);
        v->name = cur().text;
        ++pos_;
        add(i, v);
      } else if (isName(cur())) {
        SQLNode* v = node(SQLNodeKind::kColumnRef);
        v->name = cur().text;
        ++pos_;
        add(i, v);
      } else {
        return nullptr;
      }
    } while (acceptOp(","));
    return i;
  }

  // CHARACTER SET name | CHARSET name
  bool charsetSpec() {
    if (acceptKw("character")) {
      if (!acceptKw("set")) return false;
    } else if (!acceptKw("charset")) {
      return false;
    }
    return charsetName();
  }
  bool charsetName() {
    // Reserved words are taken too, because binary is both a reserved word and a character set.
    // The name is neither checked against a list nor kept.
    if (cur().type == SQLTok::kWord || cur().type == SQLTok::kQuotedIdent || cur().type == SQLTok::kString) {
      ++pos_;
      return true;
    }
    return false;
  }

  SQLNode* locking() {
    // FOR UPDATE and LOCK IN SHARE MODE give a clause with the same text, so the tree does not
    // tell them apart. Tables after OF become its children.
    SQLNode* l = clause("lock");
    if (acceptKw("lock")) {
      if (!acceptKw("in") || !acceptKw("share") || !acceptKw("mode")) return nullptr;
      return l;
    }
    if (!acceptKw("for")) return nullptr;
    if (!acceptKw("update") && !acceptKw("share")) return nullptr;
    if (acceptKw("of")) {
      if (!commaList(l, [&] { return tableName(); })) return nullptr;
    }
    if (acceptKw("nowait")) return l;
    if (acceptKw("skip")) {
      if (!acceptKw("locked")) return nullptr;
    }
    return l;
  }

  SQLNode* orderBy() {
    if (!acceptKw("order") || !acceptKw("by")) return nullptr;
    SQLNode* o = clause("order by");
    if (!orderItems(o)) return nullptr;
    return o;
  }
  bool orderItems(SQLNode* parent) {
    do {
      SQLNode* item = node(SQLNodeKind::kOrderItem);
      if (!addTo(item, expr())) return false;
      if (acceptKw("asc")) {
        item->text = "asc";
      } else if (acceptKw("desc")) {
        item->text = "desc";
      }
      add(parent, item);
    } while (acceptOp(","));
    return true;
  }

  // Accepts an integer, a ? marker or a name, but no expression: in LIMIT 1+1 the plus stays
  // unread and the statement fails.
  SQLNode* limitValue() {
    const SQLToken& t = cur();
    if (t.type == SQLTok::kInt || t.type == SQLTok::kParam) return primary();
    if (isName(t)) {
      SQLNode* c = node(SQLNodeKind::kColumnRef);
      c->name = t.text;
      ++pos_;
      return c;
    }
    return nullptr;
  }
  SQLNode* limit() {
    if (!acceptKw("limit")) return nullptr;
    SQLNode* l = clause("limit");
    if (!addTo(l, limitValue())) return nullptr;
    // The children keep the written order, whose meaning depends on the form: LIMIT 5, 10 gives
    // offset 5 then count 10, LIMIT 10 OFFSET 5 gives count 10 then offset 5. The node does not
    // record which form was used.
    if (acceptOp(",") || acceptKw("offset")) {
      if (!addTo(l, limitValue())) return nullptr;
    }
    return l;
  }

  // --- table references ----------------------------------------------------
  bool tableReferences(SQLNode* parent) {
    if (!commaList(parent, [&] { return tableReference(); })) return false;
    return true;
  }

  bool isJoinStart() const {
    // These words are all reserved, so an optional alias before a join cannot swallow them: in a
    // LEFT JOIN b the table a has no alias.
    const SQLToken& t = cur();
    if (t.type != SQLTok::kWord) return false;
    return t.lower == "join" || t.lower == "inner" || t.lower == "cross" || t.lower == "straight_join" ||
           t.lower == "left" || t.lower == "right" || t.lower == "natural";
  }

  // Joins group from the left: a JOIN b JOIN c joins JOIN(a, b) with c. The children are the left
  // side, the right side and, if written, one ON or USING node. A comma makes no join node;
  // tableReferences puts such tables side by side.
  SQLNode* tableReference() {
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    SQLNode* left = tableFactor();
    if (left == nullptr) return nullptr;
    while (isJoinStart()) {
      SQLNode* j = node(SQLNodeKind::kJoin);
      // LEFT and RIGHT joins must have ON or USING, NATURAL joins must not, and for the others it
      // is optional.
      bool needSpec = false, allowSpec = true;
      if (acceptKw("join")) {
        j->text = "join";
      } else if (acceptKw("inner") || acceptKw("cross")) {
        if (!acceptKw("join")) return nullptr;
        j->text = "join";
      } else if (acceptKw("straight_join")) {
        j->text = "straight_join";
      } else if (isKw("left") || isKw("right")) {
        j->text = isKw("left") ? "left join" : "right join";
        ++pos_;
        acceptKw("outer");
        if (!acceptKw("join")) return nullptr;
        needSpec = true;
      } else if (acceptKw("natural")) {
        j->text = "natural join";
        if (acceptKw("left") || acceptKw("right")) {
          acceptKw("outer");
        } else {
          acceptKw("inner");
        }
        if (!acceptKw("join")) return nullptr;
        allowSpec = false;
      } else {
        return nullptr;
      }
      SQLNode* right = tableFactor();
      if (right == nullptr) return nullptr;
      add(j, left);
      add(j, right);
      if (allowSpec && acceptKw("on")) {
        SQLNode* on = node(SQLNodeKind::kJoinOn);
        SQLNode* e = expr();
        if (e == nullptr) return nullptr;
        add(j, add(on, e));
      } else if (allowSpec && acceptKw("using")) {
        SQLNode* u = node(SQLNodeKind::kJoinUsing);
        if (!acceptOp("(") || !nameList(u) || !acceptOp(")")) return nullptr;
        add(j, u);
      } else if (needSpec) {
        return nullptr;
      }
      left = j;
    }
    return left;
  }

  SQLNode* tableFactor() {
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    // LATERAL is accepted only before a derived table, so the two paths that read something else
    // return nullptr once it was seen.
    bool lateral = acceptKw("lateral");
    if (isOp("(")) {
      // A parenthesis opens either a derived table, as in (SELECT 1) AS d, or a group of table
      // references, as in (a JOIN b). Both start alike, so the lookahead decides.
      if (parenOpensQuery()) {
        ++pos_;
        SQLNode* d = node(SQLNodeKind::kDerivedTable);
        SQLNode* q = queryExpr();
        if (q == nullptr || !acceptOp(")")) return nullptr;
        add(d, q);
        if (!alias(d->name, false)) return nullptr;
        if (isOp("(") && !d->name.empty()) {
          ++pos_;
          SQLNode* cols = clause("columns");
          if (!nameList(cols) || !acceptOp(")")) return nullptr;
          add(d, cols);
        }
        return d;
      }
      if (lateral) return nullptr;
      ++pos_;
      SQLNode* group = clause("table group");
      if (!tableReferences(group) || !acceptOp(")")) return nullptr;
      return group;
    }
    if (lateral) return nullptr;
    SQLNode* t = tableName();
    if (t == nullptr) return nullptr;
    if (isKw("partition")) {
      ++pos_;
      SQLNode* p = clause("partition");
      if (!acceptOp("(") || !nameList(p) || !acceptOp(")")) return nullptr;
      add(t, p);
    }
    std::string_view al;
    // The alias of a plain table is read but not stored. The node keeps the table's own name, and
    // a column written as x.id cannot be matched to t AS x from the tree alone.
    if (!alias(al, false)) return nullptr;
    (void)al;
    // Index hints.
    while (isKw("use") || isKw("ignore") || isKw("force")) {
      ++pos_;
      if (!acceptKw("index") && !acceptKw("key")) return nullptr;
      if (acceptKw("for")) {
        if (acceptKw("join")) {
        } else if (acceptKw("order") || acceptKw("group")) {
          if (!acceptKw("by")) return nullptr;
        } else {
          return nullptr;
        }
      }
      if (!acceptOp("(")) return nullptr;
      if (!isOp(")")) {
        do {
          if (!isName(cur()) && !isKw("primary")) return nullptr;
          ++pos_;
        } while (acceptOp(","));
      }
      if (!acceptOp(")")) return nullptr;
      acceptOp(",");  // hints may be separated by commas
      // In t USE INDEX (a), u the comma was taken as a hint separator although u is the next
      // table. Stepping back returns it to commaList. Without a comma the previous token is the
      // closing parenthesis, and the position stays.
      if (!isKw("use") && !isKw("ignore") && !isKw("force")) {
        // A comma not followed by another hint starts the next table reference.
        if (tokIsOp(toks_.at(pos_ - 1), ",")) --pos_;
        break;
      }
    }
    return t;
  }

  bool nameList(SQLNode* parent) {
    do {
      SQLNode* c = node(SQLNodeKind::kColumnRef);
      if (!name(c->name)) return false;
      add(parent, c);
    } while (acceptOp(","));
    return true;
  }

  // --- INSERT / REPLACE ----------------------------------------------------
  SQLNode* insertStatement() {
    SQLNode* s = node(SQLNodeKind::kInsertStmt);
    s->text = cur().lower;
    bool isReplace = cur().lower == "replace";
    ++pos_;
    // For REPLACE the words HIGH_PRIORITY and IGNORE stay unread and, being reserved, make
    // tableName fail.
    while (isKw("low_priority") || isKw("delayed") || (!isReplace && isKw("high_priority")) ||
           (!isReplace && isKw("ignore"))) {
      ++pos_;
    }
    acceptKw("into");
    SQLNode* t = tableName();
    if (!addTo(s, t)) return nullptr;
    if (acceptKw("partition")) {
      SQLNode* p = clause("partition");
      if (!acceptOp("(") || !nameList(p) || !acceptOp(")")) return nullptr;
      add(t, p);
    }
    // INSERT INTO t (a, b) opens a column list and INSERT INTO t (SELECT 1) a query, which is left
    // for the branch further down. An empty list is accepted, as in INSERT INTO t () VALUES ().
    if (isOp("(") && !parenOpensQuery()) {
      ++pos_;
      SQLNode* cols = clause("columns");
      if (!isOp(")")) {
        if (!commaList(cols, [&] { return columnRef(); })) return nullptr;
      }
      if (!acceptOp(")")) return nullptr;
      add(s, cols);
    }
    if (acceptKw("values") || acceptKw("value")) {
      SQLNode* v = clause("values");
      do {
        bool rowKw = acceptKw("row");
        (void)rowKw;
        if (!addTo(v, rowValues())) return nullptr;
      } while (acceptOp(","));
      add(s, v);
      // The row alias and its column names are checked but not added to the tree.
      if (acceptKw("as")) {
        std::string_view al;
        if (!name(al)) return nullptr;
        if (acceptOp("(")) {
          SQLNode* cols = clause("columns");
          if (!nameList(cols) || !acceptOp(")")) return nullptr;
        }
      }
    } else if (acceptKw("set")) {
      SQLNode* set = clause("set");
      if (!assignments(set)) return nullptr;
      add(s, set);
    } else if (startsQuery(cur()) || isOp("(")) {
      if (!addTo(s, queryExpr())) return nullptr;
    } else {
      return nullptr;
    }
    if (!isReplace && isKw("on")) {
      ++pos_;
      if (!acceptKw("duplicate") || !acceptKw("key") || !acceptKw("update")) return nullptr;
      SQLNode* u = clause("on duplicate key update");
      if (!assignments(u)) return nullptr;
      add(s, u);
    }
    return s;
  }

  // ( [expr|DEFAULT [, ...]] )
  SQLNode* rowValues() {
    // Serves INSERT, VALUES as a query and ROW(...) in an expression, where the caller changes the
    // kind of the node. Empty parentheses give a row without children. DEFAULT needs no case here
    // because expr reads it.
    if (!acceptOp("(")) return nullptr;
    SQLNode* r = node(SQLNodeKind::kRow);
    if (!isOp(")")) {
      if (!commaList(r, [&] { return expr(); })) return nullptr;
    }
    if (!acceptOp(")")) return nullptr;
    return r;
  }

  // The target is read with columnRef and not with expr, which would take a = 1 whole as a
  // comparison and leave no value to assign.
  bool assignments(SQLNode* parent) {
    do {
      SQLNode* a = node(SQLNodeKind::kAssignment);
      SQLNode* target = columnRef();
      if (target == nullptr) return false;
      if (!acceptOp("=") && !acceptOp(":=")) return false;
      SQLNode* e = expr();
      if (e == nullptr) return false;
      add(a, target);
      add(a, e);
      add(parent, a);
    } while (acceptOp(","));
    return true;
  }

  // name, t.name or db.t.name
  SQLNode* columnRef() {
    if (!isName(cur())) return nullptr;
    SQLNode* c = node(SQLNodeKind::kColumnRef);
    size_t start = pos_;
    c->name = cur().text;
    ++pos_;
    int parts = 1;
    // Takes a dot and a name at most twice, so a fourth part stays unread.
    while (parts < 3 && isOp(".") && isNameAfterDot(peek())) {
      ++pos_;
      c->name = cur().text;
      ++pos_;
      ++parts;
    }
    if (parts > 1) {
      const std::string& src = store_.source;
      // Cuts the qualifier from the source, from the first token to the one before the last dot.
      // After db.t.c the position is five tokens on and three back from it is t, so the slice is
      // db.t. Quotes and blanks inside it are kept.
      size_t b = toks_.at(start).begin, e = toks_.at(pos_ - 3).end;
      c->qualifier = std::string_view(src).substr(b, e - b);
    }
    return c;
  }

  // --- UPDATE / DELETE -----------------------------------------------------
  SQLNode* updateStatement() {
    if (!acceptKw("update")) return nullptr;
    SQLNode* s = node(SQLNodeKind::kUpdateStmt);
    while (acceptKw("low_priority") || acceptKw("ignore")) {
    }
    SQLNode* tables = clause("tables");
    if (!tableReferences(tables)) return nullptr;
    add(s, tables);
    if (!acceptKw("set")) return nullptr;
    SQLNode* set = clause("set");
    if (!assignments(set)) return nullptr;
    add(s, set);
    if (!whereOrderLimit(s)) return nullptr;
    return s;
  }

  bool whereOrderLimit(SQLNode* s) {
    if (acceptKw("where")) {
      SQLNode* w = clause("where");
      SQLNode* e = expr();
      if (e == nullptr) return false;
      add(s, add(w, e));
    }
    if (isKw("order")) {
      if (!addTo(s, orderBy())) return false;
    }
    if (isKw("limit")) {
      if (!addTo(s, limit())) return false;
    }
    return true;
  }

  // tbl[.*] [, tbl[.*]]... for multi-table DELETE.
  bool deleteTargets(SQLNode* parent) {
    do {
      SQLNode* t = tableName();
      if (t == nullptr) return false;
      // tableName stops before the dot because no name follows it. The two tokens are dropped
      // here, so t.* is the same target as t.
      if (isOp(".") && tokIsOp(peek(), "*")) pos_ += 2;
      add(parent, t);
    } while (acceptOp(","));
    return true;
  }

  SQLNode* deleteStatement() {
    if (!acceptKw("delete")) return nullptr;
    SQLNode* s = node(SQLNodeKind::kDeleteStmt);
    while (acceptKw("low_priority") || acceptKw("quick") || acceptKw("ignore")) {
    }
    if (acceptKw("from")) {
      SQLNode* targets = clause("from");
      // The first name does not tell yet which form this is. A comma, USING or .* behind it means
      // a target list, and the position goes back to read that from its start, leaving the first
      // node unused. Otherwise the name is the single table to delete from.
      size_t mark = pos_;
      SQLNode* t = tableName();
      if (t == nullptr) return nullptr;
      if (isOp(",") || isKw("using") || (isOp(".") && tokIsOp(peek(), "*"))) {
        // DELETE FROM t1, t2 USING table_references
        pos_ = mark;
        if (!deleteTargets(targets)) return nullptr;
        add(s, targets);
        if (!acceptKw("using")) return nullptr;
        SQLNode* u = clause("using");
        if (!tableReferences(u)) return nullptr;
        add(s, u);
      } else {
        add(targets, t);
        std::string_view al;
        if (!alias(al, false)) return nullptr;
        if (acceptKw("partition")) {
          SQLNode* p = clause("partition");
          if (!acceptOp("(") || !nameList(p) || !acceptOp(")")) return nullptr;
          add(t, p);
        }
        add(s, targets);
      }
    } else {
      // In DELETE a FROM a JOIN b the targets are under tables and the joined tables under from,
      // whereas after DELETE FROM the targets themselves are under from.
      SQLNode* targets = clause("tables");
      if (!deleteTargets(targets)) return nullptr;
      add(s, targets);
      if (!acceptKw("from")) return nullptr;
      SQLNode* from = clause("from");
      if (!tableReferences(from)) return nullptr;
      add(s, from);
    }
    if (!whereOrderLimit(s)) return nullptr;
    return s;
  }

  // --- DROP / TRUNCATE / USE / CALL / DO -----------------------------------
  SQLNode* dropStatement() {
    if (!acceptKw("drop")) return nullptr;
    SQLNode* s = node(SQLNodeKind::kDropStmt);
    bool temporary = acceptKw("temporary");
    // True when IF is absent or IF EXISTS was read in full; IF followed by anything else fails.
    auto ifExists = [&]() -> bool {
      if (!isKw("if")) return true;
      ++pos_;
      return acceptKw("exists");
    };
    if (isKw("table") || isKw("tables")) {
      ++pos_;
      s->text = "table";
      if (!ifExists()) return nullptr;
      if (!commaList(s, [&] { return tableName(); })) return nullptr;
      if (!acceptKw("restrict")) acceptKw("cascade");
      return s;
    }
    // TEMPORARY goes only with TABLE, so the remaining object kinds are refused once it was read.
    if (temporary) return nullptr;
    if (isKw("database") || isKw("schema")) {
      ++pos_;
      s->text = "database";
      if (!ifExists()) return nullptr;
      std::string_view db;
      if (!name(db)) return nullptr;
      s->name = db;
      return s;
    }
    if (acceptKw("view")) {
      s->text = "view";
      if (!ifExists()) return nullptr;
      if (!commaList(s, [&] { return tableName(); })) return nullptr;
      if (!acceptKw("restrict")) acceptKw("cascade");
      return s;
    }
    if (acceptKw("index")) {
      s->text = "index";
      std::string_view idx;
      if (!name(idx) && !acceptKw("primary")) return nullptr;
      s->name = idx;
      if (!acceptKw("on")) return nullptr;
      if (!addTo(s, tableName())) return nullptr;
      return s;
    }
    if (isKw("procedure") || isKw("function") || isKw("trigger") || isKw("event")) {
      s->text = cur().lower;
      ++pos_;
      if (!ifExists()) return nullptr;
      // Read as a table name only to split db.name; the two parts are copied and this node is not
      // attached.
      SQLNode* t = tableName();  // [db.]name
      if (t == nullptr) return nullptr;
      s->name = t->name;
      s->schema = t->schema;
      return s;
    }
    if (acceptKw("user")) {
      s->text = "user";
      if (!ifExists()) return nullptr;
      do {
        if (!userName()) return nullptr;
      } while (acceptOp(","));
      return s;
    }
    return nullptr;
  }

  // 'user'@'host', user@host, user, CURRENT_USER[()]
  bool userName() {
    // CURRENT_USER is reserved and would fail the name test below. Its parentheses are optional
    // but must be empty.
    if (acceptKw("current_user")) {
      if (acceptOp("(")) return acceptOp(")");
      return true;
    }
    if (cur().type == SQLTok::kString || isName(cur())) {
      ++pos_;
      if (cur().type == SQLTok::kUserVar) ++pos_;  // @'host' lexes as a user variable
      return true;
    }
    return false;
  }

  SQLNode* truncateStatement() {
    if (!acceptKw("truncate")) return nullptr;
    SQLNode* s = node(SQLNodeKind::kTruncateStmt);
    acceptKw("table");
    SQLNode* t = tableName();
    if (t == nullptr) return nullptr;
    return add(s, t);
  }

  SQLNode* useStatement() {
    if (!acceptKw("use")) return nullptr;
    SQLNode* s = node(SQLNodeKind::kUseStmt);
    if (!name(s->name)) return nullptr;
    return s;
  }

  SQLNode* callStatement() {
    if (!acceptKw("call")) return nullptr;
    SQLNode* s = node(SQLNodeKind::kCallStmt);
    SQLNode* t = tableName();
    if (t == nullptr) return nullptr;
    s->name = t->name;
    s->schema = t->schema;
    // CALL p and CALL p() give the same node. Arguments are direct children in text order.
    if (acceptOp("(")) {
      if (!isOp(")")) {
        if (!commaList(s, [&] { return expr(); })) return nullptr;
      }
      if (!acceptOp(")")) return nullptr;
    }
    return s;
  }

  SQLNode* doStatement() {
    if (!acceptKw("do")) return nullptr;
    SQLNode* s = node(SQLNodeKind::kDoStmt);
    if (!commaList(s, [&] { return expr(); })) return nullptr;
    return s;
  }

  // --- SET -----------------------------------------------------------------
  SQLNode* setStatement() {
    if (!acceptKw("set")) return nullptr;
    SQLNode* s = node(SQLNodeKind::kSetStmt);
    // TRANSACTION has to be recognised before the general items, which would read SET SESSION
    // TRANSACTION as a scope and a variable name. The scope word is skipped and not kept.
    if (isKw("transaction") || ((isKw("global") || isKw("session")) && tokIsKw(peek(), "transaction"))) {
      if (!isKw("transaction")) ++pos_;
      ++pos_;
      s->text = "transaction";
      return setTransaction(s) ? s : nullptr;
    }
    do {
      if (!setItem(s)) return nullptr;
    } while (acceptOp(","));
    return s;
  }

  bool setTransaction(SQLNode* s) {
    (void)s;
    // A continue in a do-while goes on to the loop condition, so after each complete
    // characteristic a comma is looked for before another one is read. The characteristics leave
    // no nodes.
    do {
      if (acceptKw("isolation")) {
        if (!acceptKw("level")) return false;
        if (acceptKw("serializable")) continue;
        if (acceptKw("repeatable")) {
          if (!acceptKw("read")) return false;
          continue;
        }
        if (!acceptKw("read")) return false;
        if (!acceptKw("committed") && !acceptKw("uncommitted")) return false;
        continue;
      }
      if (acceptKw("read")) {
        if (!acceptKw("write") && !acceptKw("only")) return false;
        continue;
      }
      return false;
    } while (acceptOp(","));
    return true;
  }

  // The text of the assignment node marks NAMES, CHARSET and PASSWORD. The first two have no
  // children, PASSWORD has only its value, and an ordinary assignment has the target and then the
  // value.
  bool setItem(SQLNode* s) {
    SQLNode* a = node(SQLNodeKind::kAssignment);
    if (acceptKw("names")) {
      a->text = "names";
      if (!acceptKw("default")) {
        if (!charsetName()) return false;
        if (acceptKw("collate")) {
          if (!charsetName()) return false;
        }
      }
      add(s, a);
      return true;
    }
    if (isKw("charset") || (isKw("character") && tokIsKw(peek(), "set"))) {
      pos_ += isKw("charset") ? 1 : 2;
      a->text = "charset";
      if (!acceptKw("default") && !charsetName()) return false;
      add(s, a);
      return true;
    }
    if (acceptKw("password")) {
      a->text = "password";
      if (acceptKw("for")) {
        if (!userName()) return false;
      }
      if (!acceptOp("=")) return false;
      if (!addTo(a, expr())) return false;
      add(s, a);
      return true;
    }
    SQLNode* target = nullptr;
    if (cur().type == SQLTok::kUserVar || cur().type == SQLTok::kSysVar) {
      target = node(SQLNodeKind::kVariable);
      target->name = cur().text;
      ++pos_;
    } else {
      // A scope word goes into the text and not into the target: SET GLOBAL x = 1 has text global
      // and target x. A variable written as @@global.x keeps the scope in its name instead.
      if (isKw("global") || isKw("session") || isKw("local") || isKw("persist") || isKw("persist_only")) {
        a->text = cur().lower;
        ++pos_;
      }
      target = columnRef();
      if (target == nullptr) return false;
    }
    if (!acceptOp("=") && !acceptOp(":=")) return false;
    SQLNode* e = nullptr;
    // ON and ALL are reserved but usual values of system variables.
    if ((isKw("on") || isKw("all") || isKw("binary")) &&
        (tokIsOp(peek(), ",") || tokIsOp(peek(), ";") || peek().type == SQLTok::kEnd)) {
      // Reached only when the word ends the item. BINARY with an operand behind it is the unary
      // operator and goes to expr.
      e = node(SQLNodeKind::kColumnRef);
      e->name = cur().text;
      ++pos_;
    } else {
      e = expr();
    }
    if (e == nullptr) return false;
    add(a, target);
    add(a, e);
    add(s, a);
    return true;
  }

  // --- SHOW ----------------------------------------------------------------
  SQLNode* showStatement() {
    if (!acceptKw("show")) return nullptr;
    SQLNode* s = node(SQLNodeKind::kShowStmt);
    while (isKw("full") || isKw("extended") || isKw("global") || isKw("session") || isKw("local")) ++pos_;
    // An unknown target fails here, so ordinary text that begins with the word show usually does
    // not parse.
    if (cur().type != SQLTok::kWord || showTargets().count(cur().lower) == 0) return nullptr;
    s->text = cur().lower;
    std::string_view what = cur().lower;
    ++pos_;
    // SHOW CREATE has its own list of objects and returns from this block, so the FROM, LIKE and
    // WHERE parts below do not apply to it. The kind of object is not stored.
    if (what == "create") {
      if (cur().type != SQLTok::kWord) return nullptr;
      std::string_view kind = cur().lower;
      ++pos_;
      if (kind == "user") return userName() ? s : nullptr;
      if (kind == "database" || kind == "schema") {
        if (isKw("if")) {
          ++pos_;
          if (!acceptKw("not") || !acceptKw("exists")) return nullptr;
        }
        std::string_view db;
        return name(db) ? s : nullptr;
      }
      if (kind != "table" && kind != "view" && kind != "procedure" && kind != "function" && kind != "trigger" &&
          kind != "event") {
        return nullptr;
      }
      SQLNode* t = tableName();
      if (t == nullptr) return nullptr;
      return add(s, t);
    }
    if (what == "columns" || what == "fields" || what == "index" || what == "indexes" || what == "keys") {
      if (!acceptKw("from") && !acceptKw("in")) return nullptr;
      if (!addTo(s, tableName())) return nullptr;
    } else if (what == "grants") {
      if (acceptKw("for")) {
        if (!userName()) return nullptr;
        if (acceptKw("using")) {
          do {
            if (!userName()) return nullptr;
          } while (acceptOp(","));
        }
      }
      return s;
    } else if (what == "count") {
      if (!acceptOp("(") || !acceptOp("*") || !acceptOp(")")) return nullptr;
      if (!acceptKw("warnings") && !acceptKw("errors")) return nullptr;
      return s;
    } else if (what == "engine") {
      if (cur().type != SQLTok::kWord) return nullptr;
      ++pos_;
      if (!acceptKw("status") && !acceptKw("mutex")) return nullptr;
      return s;
    } else if (what == "character") {
      if (!acceptKw("set")) return nullptr;
    } else if (what == "table" || what == "procedure" || what == "function" || what == "master" ||
               what == "slave" || what == "replica") {
      if (!acceptKw("status")) return nullptr;
    } else if (what == "open") {
      if (!acceptKw("tables")) return nullptr;
    } else if (what == "binary" || what == "master") {
      if (!acceptKw("logs")) return nullptr;
    } else if (what == "binlog" || what == "relaylog") {
      if (!acceptKw("events")) return nullptr;
    } else if (what == "storage") {
      if (!acceptKw("engines")) return nullptr;
    } else if (what == "profile") {
      while (cur().type == SQLTok::kWord && !isKw("for") && !isKw("limit")) {
        ++pos_;
        acceptOp(",");
      }
      if (acceptKw("for")) {
        if (!acceptKw("query") || cur().type != SQLTok::kInt) return nullptr;
        ++pos_;
      }
    }
    // Common tail of the targets that did not return above. The database name and the LIKE pattern
    // are checked and dropped, while a WHERE condition and a LIMIT become children.
    if (acceptKw("from") || acceptKw("in")) {
      std::string_view db;
      if (!name(db)) return nullptr;
    }
    if (acceptKw("like")) {
      if (stringConstant() == nullptr) return nullptr;
    } else if (acceptKw("where")) {
      SQLNode* w = clause("where");
      SQLNode* e = expr();
      if (e == nullptr) return nullptr;
      add(s, add(w, e));
    }
    if (isKw("limit")) {
      if (!addTo(s, limit())) return nullptr;
    }
    return s;
  }

  // --- expressions ---------------------------------------------------------
  SQLNode* expr() {
    // The assignment is tried after the whole left side was read, so that side must be a bare
    // variable: @a := 1 parses and a := 1 fails. The right side calls expr again, which makes @a
    // := @b := 1 group from the right.
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    SQLNode* left = orExpr();
    if (left == nullptr) return nullptr;
    if (isOp(":=")) {
      if (left->kind != SQLNodeKind::kVariable) return nullptr;
      ++pos_;
      SQLNode* right = expr();
      if (right == nullptr) return nullptr;
      return binary(SQLOp::kAssign, left, right);
    }
    return left;
  }

  // One left-associative level: operands from `next`, operators where `match`
  // names one (and sets op).
  template <class Match>
  SQLNode* leftAssoc(SQLNode* (Parser::*next)(), Match match) {
    // 1 - 2 - 3 becomes (1 - 2) - 3, because each round wraps the tree built so far as the left
    // operand. match only sets op, and exactly one token is then consumed, so an operator must be
    // a single token. The loop adds no depth, so a chain of a thousand operators stays within the
    // limit.
    SQLNode* left = (this->*next)();
    SQLOp op = SQLOp::kNone;
    while (left != nullptr && match(op)) {
      ++pos_;
      SQLNode* right = (this->*next)();
      if (right == nullptr) return nullptr;
      left = binary(op, left, right);
    }
    return left;
  }
  // Writes op only when the test holds, so in a chain of calls joined with || the first match sets
  // it and the rest are skipped.
  bool opIs(SQLOp& op, SQLOp value, bool when) {
    if (when) op = value;
    return when;
  }

  // Each level calls the next tighter one for its operands, so a OR b AND c becomes OR over a and
  // AND(b, c). The sign || is read as OR, as MySQL does by default, and not as string
  // concatenation.
  SQLNode* orExpr() {
    return leftAssoc(&Parser::xorExpr, [&](SQLOp& op) { return opIs(op, SQLOp::kOr, isKw("or") || isOp("||")); });
  }
  SQLNode* xorExpr() {
    return leftAssoc(&Parser::andExpr, [&](SQLOp& op) { return opIs(op, SQLOp::kXor, isKw("xor")); });
  }
  SQLNode* andExpr() {
    return leftAssoc(&Parser::notExpr, [&](SQLOp& op) { return opIs(op, SQLOp::kAnd, isKw("and") || isOp("&&")); });
  }

  // NOT a = b negates the whole comparison, whereas ! binds to a alone. NOT NOT a recurses without
  // passing expr, hence the guard.
  SQLNode* notExpr() {
    if (isKw("not")) {
      DepthGuard g(depth_);
      if (!g.ok()) return nullptr;
      ++pos_;
      SQLNode* operand = notExpr();
      if (operand == nullptr) return nullptr;
      return unary(SQLOp::kNot, operand);
    }
    return comparison();
  }

  bool comparisonOp(SQLOp& op) const {
    const SQLToken& t = cur();
    if (t.type != SQLTok::kOp) return false;
    std::string_view s = t.text;
    if (s == "=") op = SQLOp::kEq;
    else if (s == "<=>") op = SQLOp::kNullSafeEq;
    else if (s == "!=" || s == "<>") op = SQLOp::kNe;
    else if (s == "<") op = SQLOp::kLt;
    else if (s == "<=") op = SQLOp::kLe;
    else if (s == ">") op = SQLOp::kGt;
    else if (s == ">=") op = SQLOp::kGe;
    else return false;
    return true;
  }

  // bool_pri: predicate { comp_op predicate | comp_op ALL|ANY|SOME (query) | IS [NOT] NULL|TRUE|FALSE|UNKNOWN }
  SQLNode* comparison() {
    // Comparisons and IS tests chain from the left: 1 = 1 = 0 becomes (1 = 1) = 0, and a = b IS
    // NULL tests the result of a = b.
    SQLNode* left = predicate();
    while (left != nullptr) {
      SQLOp op;
      if (comparisonOp(op)) {
        ++pos_;
        // ANY and SOME are not reserved and may be column names, so the parenthesis must follow.
        // Testing this before predicate keeps ANY (SELECT 1) from being read as a function call.
        if ((isKw("all") || isKw("any") || isKw("some")) && tokIsOp(peek(), "(")) {
          SQLNode* q = node(SQLNodeKind::kSubqueryCompare);
          q->text = cur().lower;
          pos_ += 2;
          SQLNode* sub = queryExpr();
          if (sub == nullptr || !acceptOp(")")) return nullptr;
          add(q, sub);
          left = binary(op, left, q);
          continue;
        }
        SQLNode* right = predicate();
        if (right == nullptr) return nullptr;
        left = binary(op, left, right);
        continue;
      }
      if (isKw("is")) {
        ++pos_;
        bool negated = acceptKw("not");
        SQLOp u;
        if (acceptKw("null")) u = negated ? SQLOp::kIsNotNull : SQLOp::kIsNull;
        else if (acceptKw("true")) u = negated ? SQLOp::kIsNotTrue : SQLOp::kIsTrue;
        else if (acceptKw("false")) u = negated ? SQLOp::kIsNotFalse : SQLOp::kIsFalse;
        else if (acceptKw("unknown")) u = negated ? SQLOp::kIsNotUnknown : SQLOp::kIsUnknown;
        else return nullptr;
        left = unary(u, left);
        continue;
      }
      break;
    }
    return left;
  }

  // predicate: bit_expr [ [NOT] IN | [NOT] BETWEEN | [NOT] LIKE | [NOT] REGEXP | SOUNDS LIKE | MEMBER OF ]
  SQLNode* predicate() {
    SQLNode* left = bitOr();
    if (left == nullptr) return nullptr;
    if (cur().type != SQLTok::kWord) return left;  // every predicate operator is a keyword
    bool negated = false;
    // NOT is consumed only when IN, BETWEEN, LIKE, REGEXP or RLIKE follows. Otherwise it stays
    // unread, because a NOT behind an operand is then no part of this predicate.
    if (isKw("not")) {
      const SQLToken& n = peek();
      if (tokIsKw(n, "in") || tokIsKw(n, "between") || tokIsKw(n, "like") || tokIsKw(n, "regexp") ||
          tokIsKw(n, "rlike")) {
        negated = true;
        ++pos_;
      } else {
        return left;
      }
    }
    if (acceptKw("in")) {
      SQLNode* in = node(SQLNodeKind::kIn);
      in->op = negated ? SQLOp::kNotIn : SQLOp::kIn;
      add(in, left);
      if (!acceptOp("(")) return nullptr;
      // The lookahead passes over further parentheses, so IN ((SELECT 1)) holds a subquery and not
      // a list with one item.
      if (startsQuery(cur()) || (isOp("(") && parenOpensQuery())) {
        SQLNode* sub = node(SQLNodeKind::kSubquery);
        SQLNode* q = queryExpr();
        if (q == nullptr) return nullptr;
        add(in, add(sub, q));
      } else {
        if (!commaList(in, [&] { return expr(); })) return nullptr;
      }
      if (!acceptOp(")")) return nullptr;
      return in;
    }
    if (acceptKw("between")) {
      DepthGuard g(depth_);
      if (!g.ok()) return nullptr;
      SQLNode* b = node(SQLNodeKind::kBetween);
      b->op = negated ? SQLOp::kNotBetween : SQLOp::kBetween;
      // bitOr stops at AND: in a BETWEEN 1 AND 2 AND b the first AND belongs to BETWEEN and the
      // second is left for andExpr. The high bound is a whole predicate and may hold another
      // BETWEEN, hence the guard.
      SQLNode* low = bitOr();
      if (low == nullptr || !acceptKw("and")) return nullptr;
      SQLNode* high = predicate();
      if (high == nullptr) return nullptr;
      add(b, left);
      add(b, low);
      add(b, high);
      return b;
    }
    if (acceptKw("like")) {
      SQLNode* right = bitOr();
      if (right == nullptr) return nullptr;
      SQLNode* l = binary(negated ? SQLOp::kNotLike : SQLOp::kLike, left, right);
      // ESCAPE adds a third child, so a LIKE node can have more than the usual two.
      if (acceptKw("escape")) {
        if (!addTo(l, primaryWithCollate())) return nullptr;
      }
      return l;
    }
    if (acceptKw("regexp") || acceptKw("rlike")) {
      SQLNode* right = bitOr();
      if (right == nullptr) return nullptr;
      return binary(negated ? SQLOp::kNotRegexp : SQLOp::kRegexp, left, right);
    }
    if (negated) return nullptr;
    // SOUNDS is not reserved, so it counts as an operator only with LIKE behind it; alone it can
    // still be an alias.
    if (isKw("sounds") && tokIsKw(peek(), "like")) {
      pos_ += 2;
      SQLNode* right = bitOr();
      if (right == nullptr) return nullptr;
      return binary(SQLOp::kSoundsLike, left, right);
    }
    if (isKw("member")) {
      ++pos_;
      acceptKw("of");
      if (!acceptOp("(")) return nullptr;
      SQLNode* right = expr();
      if (right == nullptr || !acceptOp(")")) return nullptr;
      return binary(SQLOp::kMemberOf, left, right);
    }
    return left;
  }

  SQLNode* bitOr() {
    return leftAssoc(&Parser::bitAnd, [&](SQLOp& op) { return opIs(op, SQLOp::kBitOr, isOp("|")); });
  }
  SQLNode* bitAnd() {
    return leftAssoc(&Parser::shift, [&](SQLOp& op) { return opIs(op, SQLOp::kBitAnd, isOp("&")); });
  }
  SQLNode* shift() {
    return leftAssoc(&Parser::additive, [&](SQLOp& op) {
      return opIs(op, SQLOp::kShl, isOp("<<")) || opIs(op, SQLOp::kShr, isOp(">>"));
    });
  }
  SQLNode* additive() {
    return leftAssoc(&Parser::multiplicative, [&](SQLOp& op) {
      return opIs(op, SQLOp::kPlus, isOp("+")) || opIs(op, SQLOp::kMinus, isOp("-"));
    });
  }
  SQLNode* multiplicative() {
    return leftAssoc(&Parser::bitXor, [&](SQLOp& op) {
      // MOD as a word is an operator here because it follows an operand. At the start of an
      // operand, mod(a, b) is a function call.
      return opIs(op, SQLOp::kMul, isOp("*")) || opIs(op, SQLOp::kDiv, isOp("/")) ||
             opIs(op, SQLOp::kMod, isOp("%") || isKw("mod")) || opIs(op, SQLOp::kIntDiv, isKw("div"));
    });
  }
  SQLNode* bitXor() {
    return leftAssoc(&Parser::unaryExpr, [&](SQLOp& op) { return opIs(op, SQLOp::kBitXor, isOp("^")); });
  }

  // Unary operators nest to the right and bind tighter than ^, so -2 ^ 2 is (-2) ^ 2. A sign is
  // not folded into the number: -5 is kNeg over the constant 5.
  SQLNode* unaryExpr() {
    SQLOp op = SQLOp::kNone;
    if (isOp("-")) op = SQLOp::kNeg;
    else if (isOp("+")) op = SQLOp::kUnaryPlus;
    else if (isOp("~")) op = SQLOp::kBitNot;
    else if (isOp("!")) op = SQLOp::kBang;
    else if (isKw("binary") && !tokIsOp(peek(), "(")) op = SQLOp::kBinary;
    if (op == SQLOp::kNone) return primaryWithCollate();
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    ++pos_;
    SQLNode* operand = unaryExpr();
    if (operand == nullptr) return nullptr;
    return unary(op, operand);
  }

  // COLLATE wraps what stands before it, so the collated expression is the child. In -a COLLATE c
  // it applies to a and the sign comes outside.
  SQLNode* primaryWithCollate() {
    SQLNode* e = primary();
    while (e != nullptr && isKw("collate")) {
      ++pos_;
      SQLNode* c = node(SQLNodeKind::kCollate);
      if (cur().type == SQLTok::kWord || cur().type == SQLTok::kQuotedIdent || cur().type == SQLTok::kString) {
        c->name = cur().text;
        ++pos_;
      } else {
        return nullptr;
      }
      add(c, e);
      e = c;
    }
    return e;
  }

  // --- literals ------------------------------------------------------------
  SQLNode* constant(SQLValueKind kind) {
    SQLNode* c = node(SQLNodeKind::kConstant);
    c->value.kind = kind;
    return c;
  }

  // One or more adjacent string literals (concatenated, as MySQL does).
  SQLNode* stringLiteral(SQLValueKind kind) {
    // Each cur() in the loop may lex another literal into the decoded buffer. That buffer never
    // reallocates, so the view can simply be stretched: 'ab' 'cd' becomes the four bytes abcd.
    const SQLToken& first = cur();
    std::string_view text = first.text;
    ++pos_;
    while (cur().type == SQLTok::kString) {
      // The lexer decodes literals one after another into one buffer, so
      // adjacent literals are adjacent there too.
      text = std::string_view(text.data(), static_cast<size_t>(cur().text.data() + cur().text.size() - text.data()));
      ++pos_;
    }
    SQLNode* c = constant(kind);
    c->value.bytes = text;
    return c;
  }

  SQLNode* stringConstant() {
    if (cur().type != SQLTok::kString) return nullptr;
    return stringLiteral(SQLValueKind::kText);
  }

  SQLNode* number() {
    const SQLToken& t = cur();
    ++pos_;
    if (t.type == SQLTok::kInt) {
      // strtoull needs a terminated string, which a view into the source is not. errno has to be
      // cleared first, because a successful call leaves an old value in place.
      std::string digits(t.text);
      errno = 0;
      char* endp = nullptr;
      unsigned long long u = std::strtoull(digits.c_str(), &endp, 10);
      if (errno == ERANGE) {
        SQLNode* c = constant(SQLValueKind::kOther);  // beyond 64 bits: a decimal
        c->value.bytes = t.text;
        return c;
      }
      // 9223372036854775807 is the last value stored as kInt. From there up to
      // 18446744073709551615 the kind is kUint, and larger numbers were caught above with their
      // digits as written.
      if (u <= static_cast<unsigned long long>(INT64_MAX)) {
        SQLNode* c = constant(SQLValueKind::kInt);
        c->value.i = static_cast<int64_t>(u);
        return c;
      }
      SQLNode* c = constant(SQLValueKind::kUint);
      c->value.u = u;
      return c;
    }
    if (t.type == SQLTok::kDecimal) {
      // An exact-value literal: MySQL's DECIMAL, not a float.
      SQLNode* c = constant(SQLValueKind::kOther);
      c->value.bytes = t.text;
      return c;
    }
    SQLNode* c = constant(SQLValueKind::kFloat);
    std::string digits(t.text);
    c->value.f = std::strtod(digits.c_str(), nullptr);
    return c;
  }

  // Picks the operand by the type of the current token. t stays valid after the position moves on,
  // so the cases may read its text afterwards. When no operand starts here, as at the end of
  // SELECT 1 +, the result is nullptr.
  SQLNode* primary() {
    const SQLToken& t = cur();
    switch (t.type) {
      case SQLTok::kEnd:
        return nullptr;
      case SQLTok::kString:
        return stringLiteral(SQLValueKind::kText);
      case SQLTok::kNational:
        ++pos_;
        {
          SQLNode* c = constant(SQLValueKind::kText);
          c->value.bytes = t.text;
          return c;
        }
      case SQLTok::kIntroducer: {
        // The introducer _binary gives kBytes and the others kText before a string or hex literal;
        // the character set itself is not stored.
        bool binaryCharset = t.lower == "_binary";
        ++pos_;
        const SQLToken& v = cur();
        if (v.type == SQLTok::kString) return stringLiteral(binaryCharset ? SQLValueKind::kBytes : SQLValueKind::kText);
        if (v.type == SQLTok::kHex) {
          ++pos_;
          SQLNode* c = constant(binaryCharset ? SQLValueKind::kBytes : SQLValueKind::kText);
          c->value.bytes = v.text;
          return c;
        }
        if (v.type == SQLTok::kBit) {
          ++pos_;
          SQLNode* c = constant(SQLValueKind::kOther);
          c->value.bytes = v.text;
          return c;
        }
        return nullptr;
      }
      case SQLTok::kHex: {
        ++pos_;
        SQLNode* c = constant(SQLValueKind::kBytes);
        c->value.bytes = t.text;
        return c;
      }
      case SQLTok::kBit: {
        ++pos_;
        SQLNode* c = constant(SQLValueKind::kOther);
        c->value.bytes = t.text;
        return c;
      }
      case SQLTok::kInt:
      case SQLTok::kDecimal:
      case SQLTok::kFloat:
        return number();
      case SQLTok::kParam: {
        ++pos_;
        SQLNode* c = constant(SQLValueKind::kNull);
        c->value.isParam = true;
        return c;
      }
      case SQLTok::kUserVar:
      case SQLTok::kSysVar: {
        ++pos_;
        SQLNode* v = node(SQLNodeKind::kVariable);
        v->name = t.text;
        return v;
      }
      case SQLTok::kOp:
        if (tokIsOp(t, "(")) return parenthesised();
        if (tokIsOp(t, "{")) return odbcEscape();
        return nullptr;
      case SQLTok::kQuotedIdent:
      case SQLTok::kWord:
        return wordPrimary();
    }
    return nullptr;
  }

  // { d 'date' } and friends, and { OJ table_reference }.
  SQLNode* odbcEscape() {
    // The braces leave no node: {t '10:00:00'} returns the text constant itself.
    ++pos_;
    if (cur().type != SQLTok::kWord) return nullptr;
    std::string_view k = cur().lower;
    if (k != "d" && k != "t" && k != "ts") return nullptr;
    ++pos_;
    SQLNode* e = expr();
    if (e == nullptr || !acceptOp("}")) return nullptr;
    return e;
  }

  SQLNode* parenthesised() {
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    // There are three results: (SELECT 1) is a kSubquery, (1) a kParenExpr and (1, 2) a kRowExpr.
    // The first is decided by lookahead, the other two by whether a comma follows the first
    // expression.
    if (parenOpensQuery()) {
      ++pos_;
      SQLNode* sub = node(SQLNodeKind::kSubquery);
      SQLNode* q = queryExpr();
      if (q == nullptr || !acceptOp(")")) return nullptr;
      return add(sub, q);
    }
    ++pos_;
    SQLNode* first = expr();
    if (first == nullptr) return nullptr;
    if (acceptOp(")")) {
      SQLNode* p = node(SQLNodeKind::kParenExpr);
      return add(p, first);
    }
    SQLNode* row = node(SQLNodeKind::kRowExpr);
    add(row, first);
    while (acceptOp(",")) {
      if (!addTo(row, expr())) return nullptr;
    }
    if (!acceptOp(")")) return nullptr;
    return row;
  }

  SQLNode* wordPrimary() {
    const SQLToken& t = cur();
    bool quoted = t.type == SQLTok::kQuotedIdent;
    // A quoted word gets an empty keyword and skips the special cases, so null in backticks is a
    // column.
    std::string_view kw = quoted ? std::string_view() : t.lower;
    bool callNext = tokIsOp(peek(), "(");
    if (!quoted) {
      if (kw == "null") {
        ++pos_;
        return constant(SQLValueKind::kNull);
      }
      if (kw == "true" || kw == "false") {
        ++pos_;
        SQLNode* c = constant(SQLValueKind::kBool);
        c->value.b = kw == "true";
        return c;
      }
      // DATE is not reserved. Only a string behind it makes a temporal literal; otherwise it is a
      // plain name or, with a parenthesis, a function.
      if ((kw == "date" || kw == "time" || kw == "timestamp") && peek().type == SQLTok::kString) {
        ++pos_;
        SQLNode* c = constant(SQLValueKind::kOther);  // a temporal literal
        c->value.bytes = cur().text;
        ++pos_;
        return c;
      }
      if (kw == "exists") {
        if (!callNext) return nullptr;
        DepthGuard g(depth_);
        if (!g.ok()) return nullptr;
        pos_ += 2;
        SQLNode* e = node(SQLNodeKind::kExists);
        SQLNode* q = queryExpr();
        if (q == nullptr || !acceptOp(")")) return nullptr;
        SQLNode* sub = node(SQLNodeKind::kSubquery);
        return add(e, add(sub, q));
      }
      if (kw == "row" && callNext) {
        ++pos_;
        SQLNode* r = rowValues();
        if (r == nullptr) return nullptr;
        r->kind = SQLNodeKind::kRowExpr;
        return r;
      }
      if (kw == "case") return caseExpr();
      if (kw == "interval") return intervalExpr();
      if (kw == "match" && callNext) return matchExpr();
      if (kw == "default" && !callNext) {
        ++pos_;
        return node(SQLNodeKind::kDefault);
      }
      // A reserved word is valid here only as a call or a niladic function. The nullptr for the
      // rest is what rejects SELECT FROM t, where FROM would have to be a field.
      if (isReserved(t)) {
        if (callNext && callableReserved().count(kw) > 0) return functionCall();
        if (niladicReserved().count(kw) > 0) {
          ++pos_;
          SQLNode* f = node(SQLNodeKind::kFuncCall);
          f->name = t.text;
          f->lowerName = t.lower;
          return f;
        }
        return nullptr;
      }
    }
    if (callNext) return functionCall();
    // [db.]func(...) or a column reference with up to three parts.
    if (tokIsOp(peek(), ".") && isNameAfterDot(peek(2)) && tokIsOp(peek(3), "(") && !tokIsOp(peek(4), "*")) {
      // functionCall expects to stand on the function's name, so in db.f(1) the position first
      // moves two tokens on. The qualifier is filled in afterwards from the token at mark.
      size_t mark = pos_;
      pos_ += 2;
      SQLNode* f = functionCall();
      if (f == nullptr) return nullptr;
      f->qualifier = toks_.at(mark).text;
      return f;
    }
    SQLNode* c = columnRef();
    if (c == nullptr) return nullptr;
    // col->'$.path' and col->>'$.path' stand for JSON_EXTRACT and
    // JSON_UNQUOTE(JSON_EXTRACT(...)).
    if (isOp("->") || isOp("->>")) {
      // col->>'$.a' becomes json_unquote over json_extract(col, '$.a'), and the single arrow gives
      // json_extract alone. Only a string literal may follow the arrow.
      bool unquote = isOp("->>");
      ++pos_;
      SQLNode* path = stringConstant();
      if (path == nullptr) return nullptr;
      SQLNode* f = node(SQLNodeKind::kFuncCall);
      f->name = "json_extract";
      f->lowerName = "json_extract";
      add(f, c);
      add(f, path);
      if (!unquote) return f;
      SQLNode* u = node(SQLNodeKind::kFuncCall);
      u->name = "json_unquote";
      u->lowerName = "json_unquote";
      return add(u, f);
    }
    return c;
  }

  SQLNode* caseExpr() {
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    ++pos_;
    SQLNode* c = node(SQLNodeKind::kCase);
    // An operand exists only in the form CASE x WHEN, so the two forms differ in whether the first
    // child is a kWhen.
    if (!isKw("when")) {
      if (!addTo(c, expr())) return nullptr;
    }
    bool any = false;
    while (acceptKw("when")) {
      SQLNode* w = node(SQLNodeKind::kWhen);
      SQLNode* cond = expr();
      if (cond == nullptr || !acceptKw("then")) return nullptr;
      SQLNode* res = expr();
      if (res == nullptr) return nullptr;
      add(w, cond);
      add(w, res);
      add(c, w);
      any = true;
    }
    if (!any) return nullptr;
    if (acceptKw("else")) {
      SQLNode* e = node(SQLNodeKind::kElse);
      SQLNode* res = expr();
      if (res == nullptr) return nullptr;
      add(c, add(e, res));
    }
    if (!acceptKw("end")) return nullptr;
    return c;
  }

  bool intervalUnit(std::string_view& unit) {
    if (cur().type != SQLTok::kWord || intervalUnits().count(cur().lower) == 0) return false;
    unit = cur().lower;
    ++pos_;
    return true;
  }

  // INTERVAL expr unit, or the function INTERVAL(n, n1, n2, ...). Decided
  // after one pass over the parenthesis, never by re-parsing (that would be
  // exponential in nested INTERVAL( texts).
  SQLNode* intervalExpr() {
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    const SQLToken& kw = cur();
    ++pos_;
    SQLNode* iv = node(SQLNodeKind::kInterval);
    if (isOp("(") && !parenOpensQuery()) {
      ++pos_;
      SQLNode* f = node(SQLNodeKind::kFuncCall);
      f->name = kw.text;
      f->lowerName = kw.lower;
      if (!commaList(f, [&] { return expr(); }) || !acceptOp(")")) return nullptr;
      bool single = f->firstChild == f->lastChild;
      if (!single) return f;  // the function form takes two or more arguments
      // INTERVAL(1, 2, 3) has returned as a function. In INTERVAL (1) DAY the parenthesis only
      // grouped, so its one expression moves under a kParenExpr and f is dropped. The move works
      // because a single child has no sibling link.
      SQLNode* paren = node(SQLNodeKind::kParenExpr);
      add(paren, f->firstChild);
      // INTERVAL (expr) unit; an operator after the parenthesis is not taken.
      if (!intervalUnit(iv->text)) return nullptr;
      return add(iv, paren);
    }
    SQLNode* e = expr();
    if (e == nullptr) return nullptr;
    if (!intervalUnit(iv->text)) return nullptr;
    return add(iv, e);
  }

  SQLNode* matchExpr() {
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    // Steps over MATCH and its parenthesis. Columns and search expression share one child list,
    // with the search expression last.
    pos_ += 2;
    SQLNode* m = node(SQLNodeKind::kMatch);
    if (!commaList(m, [&] { return columnRef(); })) return nullptr;
    if (!acceptOp(")") || !acceptKw("against") || !acceptOp("(")) return nullptr;
    // expr would take the IN of IN BOOLEAN MODE for the IN operator and then miss its parenthesis;
    // bitOr stops before it.
    if (!addTo(m, bitOr())) return nullptr;
    if (acceptKw("in")) {
      if (acceptKw("natural")) {
        if (!acceptKw("language") || !acceptKw("mode")) return nullptr;
        if (acceptKw("with")) {
          if (!acceptKw("query") || !acceptKw("expansion")) return nullptr;
        }
      } else if (acceptKw("boolean")) {
        if (!acceptKw("mode")) return nullptr;
      } else {
        return nullptr;
      }
    } else if (acceptKw("with")) {
      if (!acceptKw("query") || !acceptKw("expansion")) return nullptr;
    }
    if (!acceptOp(")")) return nullptr;
    return m;
  }

  // The target of CAST / CONVERT.
  SQLNode* castType() {
    // Only the first word of the type is kept. Length, precision, character set and collation are
    // checked for form and dropped, so CHAR(10) and CHAR give the same node.
    if (cur().type != SQLTok::kWord || castTypes().count(cur().lower) == 0) return nullptr;
    SQLNode* t = node(SQLNodeKind::kTypeName);
    t->name = cur().lower;
    ++pos_;
    if (t->name == "signed" || t->name == "unsigned") {
      if (!acceptKw("integer")) acceptKw("int");
    }
    if (t->name == "double") acceptKw("precision");
    if (acceptOp("(")) {
      if (cur().type != SQLTok::kInt) return nullptr;
      ++pos_;
      if (acceptOp(",")) {
        if (cur().type != SQLTok::kInt) return nullptr;
        ++pos_;
      }
      if (!acceptOp(")")) return nullptr;
    }
    while (true) {
      if (isKw("character") || isKw("charset")) {
        if (!charsetSpec()) return nullptr;
      } else if (acceptKw("ascii") || acceptKw("unicode")) {
      } else if (isKw("binary") && !tokIsOp(peek(), "(")) {
        ++pos_;
      } else if (acceptKw("collate")) {
        if (!charsetName()) return nullptr;
      } else if (acceptKw("array")) {
      } else {
        break;
      }
    }
    return t;
  }

  // name ( args ) [OVER window]
  SQLNode* functionCall() {
    // The caller has checked that a parenthesis follows the name. Names with their own argument
    // syntax come first, the rest use the comma list at the end. All branches meet at one test of
    // ok and the closing parenthesis, so none of them reads that itself. add ignores a null child,
    // which lets a branch add before ok is looked at.
    DepthGuard g(depth_);
    if (!g.ok()) return nullptr;
    const SQLToken& t = cur();
    SQLNode* f = node(SQLNodeKind::kFuncCall);
    f->name = t.text;
    f->lowerName = t.lower;
    std::string_view fn = t.lower;
    pos_ += 2;  // name and "("
    bool ok = false;
    if (fn == "cast") {
      SQLNode* e = expr();
      ok = e != nullptr && acceptKw("as");
      if (ok) {
        SQLNode* ty = castType();
        ok = ty != nullptr;
        add(f, e);
        add(f, ty);
      }
    } else if (fn == "convert") {
      SQLNode* e = expr();
      ok = e != nullptr;
      if (ok) {
        add(f, e);
        if (acceptOp(",")) {
          SQLNode* ty = castType();
          ok = ty != nullptr;
          add(f, ty);
        } else if (acceptKw("using")) {
          ok = charsetName();
        } else {
          ok = false;
        }
      }
    } else if (fn == "extract") {
      std::string_view unit;
      ok = intervalUnit(unit) && acceptKw("from");
      if (ok) {
        SQLNode* e = expr();
        ok = e != nullptr;
        add(f, e);
      }
    } else if (fn == "timestampadd" || fn == "timestampdiff") {
      std::string_view unit;
      ok = intervalUnit(unit) && acceptOp(",");
      for (int k = 0; ok && k < 2; ++k) {
        SQLNode* e = expr();
        ok = e != nullptr && (k == 1 || acceptOp(","));
        add(f, e);
      }
    } else if (fn == "substring" || fn == "substr" || fn == "mid") {
      SQLNode* e = expr();
      ok = e != nullptr;
      add(f, e);
      // SUBSTR(a FROM 2 FOR 1) and SUBSTR(a, 2, 1) give the same children in the same order:
      // string, position, length.
      if (ok && acceptKw("from")) {
        SQLNode* p = expr();
        ok = p != nullptr;
        add(f, p);
        if (ok && acceptKw("for")) {
          SQLNode* l = expr();
          ok = l != nullptr;
          add(f, l);
        }
      } else {
        while (ok && acceptOp(",")) {
          SQLNode* a = expr();
          ok = a != nullptr;
          add(f, a);
        }
      }
    } else if (fn == "trim") {
      ok = trimArgs(f);
    } else if (fn == "position") {
      // bitOr stops before IN, which expr would take for the IN operator. In POSITION('b' IN
      // 'abc') the first child is 'b' and the second 'abc'.
      SQLNode* sub = bitOr();
      ok = sub != nullptr && acceptKw("in");
      if (ok) {
        SQLNode* str = expr();
        ok = str != nullptr;
        add(f, sub);
        add(f, str);
      }
    } else if (fn == "char") {
      ok = true;
      do {
        SQLNode* e = expr();
        if (e == nullptr) {
          ok = false;
          break;
        }
        add(f, e);
      } while (acceptOp(","));
      if (ok && acceptKw("using")) ok = charsetName();
    } else if (fn == "group_concat") {
      acceptKw("distinct");
      ok = true;
      do {
        SQLNode* e = expr();
        if (e == nullptr) {
          ok = false;
          break;
        }
        add(f, e);
      } while (acceptOp(","));
      if (ok && isKw("order")) {
        // This ORDER BY becomes a kClause child behind the arguments, so a reader must not count
        // the children of GROUP_CONCAT as arguments.
        SQLNode* o = orderBy();
        ok = o != nullptr;
        add(f, o);
      }
      if (ok && acceptKw("separator")) ok = stringConstant() != nullptr;
    } else if (fn == "weight_string") {
      SQLNode* e = expr();
      ok = e != nullptr;
      add(f, e);
      if (ok && acceptKw("as")) ok = castType() != nullptr;
    } else {
      ok = true;
      if (!isOp(")")) {
        if (isOp("*")) {
          ++pos_;
          add(f, node(SQLNodeKind::kStar));
        } else {
          // The word is dropped, so COUNT(DISTINCT a) looks like COUNT(a) in the tree. After
          // either word an argument is required.
          if (!acceptKw("distinct")) acceptKw("all");
          do {
            SQLNode* e = expr();
            if (e == nullptr) {
              ok = false;
              break;
            }
            add(f, e);
          } while (acceptOp(","));
        }
      }
    }
    if (!ok || !acceptOp(")")) return nullptr;
    // OVER adds a kWindowSpec as the last child, holding either the specification or just the name
    // of a window defined elsewhere.
    if (isKw("over")) {
      ++pos_;
      SQLNode* w = node(SQLNodeKind::kWindowSpec);
      if (isOp("(")) {
        if (!windowSpec(w)) return nullptr;
      } else if (!name(w->name)) {
        return nullptr;
      }
      add(f, w);
    }
    return f;
  }

  // Accepts TRIM(s), TRIM(x FROM s), TRIM(BOTH FROM s) and TRIM(BOTH x FROM s). With two children
  // the first is the text to remove and the second the source; a single child is the source. The
  // side is not kept.
  bool trimArgs(SQLNode* f) {
    bool side = acceptKw("both") || acceptKw("leading") || acceptKw("trailing");
    if (side && acceptKw("from")) {
      SQLNode* s = expr();
      add(f, s);
      return s != nullptr;
    }
    if (!addTo(f, expr())) return false;
    if (acceptKw("from")) {
      SQLNode* s = expr();
      add(f, s);
      return s != nullptr;
    }
    return !side;
  }

  // ( [name] [PARTITION BY ...] [ORDER BY ...] [frame] )
  bool windowSpec(SQLNode* w) {
    DepthGuard g(depth_);
    if (!g.ok() || !acceptOp("(")) return false;
    if (isName(cur()) && !isKw("rows") && !isKw("range")) {
      w->name = cur().text;
      ++pos_;
    }
    if (isKw("partition")) {
      ++pos_;
      if (!acceptKw("by")) return false;
      SQLNode* p = clause("partition by");
      if (!commaList(p, [&] { return expr(); })) return false;
      add(w, p);
    }
    if (isKw("order")) {
      if (!addTo(w, orderBy())) return false;
    }
    // The frame is checked, but only a bound with a value leaves a child: 1 PRECEDING adds the
    // constant 1, while UNBOUNDED and CURRENT ROW add nothing.
    if (isKw("rows") || isKw("range") || isKw("groups")) {
      ++pos_;
      if (acceptKw("between")) {
        if (!frameBound(w) || !acceptKw("and") || !frameBound(w)) return false;
      } else if (!frameBound(w)) {
        return false;
      }
      if (acceptKw("exclude")) {
        if (acceptKw("current")) {
          if (!acceptKw("row")) return false;
        } else if (!acceptKw("group") && !acceptKw("ties")) {
          if (!acceptKw("no") || !acceptKw("others")) return false;
        }
      }
    }
    return acceptOp(")");
  }

  bool frameBound(SQLNode* w) {
    if (acceptKw("unbounded")) return acceptKw("preceding") || acceptKw("following");
    if (acceptKw("current")) return acceptKw("row");
    if (!addTo(w, isKw("interval") ? intervalExpr() : primary())) return false;
    return acceptKw("preceding") || acceptKw("following");
  }

  SQLTreeStore& store_;
  TokenSource& toks_;
  size_t pos_ = 0;
  // Nesting steps currently open. Only DepthGuard changes it, so it is back at 0 when ParseAll
  // returns.
  int depth_ = 0;
};

}  // namespace

// Enough for inputs of about 128 KiB.
constexpr size_t kKeptTokens = size_t{1} << 15;

// Keeps the token chunks between parses for reuse. Each Parse call fills this same list, so one
// SQLParser can serve only one parse at a time.
struct SQLParser::Impl {
  SQLTokenList tokens;
};

SQLParser::SQLParser() : impl_(std::make_unique<Impl>()) {}
SQLParser::~SQLParser() = default;

// On failure out is empty and the store goes to ReleaseSQLStore. On success the store moves into
// out by pointer, so the strings stay where they are and the views in the tree remain valid. Nodes
// do not refer to tokens, so the token list can be cleared before returning.
bool SQLParser::Parse(std::string_view text, SQLStatements& out) {
  out = SQLStatements();
  // Token offsets are 32-bit, so a longer text could not be addressed.
  if (text.size() > UINT32_MAX - 1) return false;
  std::unique_ptr<SQLTreeStore> store = AcquireSQLStore();
  store->source.assign(text);
  // Must happen before lexing, because the lexer does not grow these strings while views point
  // into them. Neither lower-casing nor decoding yields more bytes than it reads, so the size of
  // the text is enough.
  store->lowered.reserve(text.size() + 1);
  store->decoded.reserve(text.size() + 1);
  SQLTokenList& tokens = impl_->tokens;
  tokens.clear(kKeptTokens);
  SQLLexer lexer(*store);
  std::vector<const SQLNode*> roots;
  TokenSource source(lexer, tokens, text.size());
  Parser parser(*store, source);
  // A lexical error looks like an ordinary end of the text to ParseAll, which can then return
  // true, so failed() has to be asked as well.
  bool ok = parser.ParseAll(roots) && !source.failed();
  // The token buffer of a very large input is not kept for the next parse.
  tokens.clear(kKeptTokens);
  if (!ok) {
    ReleaseSQLStore(std::move(store));
    return false;
  }
  out.store_ = std::move(store);
  out.roots_ = std::move(roots);
  return true;
}

}  // namespace quarn::engine
