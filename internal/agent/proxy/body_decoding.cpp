/*
 * Undoes the content codings listed for a request body, one after another, into memory of bounded
 * size. decodeRequestBody parses the list, settles the bound and runs undo for each coding,
 * feeding the output of one stage to the next. undo picks the zlib or the brotli loop; both grow
 * the output chunk by chunk and tell through StepResult whether they finished, failed or passed
 * the bound. Each stage sets up its own decoder and frees it, so calls share no state.
 */
#include "internal/agent/proxy/body_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/base/text.h"

namespace quarn::agent::proxy {
namespace {

constexpr size_t kChunk = 64 * 1024;

enum class Step { ok, failed, over };
struct StepResult {
  Step step = Step::ok;
  std::string error;
};

StepResult failed(std::string why) { return {Step::failed, std::move(why)}; }

// Room for the next chunk of output, never past bound + 1 bytes in all: one
// byte past the bound is how decoding learns that the bound is passed.
size_t grow(std::string& out, size_t bound) {
  // Callers check out.size() <= bound first: past bound + 1 the unsigned subtraction would wrap
  // and ask for a full chunk. With a bound of 4096 and an empty out, room is 4097.
  const size_t room = std::min(kChunk, bound + 1 - out.size());
  out.resize(out.size() + room);
  return room;
}

// zlib's inflation with windowBits choosing the wrapper; members: a further
// stream may follow the end of one (gzip members).
StepResult inflateInto(std::string_view in, int windowBits, bool members, size_t bound, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return failed("cannot set up inflation");
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (out.size() > bound) return {Step::over, ""};
    const size_t old = out.size();
    const size_t room = grow(out, bound);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts off the part of the chunk that inflate left unfilled, so out.size() is the true count
    // that the bound is compared with.
    out.resize(old + room - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (out.size() > bound) return {Step::over, ""};
      if (zs.avail_in == 0) return {};
      if (!members) return failed("data after the end of the stream");
      // Keeps next_in and avail_in, so the next member is read from where this one ended and its
      // output is appended. Bytes that are no member fail at the next inflate call with a header
      // error.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    // With room for output, a buffer error means the input ran out.
    if (rc == Z_BUF_ERROR) return failed("unexpected end of stream");
    return failed(zs.msg != nullptr ? zs.msg : "invalid compressed data");
  }
}

// A zlib header: compression method 8 and a check value that divides by 31.
bool hasZlibHeader(std::string_view in) {
  if (in.size() < 2) return false;
  // Read through unsigned char, since a plain char above 0x7f could turn negative and spoil the
  // check. The common header 78 9c gives 0x789c = 30876 = 31 * 996, so it passes.
  const unsigned cmf = static_cast<unsigned char>(in[0]), flg = static_cast<unsigned char>(in[1]);
  return (cmf & 0x0f) == 8 && (cmf << 8 | flg) % 31 == 0;
}

StepResult unbrotli(std::string_view in, size_t bound, std::string& out) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return failed("cannot set up the brotli decoder");
  const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(in.data());
  size_t availIn = in.size();
  for (;;) {
    if (out.size() > bound) return {Step::over, ""};
    const size_t old = out.size();
    const size_t room = grow(out, bound);
    uint8_t* nextOut = reinterpret_cast<uint8_t*>(out.data() + old);
    size_t availOut = room;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st.get(), &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.resize(old + room - availOut);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (out.size() > bound) return {Step::over, ""};
        return availIn == 0 ? StepResult{} : failed("data after the end of the stream");
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // All the input was offered from the first call on, so asking for more means it is cut
      // short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return failed("unexpected end of stream");
      default: {
        std::string_view code = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get()));
        while (!code.empty() && code.front() == '_') code.remove_prefix(1);
        return failed("invalid data (" + std::string(code) + ")");
      }
    }
  }
}

StepResult undo(std::string_view coding, std::string_view in, size_t bound, std::string& out) {
  if (coding == "gzip") return inflateInto(in, 16 + MAX_WBITS, /*members=*/true, bound, out);
  // Both forms go by the name deflate, so the first two bytes decide: a negative windowBits makes
  // zlib expect raw data with no header or checksum.
  if (coding == "deflate") return inflateInto(in, hasZlibHeader(in) ? MAX_WBITS : -MAX_WBITS, false, bound, out);
  return unbrotli(in, bound, out);
}

}  // namespace

DecodedBody decodeRequestBody(std::string_view contentEncoding, std::string_view body, int64_t bodyLimit) {
  DecodedBody d;
  std::vector<std::string> codings;
  std::string unsupported;
  while (!contentEncoding.empty()) {
    const size_t comma = contentEncoding.find(',');
    std::string c = base::ToLowerASCII(base::TrimSpace(contentEncoding.substr(0, comma)));
    contentEncoding = comma == std::string_view::npos ? std::string_view() : contentEncoding.substr(comma + 1);
    if (c.empty() || c == "identity") continue;
    if (c == "x-gzip") c = "gzip";
    if (c != "gzip" && c != "deflate" && c != "br" && unsupported.empty()) unsupported = c;
    if (!d.codings.empty()) d.codings += ", ";
    d.codings += c;
    codings.push_back(std::move(c));
  }
  if (codings.empty()) return d;
  if (!unsupported.empty() || codings.size() > kMaxCodings) {
    d.outcome = DecodedBody::Outcome::unsupported;
    d.error = unsupported.empty() ? "more than " + std::to_string(kMaxCodings) + " codings"
                                  : "coding " + unsupported + " is not decoded";
    return d;
  }

  const int64_t limit = bodyLimit > 0 ? bodyLimit : kDecodeLimitWithoutBodyLimit;
  // Measured against the body as sent, for every stage alike. A body of 10,000 bytes gives
  // 1,000,000, so the floor of 1,048,576 holds; one of 20,000 bytes may grow to 2,000,000.
  const int64_t ratioBound = std::max(kDecodeRatioFloor, kMaxDecodeRatio * static_cast<int64_t>(body.size()));
  const int64_t bound = std::min(limit, ratioBound);
  std::string decoded;
  std::string_view in = body;
  for (auto c = codings.rbegin(); c != codings.rend(); ++c) {
    std::string out;
    StepResult r = undo(*c, in, static_cast<size_t>(bound), out);
    if (r.step == Step::over) {
      // When both bounds are equal, the limit is the one named.
      d.outcome = limit <= ratioBound ? DecodedBody::Outcome::overLimit : DecodedBody::Outcome::overRatio;
      d.bound = bound;
      return d;
    }
    if (r.step == Step::failed) {
      d.outcome = DecodedBody::Outcome::failed;
      d.error = *c + ": " + r.error;
      return d;
    }
    // From the second stage on, in views the old decoded, so that is replaced only once undo has
    // read it, and in is pointed at the new bytes right after.
    decoded = std::move(out);
    in = decoded;
  }
  d.outcome = DecodedBody::Outcome::decoded;
  d.body = std::move(decoded);
  return d;
}

}  // namespace quarn::agent::proxy
