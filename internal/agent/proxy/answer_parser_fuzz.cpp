// Fuzz target: an upstream answer of any bytes through the answer parser,
// once collected whole and once read piece by piece into small rooms (the
// streamed path). The two must agree: the same outcome and, when the answer
// is complete, the same status, reason, fields and body. The first input
// byte picks the room size (1-64) and whether the request was a HEAD.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/proxy/answer_parser.h"

namespace {

namespace http = boost::beast::http;
using quarn::agent::proxy::AnswerParser;

struct Outcome {
  bool done = false;
  int status = 0;
  std::string reason;
  quarn::agent::proxy::HeaderList fields;
  std::string body;
};

Outcome parse(std::string_view in, AnswerParser::Mode mode, size_t room, bool head) {
  // The client's limits; a smaller cap on a body collected whole than its
  // default, so that a declared length costs the run little.
  AnswerParser p(mode, AnswerParser::kMostHeaderBytes, std::uint64_t{1} << 20, head);
  p.eager(true);
  Outcome out;
  std::string piece(room, '\0');
  size_t off = 0;
  boost::system::error_code ec;
  // Each round consumes a byte or stops: a piece takes at least one.
  for (size_t rounds = 0; !p.is_done(); rounds++) {
    if (rounds > 4 * in.size() + 16) __builtin_trap();
    if (mode == AnswerParser::Mode::pieces) p.into(piece.data(), piece.size());
    size_t n = p.put(boost::asio::buffer(in.data() + off, in.size() - off), ec);
    off += n;
    if (mode == AnswerParser::Mode::pieces) {
      out.body.append(piece.data(), piece.size() - p.roomLeft());
      p.into(nullptr, 0);
    }
    if (ec == http::error::need_buffer) {
      ec = {};
      continue;
    }
    if (ec == http::error::need_more) {
      ec = {};
      if (off < in.size() && n > 0) continue;
      p.put_eof(ec);
      break;
    }
    if (ec) break;
    if (n == 0) {
      if (off == in.size()) p.put_eof(ec);
      break;
    }
  }
  if (ec || !p.is_done()) return out;
  out.done = true;
  out.status = p.status();
  out.reason = p.reason();
  out.fields = p.fields();
  if (mode == AnswerParser::Mode::whole) out.body = p.body();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t room = 1 + (data[0] & 0x3f);
  const bool head = (data[0] & 0x40) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = parse(in, AnswerParser::Mode::whole, room, head);
  Outcome pieces = parse(in, AnswerParser::Mode::pieces, room, head);
  if (whole.done != pieces.done) __builtin_trap();
  if (whole.done && (whole.status != pieces.status || whole.reason != pieces.reason ||
                     whole.fields != pieces.fields || whole.body != pieces.body))
    __builtin_trap();
  return 0;
}
