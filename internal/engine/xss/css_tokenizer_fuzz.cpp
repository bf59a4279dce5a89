// libFuzzer target: the CSS tokenizer, declaration-list parser and style
// classifier on arbitrary bytes. Token texts must tile the input exactly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/xss/css_tokenizer.h"
#include "internal/engine/xss/xss.h"
#include "internal/engine/xss/xss_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  quarn::engine::CSSTokenizer tok(in);
  size_t covered = 0;
  for (quarn::engine::CSSToken t = tok.Next(); t.kind != quarn::engine::CSSTokenKind::End; t = tok.Next()) {
    if (t.text.empty() || t.text.data() != in.data() + covered) __builtin_trap();
    covered += t.text.size();
  }
  if (covered != in.size()) __builtin_trap();

  quarn::engine::CSSDeclarationListParser p(in);
  quarn::engine::CSSItem item;
  size_t items = 0;
  while (p.Next(item)) {
    if (++items > in.size() + 1) __builtin_trap();  // every item consumes input
  }
  static const bool ready = quarn::engine::InitXSSTables().ok();
  if (ready) (void)quarn::engine::cssSemanticDetail(in);
  return 0;
}
