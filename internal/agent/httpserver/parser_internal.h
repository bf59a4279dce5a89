// The request parser set-up and checks that the connection reader and
// ReadRequest share. Beast's HTTP parser only; no sockets.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/agent/httpserver/server.h"

namespace quarn::agent::httpserver::detail {

namespace http = boost::beast::http;

// The request parser: Beast's HTTP/1 parsing, with the request line, the
// fields and the body written straight into a Request as they are parsed.
// There is no field container in between, so each field is copied once.
// The body grows with what arrives instead of reserving the whole announced
// Content-Length up front: a header that announces 256 MiB costs nothing
// until the bytes come. One parser reads one request.
class Parser final : public http::basic_parser<true> {
 public:
  // The request as parsed so far: method, target, version and fields once
  // the header is done, the body as it arrives.
  Request& message() { return req_; }
  const Request& message() const { return req_; }
  http::verb method() const { return verb_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return static_cast<unsigned>(req_.versionMajor * 10 + req_.versionMinor); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(http::verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  static constexpr std::uint64_t kInitialReserve = 64u << 10;
  static constexpr std::size_t kExpectedFields = 16;
  Request req_;
  http::verb verb_ = http::verb::unknown;
};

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

// Copies method, target, version and header fields of the parsed request
// into a Request (the parser may have stopped before the body).
void TakeHead(const Parser& p, Request& out);

// Moves the parsed request into `out`, whose addresses it leaves empty.
void TakeRequest(Parser& p, Request& out);

// Settings' answer for a request whose body is over the limit, asked with its
// head; nothing when the settings have no hook or it gives none (a throwing
// hook gives none).
std::optional<Response> OverLimitAnswerFor(const Settings& s, const Request& head);

}  // namespace quarn::agent::httpserver::detail
