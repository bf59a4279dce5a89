// The request parser set-up and checks that the connection reader and
// ReadRequest share. Beast's HTTP parser only; no sockets.
#pragma once

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/httpserver/server.h"

namespace quarn::agent::httpserver::detail {

namespace http = boost::beast::http;

// A string body that grows with what arrives instead of reserving the whole
// announced Content-Length up front: a header that announces 256 MiB costs
// nothing until the bytes come.
struct GrowingStringBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& b) { return b.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kInitialReserve)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    static constexpr std::uint64_t kInitialReserve = 64u << 10;
    value_type& body_;
  };
};

using Parser = http::request_parser<GrowingStringBody>;

// Sets the parser's limits from the settings.
void ConfigureParser(Parser& p, const Settings& s);

// The status for a parse error: 400, 413 or 431; 0 when the error means the
// client went away or timed out (no answer is given then).
int StatusForParseError(const boost::beast::error_code& ec);

// What a header check found: status 0, or the status to answer with and
// the reason to log.
struct HeadCheck {
  int status = 0;
  std::string_view reason;
};

// Checks Beast leaves to the server once the header is read (RFC 9112):
// more than one Content-Length (Beast accepts repeats of one value), a
// Transfer-Encoding whose last coding is not chunked (400) or that has any
// coding besides one chunked (501), no Host in HTTP/1.1 or more than one
// Host (400), a target in none of origin, absolute, authority (CONNECT only)
// and asterisk (OPTIONS only) form (400).
HeadCheck CheckHeader(const Parser& p);

// True when the bytes a chunked body's parser could not take hold a line
// ended by a bare LF: Beast waits for a CRLF that never comes, so the
// request is refused instead (RFC 9112 requires CRLF in chunked framing).
bool BareLFLine(std::string_view pending);

// The multipart framing check on a complete body: 0 or 400.
int CheckBody(const Parser& p, const Settings& s);

// True when the body's multipart framing with this boundary is sound: a first
// delimiter line, each part's header block ended by an empty line, and the
// closing delimiter.
bool MultipartFramingOK(std::string_view body, std::string_view boundary);

// Copies method, target, version and header fields of the parsed message
// into a Request (the parser may have stopped before the body).
void TakeHead(const Parser& p, Request& out);

// Moves the parsed message into a Request (without addresses).
void TakeRequest(Parser& p, Request& out);

// Settings' answer for a request whose body is over the limit, asked with its
// head; nothing when the settings have no hook or it gives none (a throwing
// hook gives none).
std::optional<Response> OverLimitAnswerFor(const Settings& s, const Request& head);

}  // namespace quarn::agent::httpserver::detail
