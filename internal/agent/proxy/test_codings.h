// Test-only: request bodies in the content codings a client may send, made
// with zlib and brotli's encoder.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace quarn::agent::proxy::testing {

// windowBits as deflateInit2 takes them: 16 + 15 gzip, 15 zlib, -15 raw.
inline std::string deflateWith(std::string_view in, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  // The bound is asked for after deflateInit2 because it depends on the wrapper and settings held
  // in zs. With that much room, one deflate call with Z_FINISH can take the whole input and end
  // the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The string was sized for the worst case, so without this cut zero bytes would follow the
  // compressed stream.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string gzipped(std::string_view in) { return deflateWith(in, 16 + MAX_WBITS); }
inline std::string zlibbed(std::string_view in) { return deflateWith(in, MAX_WBITS); }
// The negative window size leaves out zlib's header and checksum, so only bare deflate blocks
// remain.
inline std::string rawDeflated(std::string_view in) { return deflateWith(in, -MAX_WBITS); }

inline std::string brotlied(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  // Goes in as the capacity of out and comes back as the number of bytes written.
  size_t n = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

}  // namespace quarn::agent::proxy::testing
