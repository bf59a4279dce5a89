// The answer reader over arbitrary bytes: records fed in pieces of the sizes
// the input's first byte picks, then the collected output parsed. Nothing may
// crash, and nothing beyond the cap may be held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/fastcgi/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::agent::fastcgi;
  if (size == 0) return 0;
  const size_t step = size_t{data[0]} + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr size_t kCap = 1 << 16;
  RecordReader rr(kCap);
  size_t off = 0;
  while (off < in.size() && rr.state() == RecordReader::State::reading) {
    const size_t used = rr.Feed(in.substr(off, step));
    if (used == 0 && rr.state() == RecordReader::State::reading) std::abort();
    off += used;
  }
  if (rr.output().size() > kCap) std::abort();
  if (rr.state() == RecordReader::State::reading) rr.EndOfInput();
  FCGIResponse r = parseFCGIStdout(rr.output());
  if (r.Status < 100 || r.Status > 999) std::abort();
  for (const auto& [name, values] : r.Headers) {
    for (char c : name) {
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
  }
  return 0;
}
