// Any byte string either parses or fails; a parse's trees must be walkable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/sql/sql.h"

namespace {

struct CountingVisitor : quarn::engine::SQLVisitor {
  size_t entered = 0, left = 0;
  bool Enter(const quarn::engine::SQLNode& n) override {
    ++entered;
    // Touch what the detector reads.
    volatile size_t sink = n.name.size() + n.lowerName.size() + n.schema.size() + n.value.bytes.size();
    (void)sink;
    return true;
  }
  bool Leave(const quarn::engine::SQLNode&) override {
    ++left;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [stmts, ok] = quarn::engine::parseSQLStatements(text);
  if (ok == stmts.empty()) __builtin_trap();
  CountingVisitor v;
  for (const quarn::engine::SQLNode* s : stmts) quarn::engine::WalkSQL(s, v);
  if (v.entered != v.left) __builtin_trap();
  return 0;
}
