// The parser of an upstream answer, used by the route client (and its
// fuzz target).
#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/agent/proxy/route_client.h"

namespace quarn::agent::proxy {

// An upstream answer's parser: Beast's HTTP/1 parsing, with the status and
// fields written straight into the parser's own list as they are parsed (no
// field container in between), and the body either collected whole or read
// piece by piece into the caller's buffer. One parser reads one head.
class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  enum class Mode { whole, pieces };
  // An answer's head is read up to 65,535 bytes at most, whatever larger
  // limit the settings give: a longer head is refused as too large, like any
  // other answer over the limits.
  static constexpr size_t kMostHeaderBytes = 65535;

  // Limits as the route client sets them: the head up to maxHeaderBytes
  // (and kMostHeaderBytes); a body collected whole up to maxBody, a body
  // read in pieces without a size cap (bounded by back-pressure instead).
  // An answer to a HEAD request has no body.
  AnswerParser(Mode mode, size_t maxHeaderBytes, std::uint64_t maxBody, bool head) : mode_(mode) {
    fields_.reserve(kExpectedFields);
    header_limit(static_cast<std::uint32_t>(std::min(maxHeaderBytes, kMostHeaderBytes)));
    if (mode == Mode::pieces) {
      body_limit(boost::none);
    } else {
      body_limit(maxBody);
    }
    if (head) skip(true);
  }

  int status() const { return status_; }
  std::string& reason() { return reason_; }
  HeaderList& fields() { return fields_; }
  // Mode::whole: the body read so far.
  std::string& body() { return body_; }
  // Mode::pieces: the next body bytes go to [data, data + size); what is
  // left of that room after a read. Without room a read stops with
  // boost::beast::http::error::need_buffer.
  void into(char* data, size_t size) {
    room_ = data;
    roomSize_ = size;
  }
  size_t roomLeft() const { return roomSize_; }

 private:
  using string_view = boost::beast::string_view;
  using ErrorCode = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, ErrorCode&) override {}
  void on_response_impl(int code, string_view reason, int, ErrorCode&) override {
    status_ = code;
    reason_.assign(reason.data(), reason.size());
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, ErrorCode&) override {
    fields_.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override {
    // The length is within the body limit by now.
    if (mode_ == Mode::whole && length) body_.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(string_view body, ErrorCode& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, ErrorCode& ec) override { return take(body, ec); }
  void on_finish_impl(ErrorCode&) override {}

  size_t take(string_view body, ErrorCode& ec) {
    if (mode_ == Mode::whole) {
      body_.append(body.data(), body.size());
      return body.size();
    }
    if (room_ == nullptr) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    const size_t n = std::min(roomSize_, body.size());
    if (n > 0) std::memcpy(room_, body.data(), n);
    room_ += n;
    roomSize_ -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  static constexpr size_t kExpectedFields = 16;
  const Mode mode_;
  int status_ = 0;
  std::string reason_;
  HeaderList fields_;
  std::string body_;
  char* room_ = nullptr;
  size_t roomSize_ = 0;
};

}  // namespace quarn::agent::proxy
