// Arbitrary bytes, cut into arbitrary chunks, into the frame decoder: no
// crash, never more than one frame buffered, one frame per complete frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/api/framed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the chunk size; a small limit reaches it often.
  const size_t chunk = data[0] % 17 + 1;
  quarn::agent::api::FrameDecoder d(64);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!in.empty()) {
    std::string_view piece = in.substr(0, chunk);
    while (!piece.empty()) {
      size_t used = d.Feed(piece);
      if (d.Buffered() > 5 + 64) std::abort();
      if (d.TooLarge()) return 0;
      if (d.Ready()) {
        if (d.Take().size() > 64) std::abort();
      } else if (used != piece.size()) {
        std::abort();  // took less without a frame or a verdict
      }
      piece.remove_prefix(used);
      in.remove_prefix(used);
    }
  }
  return 0;
}
