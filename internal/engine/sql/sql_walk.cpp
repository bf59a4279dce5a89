// The depth-first walk over statement trees, and the ownership of one parse.
#include <memory>
#include <mutex>
#include <vector>

#include "internal/engine/sql/sql_ast.h"
#include "internal/engine/sql/sql_parser.h"

namespace quarn::engine {

namespace {

// At most this many idle stores are kept, none larger than kMaxKeptFootprint.
constexpr size_t kMaxKeptStores = 16;
constexpr size_t kMaxKeptFootprint = size_t{4} << 20;

struct StoreList {
  std::mutex mu;
  std::vector<std::unique_ptr<SQLTreeStore>> free;
};

StoreList& storeList() {
  static StoreList* l = new StoreList();  // used until process exit
  return *l;
}

// The store this thread released last: most parses take and give back one
// store on the same thread, without touching the shared list.
std::unique_ptr<SQLTreeStore>& cachedStore() {
  thread_local std::unique_ptr<SQLTreeStore> s;
  return s;
}

}  // namespace

std::unique_ptr<SQLTreeStore> AcquireSQLStore() {
  if (cachedStore()) return std::move(cachedStore());
  StoreList& l = storeList();
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.free.empty()) {
      std::unique_ptr<SQLTreeStore> s = std::move(l.free.back());
      l.free.pop_back();
      return s;
    }
  }
  return std::make_unique<SQLTreeStore>();
}

void ReleaseSQLStore(std::unique_ptr<SQLTreeStore> store) {
  if (store == nullptr || store->Footprint() > kMaxKeptFootprint) return;
  store->Reset();
  if (!cachedStore()) {
    cachedStore() = std::move(store);
    return;
  }
  StoreList& l = storeList();
  try {
    std::lock_guard<std::mutex> lock(l.mu);
    if (l.free.size() < kMaxKeptStores) l.free.push_back(std::move(store));
  } catch (...) {
    // Called from destructors: a store that cannot be kept is simply freed.
  }
}

SQLStatements::SQLStatements() = default;
SQLStatements::~SQLStatements() { ReleaseSQLStore(std::move(store_)); }
SQLStatements::SQLStatements(SQLStatements&& o) noexcept
    : store_(std::move(o.store_)), roots_(std::move(o.roots_)) {
  o.roots_.clear();
}
SQLStatements& SQLStatements::operator=(SQLStatements&& o) noexcept {
  if (this != &o) {
    ReleaseSQLStore(std::move(store_));
    store_ = std::move(o.store_);
    roots_ = std::move(o.roots_);
    o.roots_.clear();
  }
  return *this;
}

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
