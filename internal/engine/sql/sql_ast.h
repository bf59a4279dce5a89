// Statement trees of the MySQL-dialect parser.
//
// A parse yields a forest of `SQLNode`s owned by one `SQLStatements` value.
// Nodes are linked first-child / next-sibling and live in an arena, so a tree
// of any depth is freed without recursion and walked without recursion.
// Texts in nodes are views into storage owned by the same `SQLStatements`.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quarn::engine {

enum class SQLNodeKind : uint8_t {
  // Statements.
  kSelectStmt,    // one query block: SELECT ... [FROM] [WHERE] ...
  kSetOpStmt,     // UNION / EXCEPT / INTERSECT of queries; text: "union", "union all", "except", ...
  kInsertStmt,    // text: "insert" or "replace"
  kUpdateStmt,
  kDeleteStmt,
  kDropStmt,      // text: the object kind ("table", "database", "view", ...)
  kTruncateStmt,
  kSetStmt,
  kDoStmt,
  kCallStmt,      // name: the procedure
  kShowStmt,      // text: what is shown ("tables", "databases", ...)
  kUseStmt,       // name: the database
  kValuesStmt,    // VALUES ROW(...), ... as a query
  kTableStmt,     // TABLE t as a query
  kWith,          // WITH [RECURSIVE] ctes, then the statement; text: "recursive" or ""
  kCommonTableExpr,  // name: the CTE's name; child: its query
  // Parts of statements.
  kClause,        // text: "fields", "from", "where", "group by", "having", "window", "order by", "limit",
                  // "values", "set", "on duplicate key update", "columns", "using", "lock", ...
  kSelectField,   // name: the alias, if any
  kStar,          // * or qual.*; name: the qualifier as written
  kTableRef,      // name: the table; schema: its database qualifier in lower case (may be empty)
  kDerivedTable,  // (query) [AS] alias; name: the alias
  kJoin,          // text: "join", "left join", "natural join", "straight_join", ...
  kJoinOn,
  kJoinUsing,
  kInto,          // text: "outfile", "dumpfile" or "variables"
  kAssignment,    // col = expr / var = expr; first child the target
  kOrderItem,     // text: "asc", "desc" or ""
  kRow,           // one parenthesised row of VALUES / ROW(...)
  kWindowSpec,
  kTypeName,      // the target type of CAST / CONVERT; name: the type
  kOption,        // a keyword option that carries no expression; text: the keyword(s)
  // Expressions.
  kBinaryExpr,    // op; two children
  kUnaryExpr,     // op; one child
  kConstant,      // value
  kColumnRef,     // name: the column; schema/table qualifiers in `qualifier` as written ("db.t")
  kVariable,      // name: @user or @@[scope.]system, as written without the quotes
  kFuncCall,      // name: as written; lowerName: lower case
  kParenExpr,     // ( expr )
  kSubquery,      // ( query ) used as an expression
  kExists,        // EXISTS ( query )
  kRowExpr,       // (a, b) or ROW(a, b)
  kCase,          // [operand] when* [else]
  kWhen,          // condition, result
  kElse,
  kBetween,       // op kBetween / kNotBetween; three children
  kIn,            // op kIn / kNotIn; first child the operand, then a subquery or the list items
  kInterval,      // INTERVAL expr unit; text: the unit
  kCollate,       // expr COLLATE name; name: the collation
  kMatch,         // MATCH (cols) AGAINST (expr [modifier])
  kDefault,       // DEFAULT as a value
  kSubqueryCompare,  // ALL / ANY / SOME (query) on the right of a comparison; text: the quantifier
};

// Operators of kBinaryExpr / kUnaryExpr / kBetween / kIn.
enum class SQLOp : uint8_t {
  kNone,
  // Logical.
  kAnd, kOr, kXor, kNot,
  // Comparison.
  kEq, kNullSafeEq, kNe, kLt, kLe, kGt, kGe,
  kLike, kNotLike, kRegexp, kNotRegexp, kSoundsLike, kMemberOf,
  kIn, kNotIn, kBetween, kNotBetween,
  kIsNull, kIsNotNull, kIsTrue, kIsNotTrue, kIsFalse, kIsNotFalse, kIsUnknown, kIsNotUnknown,
  // Arithmetic and bits.
  kPlus, kMinus, kMul, kDiv, kIntDiv, kMod, kBitAnd, kBitOr, kBitXor, kShl, kShr,
  // Unary.
  kNeg, kUnaryPlus, kBitNot, kBang, kBinary,
  // @var := expr inside an expression.
  kAssign,
};

// Kinds of constant values. A "?" marker is a constant of kind kNull with isParam set.
enum class SQLValueKind : uint8_t { kNull, kInt, kUint, kFloat, kBool, kText, kBytes, kOther };

struct SQLValue {
  SQLValueKind kind = SQLValueKind::kNull;
  bool isParam = false;
  union {  // by kind: kInt, kUint, kFloat, kBool
    int64_t i = 0;
    uint64_t u;
    double f;
    bool b;
  };
  std::string_view bytes;  // kText / kBytes: the decoded content; kOther: the literal as written
};

struct SQLNode {
  SQLNodeKind kind = SQLNodeKind::kConstant;
  SQLOp op = SQLOp::kNone;
  SQLValue value;
  std::string_view name;
  std::string_view lowerName;
  std::string_view schema;
  std::string_view qualifier;
  std::string_view text;
  SQLNode* firstChild = nullptr;
  SQLNode* nextSibling = nullptr;
  SQLNode* lastChild = nullptr;  // tail of the child list, kept while the parser appends

  // The i-th child (0-based) or nullptr.
  const SQLNode* child(size_t i) const {
    const SQLNode* c = firstChild;
    while (c != nullptr && i-- > 0) c = c->nextSibling;
    return c;
  }
};

// Depth-first walk: Enter before a node's children, Leave after them.
// Enter returns false to skip the node's children (Leave still runs);
// Leave returns false to stop the whole walk.
class SQLVisitor {
 public:
  virtual ~SQLVisitor() = default;
  virtual bool Enter(const SQLNode& node) = 0;
  virtual bool Leave(const SQLNode& node) = 0;
};

// Walks one tree without recursion; returns false when a Leave stopped it.
bool WalkSQL(const SQLNode* root, SQLVisitor& visitor);

struct SQLTreeStore;

// The statements of one parse, in text order. Move-only; owns every node.
class SQLStatements {
 public:
  SQLStatements();
  ~SQLStatements();
  SQLStatements(SQLStatements&&) noexcept;
  SQLStatements& operator=(SQLStatements&&) noexcept;
  SQLStatements(const SQLStatements&) = delete;
  SQLStatements& operator=(const SQLStatements&) = delete;

  size_t size() const { return roots_.size(); }
  bool empty() const { return roots_.empty(); }
  const SQLNode* operator[](size_t i) const { return roots_[i]; }
  std::vector<const SQLNode*>::const_iterator begin() const { return roots_.begin(); }
  std::vector<const SQLNode*>::const_iterator end() const { return roots_.end(); }

 private:
  friend class SQLParser;
  std::unique_ptr<SQLTreeStore> store_;
  std::vector<const SQLNode*> roots_;
};

}  // namespace quarn::engine
