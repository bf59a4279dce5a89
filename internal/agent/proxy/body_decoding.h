// The content codings of a request body, undone for the analysis: the origin
// still gets the bytes as sent, but the detectors and the rule engine read
// what the origin's application reads once it decodes them.
//
// Codings: gzip (also "x-gzip"; concatenated members read as one stream),
// deflate (the zlib format, or raw deflate data as some clients send it) and
// br; "identity" is no coding. A list ("gzip, br") names them in the order
// they were applied, so they are undone from the last.
//
// Output is bounded: decoding stops as soon as the decoded bytes pass the
// bound (the body limit, or the ratio bound below when that is lower), so a
// small body that expands without end costs at most the bound plus one chunk
// of memory and of work. A brotli stream may also make its decoder keep a
// window of up to 16 MiB. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::agent::proxy {

// A decoded body may be this many times its coded size...
inline constexpr int64_t kMaxDecodeRatio = 100;
// ...once it is larger than this: small bodies are never refused for their ratio.
inline constexpr int64_t kDecodeRatioFloor = int64_t{1} << 20;
// The bound when the application sets no body limit: the largest body a
// per-route listener reads.
inline constexpr int64_t kDecodeLimitWithoutBodyLimit = int64_t{64} << 20;
// Longer coding lists are not decoded.
inline constexpr size_t kMaxCodings = 3;

struct DecodedBody {
  enum class Outcome {
    none,         // no coding (empty or "identity" only): the body as sent
    decoded,      // body holds the decoded bytes
    unsupported,  // a coding this agent does not decode, or too many: the body as sent
    failed,       // the bytes do not decode as their codings say: the body as sent
    overLimit,    // decoding passed the body limit
    overRatio,    // decoding passed the ratio bound, below the body limit
  };
  Outcome outcome = Outcome::none;
  std::string body;    // decoded bytes (decoded only)
  std::string codings;  // the list as understood, lower case: "gzip, br"
  std::string error;   // why it did not decode (unsupported, failed)
  int64_t bound = 0;   // the bound that stopped decoding (overLimit, overRatio)
};

// contentEncoding: the request's Content-Encoding values joined with ", ".
// bodyLimit: the application's body limit in bytes; 0 or less: none.
DecodedBody decodeRequestBody(std::string_view contentEncoding, std::string_view body, int64_t bodyLimit);

}  // namespace quarn::agent::proxy
