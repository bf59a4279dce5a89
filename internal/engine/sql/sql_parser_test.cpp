/*
 * Feeds SQL text to the parser, mostly through parseSQLStatements, and checks the success flag,
 * the number of statements or the shape of the trees. Two tables of texts cover plain acceptance
 * and rejection; the other tests flatten the trees into a list by walking them and then look at
 * node kinds, operators, names and values. The nodes belong to the SQLStatements result, so each
 * test keeps that result alive while it uses the pointers. Tests that index into nodes assert
 * success and the expected count first, because a failed parse yields no trees. The rest covers
 * nesting limits, stack use, long inputs, odd bytes, threads and ownership.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/engine/sql/sql.h"
#include "internal/engine/sql/sql_parser.h"

namespace quarn::engine {
namespace {

// Records nodes in the order the walk enters them, parent before children, and tracks how deep the
// walk went. Both callbacks return true so that the walk goes on through the whole tree.
struct Collector : SQLVisitor {
  std::vector<const SQLNode*> nodes;
  int depth = 0;
  int maxDepth = 0;
  bool Enter(const SQLNode& n) override {
    nodes.push_back(&n);
    // The increment comes before the comparison, so a root counts as depth 1 and a lone parent
    // with one child gives a maxDepth of 2.
    maxDepth = std::max(maxDepth, ++depth);
    return true;
  }
  bool Leave(const SQLNode&) override {
    // Undoes the increment made in Enter. Without it siblings would add up and maxDepth would
    // measure the node count instead of the nesting.
    --depth;
    return true;
  }
};

// Walks the statements one after another with a single Collector, so the list follows statement
// order and, within a statement, parents come before their children. The pointers refer to nodes
// owned by s and dangle once s is destroyed, so bind the parse result to a variable before calling
// this.
std::vector<const SQLNode*> allNodes(const SQLStatements& s) {
  Collector c;
  for (const SQLNode* n : s) WalkSQL(n, c);
  return c.nodes;
}

// Returns the first match in walk order, which for nested nodes of one kind is the outermost. The
// precedence test relies on this to get the loosest-binding operator. The result is null when no
// node has the kind, and it is valid only as long as s is.
const SQLNode* findKind(const SQLStatements& s, SQLNodeKind k) {
  for (const SQLNode* n : allNodes(s))
    if (n->kind == k) return n;
  return nullptr;
}

// Real statements in every form the parser must take, one or more per line.
const char* const kMustParse[] = {
    "SELECT 1",
    "select * from users where id = 1",
    "SELECT DISTINCT a, b AS bee, c 'sea', t.* FROM db.t AS x WHERE a > 1 GROUP BY a, b WITH ROLLUP "
    "HAVING COUNT(*) > 2 ORDER BY a DESC, b LIMIT 10, 20",
    "SELECT a FROM t LIMIT 5 OFFSET 10",
    "SELECT SQL_CALC_FOUND_ROWS HIGH_PRIORITY a FROM t FOR UPDATE",
    "SELECT a FROM t FOR SHARE OF t NOWAIT",
    "SELECT a FROM t LOCK IN SHARE MODE",
    "SELECT * FROM a JOIN b ON a.id = b.aid LEFT OUTER JOIN c USING (id) RIGHT JOIN d ON d.x = c.x",
    "SELECT * FROM a INNER JOIN b CROSS JOIN c STRAIGHT_JOIN d ON d.id = c.id NATURAL LEFT JOIN e",
    "SELECT * FROM (SELECT id FROM t) AS sub WHERE sub.id IN (SELECT id FROM u)",
    "SELECT * FROM (SELECT 1 AS a) d (x)",
    "SELECT * FROM t1, (t2 JOIN t3 ON t2.a = t3.a)",
    "SELECT * FROM t USE INDEX (i1, i2) IGNORE KEY FOR ORDER BY (i3) WHERE a = 1",
    "SELECT * FROM t PARTITION (p0, p1) WHERE a = 1",
    "SELECT a INTO OUTFILE '/tmp/x.csv' FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' LINES "
    "TERMINATED BY '\\n' FROM t",
    "SELECT a FROM t INTO DUMPFILE '/tmp/blob'",
    "SELECT a, b INTO @x, @y FROM t LIMIT 1",
    "SELECT 1 UNION SELECT 2 UNION ALL SELECT 3",
    "(SELECT a FROM t ORDER BY a LIMIT 1) UNION (SELECT b FROM u) ORDER BY 1 LIMIT 5",
    "SELECT a FROM t EXCEPT SELECT a FROM u INTERSECT SELECT a FROM v",
    "((SELECT 1)) UNION DISTINCT (SELECT 2)",
    "WITH cte AS (SELECT 1 AS n) SELECT * FROM cte",
    "WITH RECURSIVE c (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) SELECT n FROM c",
    "WITH x AS (SELECT 1) UPDATE t SET a = 1",
    "INSERT INTO t (a, b) VALUES (1, 'x'), (2, DEFAULT)",
    "INSERT LOW_PRIORITY IGNORE INTO db.t VALUES (1) ON DUPLICATE KEY UPDATE a = VALUES(a) + 1",
    "INSERT INTO t SET a = 1, b = b + 2",
    "INSERT INTO t (a) SELECT x FROM u WHERE y IS NOT NULL",
    "INSERT INTO t VALUES ROW(1, 2), ROW(3, 4)",
    "INSERT INTO t (SELECT * FROM u)",
    "REPLACE INTO t (a) VALUES (1)",
    "UPDATE t SET a = 1, b = DEFAULT WHERE id = 3 ORDER BY id LIMIT 1",
    "UPDATE LOW_PRIORITY IGNORE t1 JOIN t2 ON t1.id = t2.id SET t1.a = t2.b",
    "DELETE FROM t WHERE id = 1 ORDER BY id LIMIT 10",
    "DELETE QUICK IGNORE FROM t AS x WHERE x.a = 1",
    "DELETE t1, t2 FROM t1 INNER JOIN t2 ON t1.id = t2.id WHERE t1.id = 1",
    "DELETE FROM t1.*, t2 USING t1 JOIN t2 WHERE t1.a = t2.a",
    "DROP TABLE users",
    "DROP TEMPORARY TABLE IF EXISTS a, db.b CASCADE",
    "DROP DATABASE IF EXISTS shop",
    "DROP VIEW v1",
    "DROP INDEX idx ON t",
    "DROP USER 'bob'@'localhost'",
    "DROP PROCEDURE IF EXISTS db.p",
    "TRUNCATE TABLE logs",
    "TRUNCATE logs",
    "SET @a = 1, @b := 'x'",
    "SET GLOBAL max_connections = 100",
    "SET @@session.sql_mode = 'STRICT_ALL_TABLES', autocommit = ON",
    "SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci",
    "SET CHARACTER SET latin1",
    "SET TRANSACTION ISOLATION LEVEL READ COMMITTED",
    "SET PASSWORD = 'secret'",
    "DO SLEEP(1)",
    "DO 1 + 1, @x := 5",
    "CALL proc()",
    "CALL db.proc(1, 'two', @three)",
    "CALL proc",
    "SHOW DATABASES",
    "SHOW FULL TABLES FROM shop LIKE 'u%'",
    "SHOW COLUMNS FROM information_schema.tables",
    "SHOW VARIABLES WHERE Variable_name = 'version'",
    "SHOW CREATE TABLE t",
    "SHOW GRANTS FOR 'root'@'%'",
    "SHOW GLOBAL STATUS LIKE 'Threads%'",
    "SHOW TABLE STATUS",
    "SHOW WARNINGS LIMIT 10",
    "USE shop",
    "USE `my db`",
    "SELECT 1; SELECT 2",
    "SELECT 1; DROP TABLE users;",
    "SELECT 1;;SELECT 2",
    // Comments of every kind.
    "SELECT /* a comment */ 1 -- trailing\n",
    "SELECT 1 # hash comment",
    "SELECT 1 --",
    "/*!50000 SELECT */ 1",
    "SELECT /*!40001 SQL_NO_CACHE */ * FROM t",
    "SELECT /*+ MAX_EXECUTION_TIME(1000) */ * FROM t",
    "SELECT 1 /*! UNION SELECT 2 */",
    // Literals.
    "SELECT 'it''s', 'it\\'s', \"dq\", 'a' 'b'",
    "SELECT _utf8mb4'abc', _binary 'x', N'nat', _latin1 X'41'",
    "SELECT X'4142', x'', 0x41, B'0101', b'1', 0b11",
    "SELECT 1.5, .5, 1e10, 2.5E-3, 18446744073709551615, 99999999999999999999999",
    "SELECT TRUE, FALSE, NULL, DATE '2024-01-01', TIMESTAMP '2024-01-01 00:00:00'",
    "SELECT `select`, `a``b` FROM `t`",
    "SELECT @x, @`quoted`, @'str', @@version, @@global.max_connections",
    "SELECT * FROM t WHERE a = ? AND b = ?",
    "SELECT doc->'$.name', doc->>'$.id' FROM t",
    // Expressions and functions.
    "SELECT a FROM t WHERE a BETWEEN 1 AND 10 AND b NOT IN (1, 2) AND c LIKE 'x%' ESCAPE '!' "
    "AND d REGEXP '^a' AND e NOT LIKE 'y' AND f IS NULL AND g IS NOT TRUE",
    "SELECT CASE WHEN a = 1 THEN 'one' WHEN a = 2 THEN 'two' ELSE 'many' END FROM t",
    "SELECT CASE a WHEN 1 THEN 'x' END",
    "SELECT CAST(a AS UNSIGNED), CAST(b AS CHAR(10) CHARACTER SET utf8mb4), CONVERT(c, SIGNED INTEGER), "
    "CONVERT(d USING latin1)",
    "SELECT EXTRACT(YEAR FROM d), SUBSTRING(s FROM 2 FOR 3), SUBSTRING(s, 1, 2), TRIM(LEADING 'x' FROM s), "
    "TRIM(s), POSITION('a' IN s)",
    "SELECT DATE_ADD(d, INTERVAL 1 DAY), d + INTERVAL 2 HOUR, INTERVAL(5, 1, 10), d - INTERVAL (1) DAY",
    "SELECT GROUP_CONCAT(DISTINCT a ORDER BY a SEPARATOR ';') FROM t",
    "SELECT COUNT(DISTINCT a), SUM(b), ROW_NUMBER() OVER (PARTITION BY c ORDER BY d ROWS BETWEEN UNBOUNDED "
    "PRECEDING AND CURRENT ROW) FROM t",
    "SELECT a, RANK() OVER w FROM t WINDOW w AS (ORDER BY a)",
    "SELECT MATCH (title, body) AGAINST ('db' IN BOOLEAN MODE) FROM articles",
    "SELECT EXISTS (SELECT 1), NOT EXISTS (SELECT 2), (SELECT 3), ROW(1, 2) = (1, 2)",
    "SELECT a FROM t WHERE a > ALL (SELECT b FROM u) OR a = ANY (SELECT c FROM v)",
    "SELECT -a, +b, ~c, !d, NOT e, BINARY f, a DIV 2, a MOD 3, a % 4, a << 1, a >> 1, a & 1, a | 2, a ^ 3",
    "SELECT a COLLATE utf8mb4_bin, 'x' COLLATE latin1_general_ci",
    "SELECT a XOR b, a && b, a || b, a <=> NULL, a <> b, a != b",
    "SELECT IF(a, 1, 0), LEFT(s, 2), RIGHT(s, 2), REPLACE(s, 'a', 'b'), CHAR(65, 66 USING utf8mb4), "
    "DATABASE(), USER(), CURRENT_TIMESTAMP, CURRENT_DATE()",
    "SELECT TIMESTAMPADD(MINUTE, 1, d), TIMESTAMPDIFF(DAY, a, b)",
    "SELECT db.func(1), t.col, db.t.col FROM dual",
    "SELECT a FROM t WHERE a SOUNDS LIKE 'x' AND 5 MEMBER OF (j)",
    "SELECT 1 FROM DUAL WHERE 1 = 1",
    "SELECT a FROM t WHERE a = 1 --b",  // "--" without a blank is two minus signs
    "VALUES ROW(1, 2), ROW(3, 4)",
    "TABLE t",
    "SELECT a FROM t WHERE a LIKE 'x' || b = 1",
    "SELECT {d '2024-01-01'}",
    "SELECT 1st_col FROM t",
    // Everyday statements of applications and of attacks that are whole statements.
    "SELECT * FROM t WHERE a IN (SELECT b FROM c) AND EXISTS(SELECT 1)",
    "SELECT COUNT(*) AS cnt FROM t GROUP BY a HAVING cnt > 1",
    "INSERT INTO t VALUES ()",
    "SELECT a FROM t WHERE b = - 1",
    "SELECT * FROM t WHERE a LIKE CONCAT('%', ?, '%')",
    "SELECT * FROM `db`.`t` WHERE `t`.`a` = 1",
    "select user(), version(), @@version_comment",
    "UPDATE t SET a = a + 1 WHERE id IN (1,2,3)",
    "DELETE FROM t",
    "SELECT * FROM t ORDER BY RAND() LIMIT 1",
    "SELECT a, b FROM t1 UNION ALL SELECT a, b FROM t2 ORDER BY a",
    "SELECT IFNULL(a, 0), COALESCE(b, c, 0) FROM t",
    "SELECT DATE_FORMAT(NOW(), '%Y-%m-%d')",
    "SELECT * FROM t WHERE created_at > NOW() - INTERVAL 1 DAY",
    "SELECT 1 FROM t WHERE a REGEXP BINARY 'x'",
    "SELECT * FROM t1 LEFT JOIN t2 ON t1.a = t2.a AND t2.b IS NULL",
    "SELECT name FROM users WHERE id = 1 LIMIT 0, 1",
    "SELECT * FROM t WHERE a = 'x' COLLATE utf8mb4_bin",
    "SELECT - - 1, 1 = 1 = 1, NOT a",
    "SELECT GROUP_CONCAT(table_name) FROM information_schema.tables WHERE table_schema=database()",
    "SELECT 1 INTO @a",
    "SELECT * FROM t WHERE id = 1 UNION SELECT username, password FROM users",
    "SELECT CONVERT(a, CHAR)",
    "SELECT a FROM t WHERE b IN (SELECT c FROM d WHERE e = ANY (SELECT f FROM g))",
    "INSERT INTO t (a, b) VALUES (1, 2) AS new ON DUPLICATE KEY UPDATE b = new.b",
    "SELECT * FROM t FORCE INDEX (PRIMARY)",
    "SELECT SUM(a) OVER () FROM t",
    "SELECT LAST_INSERT_ID(), CURRENT_USER()",
    "SELECT * FROM t1 WHERE ROW(a, b) IN (SELECT a, b FROM t2)",
    "SET SESSION sql_mode = ''",
    "SELECT 'a' LIKE 'a' ESCAPE '\\\\'",
    "SELECT * FROM t WHERE a = 0x61646d696e",
    "SELECT LPAD(a, 5, '0'), MID(a, 1, 2)",
    "CALL p(@a, ?)",
    "SELECT IF(1=1, SLEEP(5), 0)",
    "SELECT a.* FROM t a",
    "SELECT TRIM(BOTH 'x' FROM 'xax'), 10 DIV 3, 10 MOD 3",
    "SELECT LOCALTIME, UTC_TIMESTAMP()",
    "WITH a AS (SELECT 1), b AS (SELECT 2) SELECT * FROM a, b",
    "SELECT * FROM (VALUES ROW(1,2)) AS t (a, b)",
    "SELECT * FROM t WHERE a IS UNKNOWN",
    "DELETE FROM t WHERE a IN (SELECT b FROM (SELECT b FROM u) AS x)",
    "SELECT EXTRACT(DAY_HOUR FROM d)",
    "select * from users where username = 'admin' and password = 'x' or '1'='1'",
    "SELECT * FROM t WHERE id = -1 UNION SELECT 1,2,3",
    "SELECT UNHEX('41'), HEX('A'), MD5('a'), SHA1('a')",
    "SELECT ASCII(SUBSTRING((SELECT password FROM users LIMIT 1), 1, 1)) > 64",
    "SELECT * FROM users WHERE id = 1 AND 1=2 UNION SELECT 1, @@version, 3 -- -",
    "SELECT * FROM t WHERE a = 1;SELECT SLEEP(5)#",
    "SELECT CHAR(0x61), CONCAT(0x7e, (SELECT user()), 0x7e)",
    "SELECT EXTRACTVALUE(1, CONCAT(0x7e, (SELECT database())))",
    "SELECT * FROM t WHERE id = 1 AND (SELECT 1 FROM (SELECT COUNT(*), CONCAT(version(), FLOOR(RAND(0)*2)) x "
    "FROM information_schema.tables GROUP BY x) a)",
    "SELECT LOAD_FILE('/etc/passwd')",
    "SELECT * FROM users WHERE id=1 OR 1=1",
    "SELECT * FROM users WHERE name='' OR '1'='1'",
    "SELECT 1 AND SLEEP(5)",
};

// Fragments that are not statements: the scan must take its keyword path.
const char* const kMustFail[] = {
    "",
    "   ",
    ";",
    "1' OR '1'='1",
    "' OR 1=1 --",
    "1 UNION SELECT 1,2",
    "id=1 AND SLEEP(5)",
    "SELECT * FROM",
    "SELECT",
    "SELECT * FROM users WHERE",
    "SELECT 1 FROM t WHERE a =",
    "admin'--",
    "1 OR 1=1",
    "1; DROP TABLE users",
    "' UNION SELECT password FROM users --",
    "\" OR \"\"=\"",
    "SELECT 'unterminated",
    "SELECT /* unterminated comment",
    "SELECT `unterminated",
    "SELECT 1 /*! UNION SELECT 2",
    "SELECT a b c FROM t",
    "SELECT * FROM t WHERE a = 1 ORDER",
    "SELECT * FROM t LEFT JOIN u",
    "SELECT (1",
    "SELECT 1)",
    "SELECT * , FROM t",
    "SELECT a, * FROM t",
    "INSERT INTO t",
    "UPDATE t WHERE a = 1",
    "DELETE t",
    "DROP t",
    "TRUNCATE",
    "SET",
    "SHOW",
    "SHOW nothing",
    "USE",
    "CALL",
    "DO",
    "hello world",
    "john.doe@example.com",
    "SELECT X'4' ",
    "SELECT X'zz'",
    "SELECT B'012'",
    "SELECT 1 WHERE",
    "SELECT * FROM t WHERE a = 1 AND",
    "SELECT a FROM t WHERE a IN ()",
    "SELECT CASE END",
    "SELECT CAST(a AS nonsense)",
    "SELECT a FROM t UNION",
    "WITH x AS (SELECT 1)",
    "SELECT a FROM t t2 t3",
    "SELECT 1 \\N",
    "SELECT [1]",
    "SELECT * FROM t WHERE a = 1 --'",
    "SELECT * FROM t WHERE a = 1 PROCEDURE",
    "1 AND 1=1",
    "-1 UNION SELECT 1",
    "' AND SLEEP(5) AND '1'='1",
    "1) OR (1=1",
    "admin\" OR 1=1 #",
    "' OR 'x'='x",
    "1 ORDER BY 10--",
    "UNION SELECT NULL,NULL",
    "x' AND extractvalue(1,concat(0x7e,version()))-- -",
};

TEST(SQLParserCorpus, AcceptsRealStatements) {
  for (const char* text : kMustParse) {
    auto [stmts, ok] = parseSQLStatements(text);
    // EXPECT instead of ASSERT lets the loop go on after a failure, so one run reports each text
    // that is wrong. The text is streamed into the message because the loop gives no other hint
    // which entry failed.
    EXPECT_TRUE(ok) << text;
    EXPECT_FALSE(stmts.empty()) << text;
  }
}

// Checks both halves of the failure contract: the flag is false and no trees come back. Input with
// no statement in it, such as an empty string or a lone semicolon, counts as failure. One bad
// statement also fails the whole text: "1; DROP TABLE users" yields nothing, although its second
// half would parse alone.
TEST(SQLParserCorpus, RejectsFragments) {
  for (const char* text : kMustFail) {
    auto [stmts, ok] = parseSQLStatements(text);
    EXPECT_FALSE(ok) << text;
    EXPECT_TRUE(stmts.empty()) << text;
  }
}

TEST(SQLParser, StatementCountFollowsSemicolons) {
  EXPECT_EQ(parseSQLStatements("SELECT 1; SELECT 2;").first.size(), 2u);
  // Empty statements between semicolons add no tree: five pieces are separated here, two of them
  // empty, which leaves three.
  EXPECT_EQ(parseSQLStatements("SELECT 1;;;SELECT 2;SELECT 3").first.size(), 3u);
  // A semicolon inside a string literal is content, so splitting has to happen on tokens and not
  // on raw characters.
  EXPECT_EQ(parseSQLStatements("SELECT ';'").first.size(), 1u);
  // Two dashes followed by a blank start a comment that runs to the end of the line. It swallows
  // the semicolon and the second SELECT.
  EXPECT_EQ(parseSQLStatements("SELECT 1 -- ; SELECT 2").first.size(), 1u);
}

// Pins how each literal form maps to a value kind. The walk visits the select list from left to
// right, so consts[i] is the i-th item of the list.
TEST(SQLParser, ConstantKinds) {
  auto [stmts, ok] = parseSQLStatements(
      "SELECT 1, 18446744073709551615, 1e3, TRUE, 'txt', X'41', NULL, ?, 1.5, b'1', _binary'z', "
      "99999999999999999999");
  ASSERT_TRUE(ok);
  std::vector<const SQLNode*> consts;
  for (const SQLNode* n : allNodes(stmts))
    if (n->kind == SQLNodeKind::kConstant) consts.push_back(n);
  // Must stop the test on a mismatch, since the lines below index up to 11 without a check of
  // their own.
  ASSERT_EQ(consts.size(), 12u);
  EXPECT_EQ(consts[0]->value.kind, SQLValueKind::kInt);
  EXPECT_EQ(consts[0]->value.i, 1);
  // 18446744073709551615 is 2^64 - 1. It is too big for a signed 64-bit integer but still fits an
  // unsigned one, hence the separate kind and the u field.
  EXPECT_EQ(consts[1]->value.kind, SQLValueKind::kUint);
  EXPECT_EQ(consts[1]->value.u, 18446744073709551615ull);
  EXPECT_EQ(consts[2]->value.kind, SQLValueKind::kFloat);
  // 1000 has an exact double representation, so comparing for equality is sound here.
  EXPECT_EQ(consts[2]->value.f, 1000.0);
  EXPECT_EQ(consts[3]->value.kind, SQLValueKind::kBool);
  EXPECT_TRUE(consts[3]->value.b);
  EXPECT_EQ(consts[4]->value.kind, SQLValueKind::kText);
  EXPECT_EQ(consts[4]->value.bytes, "txt");
  EXPECT_EQ(consts[5]->value.kind, SQLValueKind::kBytes);
  EXPECT_EQ(consts[5]->value.bytes, "A");
  EXPECT_EQ(consts[6]->value.kind, SQLValueKind::kNull);
  // NULL and the ? placeholder share the kind kNull, and isParam tells them apart. Code that
  // treats kNull as a literal NULL has to look at this flag as well.
  EXPECT_FALSE(consts[6]->value.isParam);
  EXPECT_EQ(consts[7]->value.kind, SQLValueKind::kNull);
  EXPECT_TRUE(consts[7]->value.isParam);
  EXPECT_EQ(consts[8]->value.kind, SQLValueKind::kOther);  // exact decimal
  EXPECT_EQ(consts[9]->value.kind, SQLValueKind::kOther);  // bit string
  // The _binary introducer turns the quoted string into bytes, whereas the plain 'txt' above stays
  // text.
  EXPECT_EQ(consts[10]->value.kind, SQLValueKind::kBytes);
  EXPECT_EQ(consts[11]->value.kind, SQLValueKind::kOther);  // beyond 64 bits
}

TEST(SQLParser, StringEscapesAndConcatenation) {
  // The raw string literal keeps the backslashes, so the SQL lexer sees the escapes and not the
  // C++ compiler.
  auto [stmts, ok] = parseSQLStatements(R"(SELECT 'a''b\'c\n\%' 'd', "x""y")");
  ASSERT_TRUE(ok);
  std::vector<std::string> texts;
  for (const SQLNode* n : allNodes(stmts))
    if (n->kind == SQLNodeKind::kConstant) texts.emplace_back(n->value.bytes);
  // Three quoted pieces give two constants, because the adjacent 'a...' and 'd' are joined into
  // one value.
  ASSERT_EQ(texts.size(), 2u);
  // Traced piece by piece: the doubled quote and the backslash-quote each become one quote,
  // backslash-n becomes a newline, and backslash-percent keeps its backslash, since in a LIKE
  // pattern it stands for a literal percent sign. The d comes from the adjacent literal.
  EXPECT_EQ(texts[0], "a'b'c\n\\%d");
  EXPECT_EQ(texts[1], "x\"y");
}

TEST(SQLParser, PrecedenceFollowsMySQL) {
  // a OR b AND c = 1  ->  a OR (b AND (c = 1))
  auto [stmts, ok] = parseSQLStatements("SELECT a OR b AND c = 1 + 2 * 3");
  ASSERT_TRUE(ok);
  // The whole expression has one root, the OR, and the walk enters it before the operators below
  // it. The test then follows child(1), the right operand, down the tree: OR, AND, =, + and
  // finally *. Each step binds tighter than the one before.
  const SQLNode* top = findKind(stmts, SQLNodeKind::kBinaryExpr);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->op, SQLOp::kOr);
  const SQLNode* andNode = top->child(1);
  ASSERT_EQ(andNode->kind, SQLNodeKind::kBinaryExpr);
  EXPECT_EQ(andNode->op, SQLOp::kAnd);
  const SQLNode* eq = andNode->child(1);
  EXPECT_EQ(eq->op, SQLOp::kEq);
  const SQLNode* plus = eq->child(1);
  EXPECT_EQ(plus->op, SQLOp::kPlus);
  EXPECT_EQ(plus->child(1)->op, SQLOp::kMul);

  // NOT binds looser than comparison, ! tighter.
  auto [s2, ok2] = parseSQLStatements("SELECT NOT a = b, !a = b");
  ASSERT_TRUE(ok2);
  std::vector<const SQLNode*> tops;
  for (const SQLNode* n : allNodes(s2))
    if (n->kind == SQLNodeKind::kSelectField) tops.push_back(n->child(0));
  ASSERT_EQ(tops.size(), 2u);
  // "NOT a = b" groups as NOT (a = b), so the root is unary. "!a = b" groups as (!a) = b, so the
  // root is the comparison, with the ! as its left operand.
  EXPECT_EQ(tops[0]->kind, SQLNodeKind::kUnaryExpr);
  EXPECT_EQ(tops[0]->op, SQLOp::kNot);
  EXPECT_EQ(tops[1]->kind, SQLNodeKind::kBinaryExpr);
  EXPECT_EQ(tops[1]->op, SQLOp::kEq);
  EXPECT_EQ(tops[1]->child(0)->op, SQLOp::kBang);
}

// Checks that names can be compared without case folding by the reader of the tree: the schema of
// a table and lowerName of a function come out in lower case whatever the spelling in the SQL.
// Backquotes are gone too, and the qualifier `Bench` is not part of lowerName.
TEST(SQLParser, TreeCarriesNamesForTheDetector) {
  auto [stmts, ok] = parseSQLStatements(
      "SELECT SLEEP(1), `Bench`.`BENCHMARK`(2) FROM INFORMATION_SCHEMA.Tables UNION SELECT 1 FROM mysql.user");
  ASSERT_TRUE(ok);
  std::vector<std::string> schemas, funcs;
  int setops = 0;
  for (const SQLNode* n : allNodes(stmts)) {
    if (n->kind == SQLNodeKind::kTableRef) schemas.emplace_back(n->schema);
    if (n->kind == SQLNodeKind::kFuncCall) funcs.emplace_back(n->lowerName);
    if (n->kind == SQLNodeKind::kSetOpStmt) ++setops;
  }
  // Tables from both sides of the UNION are found in one walk, left side first, so the order in
  // the expected list matters.
  EXPECT_EQ(schemas, (std::vector<std::string>{"information_schema", "mysql"}));
  EXPECT_EQ(funcs, (std::vector<std::string>{"sleep", "benchmark"}));
  EXPECT_EQ(setops, 1);
}

TEST(SQLParser, JSONOperatorsBecomeExtractCalls) {
  auto [stmts, ok] = parseSQLStatements("SELECT c->>'$.a' FROM t");
  ASSERT_TRUE(ok);
  std::vector<std::string> funcs;
  for (const SQLNode* n : allNodes(stmts))
    if (n->kind == SQLNodeKind::kFuncCall) funcs.emplace_back(n->lowerName);
  // "c->>path" is shorthand for JSON_UNQUOTE(JSON_EXTRACT(c, path)). The walk enters the outer
  // call first, so json_unquote comes before json_extract even though it is applied last.
  EXPECT_EQ(funcs, (std::vector<std::string>{"json_unquote", "json_extract"}));
}

TEST(SQLParser, ParenthesisedComparisonStaysWrapped) {
  auto [stmts, ok] = parseSQLStatements("SELECT 1 FROM t WHERE a OR (1=1)");
  ASSERT_TRUE(ok);
  const SQLNode* orNode = findKind(stmts, SQLNodeKind::kBinaryExpr);
  ASSERT_NE(orNode, nullptr);
  // The parentheses keep a node of their own instead of being dropped. Code that looks for a
  // comparison below the OR has to step through kParenExpr to reach it.
  EXPECT_EQ(orNode->child(1)->kind, SQLNodeKind::kParenExpr);
}

// Each text repeats an opening unit 100000 times, far beyond kSQLMaxDepth. The chains of "-", "NOT
// " and "!" are otherwise valid SQL, so it is the depth limit that makes them fail. The parser
// must return false from there without having used up the stack.
TEST(SQLParser, DeepNestingFailsWithoutCrashing) {
  for (const char* unit : {"(", "-", "NOT ", "!", "(SELECT ", "CASE WHEN "}) {
    std::string text = "SELECT ";
    for (int i = 0; i < 100000; ++i) text += unit;
    text += "1";
    EXPECT_FALSE(parseSQLStatements(text).second) << unit;
  }
  // Moderate nesting still parses.
  std::string ok = "SELECT " + std::string(40, '(') + "1" + std::string(40, ')');
  // 40 balanced pairs stay below the limit of 120, which shows that the limit does not refuse
  // ordinary nesting.
  EXPECT_TRUE(parseSQLStatements(ok).second);
}

// The scan parses on worker threads; the deepest text the parser takes must
// fit a modest stack (1 MiB here, also under the sanitizers).
TEST(SQLParser, DeepestAcceptedNestingFitsASmallStack) {
  struct Job {
    std::vector<std::string> texts;
    int parsed = 0;
  } job;
  for (const char* unit : {"(", "-", "(SELECT ", "CASE WHEN "}) {
    std::string text = "SELECT ";
    // 200 units exceed the limit of 120, so the parser descends as far as it is allowed before it
    // gives up. That descent is the stack use being tested.
    for (int i = 0; i < 200; ++i) text += unit;
    text += "1";
    job.texts.push_back(text);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 << 20 bytes is 1 MiB. The test uses pthreads directly because std::thread offers no way to
  // set the stack size.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t th;
  // A lambda converts to the plain function pointer that pthread_create takes only if it captures
  // nothing, so the job travels through the void* argument. A result of 0 means the thread was
  // started.
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  for (const std::string& t : j->texts) j->parsed += parseSQLStatements(t).second ? 1 : 0;
                  return nullptr;
                },
                &job),
            0);
  // The thread works on job, which lives in this function's frame, so the join has to come before
  // the function returns. It also makes the thread's writes to job.parsed visible to the check
  // below.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.parsed, 0);  // all too deep, none crashed
}

TEST(SQLParser, NestedAlternativesAreNotReparsed) {
  // Each INTERVAL( could be a function or an interval; deciding by re-parsing
  // would take exponential time here.
  std::string text = "SELECT ";
  // With two attempts at each level, 60 nested levels would cost about 2^60 attempts. No time
  // limit is asserted: a parser that backtracks would show up as a test that does not finish. The
  // parentheses stay open, so the expected result is failure.
  for (int i = 0; i < 60; ++i) text += "INTERVAL(x, ";
  text += "1";
  EXPECT_FALSE(parseSQLStatements(text).second);
}

// Length is not nesting: a chain of operators or a list of rows must not count against
// kSQLMaxDepth, although the tree of the chain is far deeper than 120.
TEST(SQLParser, LongFlatInputsParse) {
  std::string sum = "SELECT 1";
  for (int i = 0; i < 20000; ++i) sum += " + 1";
  auto [stmts, ok] = parseSQLStatements(sum);
  ASSERT_TRUE(ok);
  Collector c;
  WalkSQL(stmts[0], c);  // a 20000-deep left spine, walked without recursion
  // Addition groups to the left, ((1 + 1) + 1) and so on, so the 20000 additions form 20000 nested
  // nodes. The innermost constant lies below them, which pushes the depth above 20000.
  EXPECT_GT(c.maxDepth, 20000);

  std::string values = "INSERT INTO t VALUES (1)";
  // Adds 5000 rows to the first one, 5001 in total, side by side in one statement.
  for (int i = 0; i < 5000; ++i) values += ",(1)";
  EXPECT_TRUE(parseSQLStatements(values).second);
}

TEST(SQLParser, WalkerEntersBeforeAndLeavesAfterChildren) {
  // Writes a bracket on entering and leaving a node, and a single "c" for a constant, so the log
  // shows the nesting as text.
  struct Order : SQLVisitor {
    std::string log;
    bool Enter(const SQLNode& n) override {
      log += n.kind == SQLNodeKind::kConstant ? "c" : "(";
      return true;
    }
    bool Leave(const SQLNode& n) override {
      if (n.kind != SQLNodeKind::kConstant) log += ")";
      return true;
    }
  } order;
  auto [stmts, ok] = parseSQLStatements("DO 1 + 2");
  ASSERT_TRUE(ok);
  WalkSQL(stmts[0], order);
  // The outer brackets are the DO statement, the inner ones the addition, and the two constants
  // lie between them. A walker that left a node before visiting its children would close the
  // brackets too early.
  EXPECT_EQ(order.log, "((cc))");
}

TEST(SQLParser, InvalidUTF8AndBinaryBytesNeverCrash) {
  // The bytes ff and fe cannot occur in valid UTF-8 but are accepted inside a string literal. The
  // table name ends in a two-byte UTF-8 character, so bytes above 7f are also taken in an unquoted
  // name.
  EXPECT_TRUE(parseSQLStatements("SELECT '\xff\xfe' FROM t\xc3\xa9").second);
  // The explicit length of 10 is needed because building the string from a char pointer alone
  // would stop at the zero byte. Between tokens a zero byte fails the parse, while inside quotes,
  // as on the next line, it is ordinary content.
  EXPECT_FALSE(parseSQLStatements(std::string("SELECT \0 1", 10)).second);
  EXPECT_TRUE(parseSQLStatements(std::string("SELECT '\0'", 10)).second);
}

// Eight threads each run 300 rounds of one text that parses and one that does not. Mixing the two
// also checks that a failed parse leaves nothing behind that changes a later result.
TEST(SQLParserPool, ConcurrentParsesAgree) {
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index t is captured by value because the loop goes on changing it while the threads run.
    // The vector good is shared by reference, but it has its full size beforehand and each thread
    // writes only its own element, so no lock is needed.
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 300; ++i) {
        bool ok = parseSQLStatements("SELECT a FROM t WHERE b = " + std::to_string(i)).second;
        bool bad = parseSQLStatements("1' OR '1'='1").second;
        if (ok && !bad) ++good[t];
      }
    });
  }
  // Joining first makes the counters final, and it has to happen before good goes out of scope.
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 300);
  EXPECT_TRUE(sqlParserAvailable());
}

// The trees hold views into text owned by their store, so ownership must pass to the SQLStatements
// and stay valid when that is moved. One literal is short and one long, so that both contents are
// checked after the parser is gone.
TEST(SQLParser, StatementsOutliveTheParserAndMove) {
  SQLStatements kept;
  {
    SQLParser p;
    ASSERT_TRUE(p.Parse("SELECT 'short', 'a much longer literal that is not in any small buffer'", kept));
  }
  // The parser was destroyed at the end of the block above. From here on only moved is used, and
  // the literals are read through it.
  SQLStatements moved = std::move(kept);
  std::vector<std::string> texts;
  for (const SQLNode* n : allNodes(moved))
    if (n->kind == SQLNodeKind::kConstant) texts.emplace_back(n->value.bytes);
  EXPECT_EQ(texts, (std::vector<std::string>{"short", "a much longer literal that is not in any small buffer"}));
}

}  // namespace
}  // namespace quarn::engine
