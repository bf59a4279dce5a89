// The depth-first walk over statement trees, and the ownership of one parse.
#include <vector>

#include "internal/engine/sql/sql_ast.h"
#include "internal/engine/sql/sql_parser.h"

namespace quarn::engine {

SQLStatements::SQLStatements() = default;
SQLStatements::~SQLStatements() = default;
SQLStatements::SQLStatements(SQLStatements&&) noexcept = default;
SQLStatements& SQLStatements::operator=(SQLStatements&&) noexcept = default;

bool WalkSQL(const SQLNode* root, SQLVisitor& visitor) {
  if (root == nullptr) return true;
  // An explicit stack: each entry is a node whose children are being visited
  // and the next child to go into. Trees may be as deep as the parser allows,
  // and the walk must not depend on the thread's stack for that.
  struct Frame {
    const SQLNode* node;
    const SQLNode* next;
  };
  std::vector<Frame> stack;
  stack.reserve(32);
  auto enter = [&](const SQLNode* n) {
    bool descend = visitor.Enter(*n);
    stack.push_back(Frame{n, descend ? n->firstChild : nullptr});
  };
  enter(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next != nullptr) {
      const SQLNode* child = top.next;
      top.next = child->nextSibling;
      enter(child);  // may reallocate the stack: `top` is not used after this
      continue;
    }
    const SQLNode* done = top.node;
    stack.pop_back();
    if (!visitor.Leave(*done)) return false;
  }
  return true;
}

}  // namespace quarn::engine
