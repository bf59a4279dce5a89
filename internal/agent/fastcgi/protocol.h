// The FastCGI 1.0 wire format as the responder role uses it, and the two
// translations around it: an HTTP request into CGI variables, and the
// script's output back into a status, headers and a body.
//
// Everything here is pure and thread-safe; no I/O. The record reader is a
// push parser fed with whatever the socket delivered, so the pool's
// asynchronous reader and the fuzz target share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/httpserver/server.h"
#include "internal/base/result.h"
#include "internal/domain/types.h"

namespace quarn::agent::fastcgi {

// Record types.
inline constexpr uint8_t kBeginRequest = 1;
inline constexpr uint8_t kEndRequest = 3;
inline constexpr uint8_t kParams = 4;
inline constexpr uint8_t kStdin = 5;
inline constexpr uint8_t kStdout = 6;
inline constexpr uint8_t kStderr = 7;

inline constexpr size_t kHeaderLen = 8;
inline constexpr size_t kMaxContent = 65535;
// The most script output held for one answer: the proxy's cap for buffered
// upstream answers.
inline constexpr size_t kMaxResponseBytes = size_t{64} << 20;

// The 8-byte record header: version 1, request id 1, the content length and
// the padding that brings content plus padding to a multiple of 8.
std::array<char, kHeaderLen> recordHeader(uint8_t type, size_t contentLen);
inline size_t paddingFor(size_t contentLen) { return (8 - contentLen % 8) % 8; }

// Appends one record (content of at most kMaxContent bytes, zero padding).
void writeRecord(std::string& out, uint8_t type, std::string_view content);
// Appends the record that ends a stream (no content).
void writeEmptyRecord(std::string& out, uint8_t type);
// Appends a whole stream: records of at most kMaxContent bytes, then the end record.
void writeStream(std::string& out, uint8_t type, std::string_view data);
// Appends BEGIN_REQUEST: role responder, keep the connection open.
void writeBeginRequest(std::string& out);

using Param = std::pair<std::string, std::string>;
using Params = std::vector<Param>;

// Name-value pairs: each length in one byte below 128, else four bytes
// big-endian with the top bit set; then the name and the value.
std::string encodeParams(const Params& params);

// The content type to send: the header map's "Content-Type" values, else its
// "content-type" values, joined without separator.
std::string contentTypeOf(const domain::HeaderMap& headers);

// What one request turns into.
struct CGIInput {
  std::string_view docRoot;  // empty: none
  std::string_view index;    // the index script, e.g. "index.php"
  std::string_view method;
  std::string_view uri;  // as received, with its query
  std::string_view host;
  std::string_view clientIP;
  const domain::HeaderMap* headers = nullptr;
  std::string_view contentType;
  size_t bodyLength = 0;
};

// The CGI variables in their fixed order (SCRIPT_FILENAME first, HTTP_*
// last). The script path is cleaned as an absolute path before it is joined
// to the document root, so it never leaves the root.
Params buildCGIParams(const CGIInput& in);

// The whole request as it goes on the wire: BEGIN_REQUEST, the PARAMS stream,
// the STDIN stream.
std::string encodeRequest(const Params& params, std::string_view body);

// The script's answer. Header names are kept as the script wrote them.
struct FCGIResponse {
  int Status = 200;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;

  // Writes status, headers (one line per value; for Content-Type, Server and
  // Date, which an answer carries once, the last value wins) and the body
  // (moved out) into the answer.
  void ApplyToRequestContext(httpserver::Response& out);
};

// Splits the output at the first blank line (CRLF CRLF, else LF LF; without
// either it is all body). "Status" (any case) sets the status from its first
// word when that is a number from 100 to 999. Lines without a colon are
// skipped, and so are framing and hop-by-hop headers (the server frames the
// body itself) and lines whose name or value holds a control byte.
FCGIResponse parseFCGIStdout(std::string_view output);

// Reads the records of one answer from a byte stream: STDOUT content is
// collected (at most maxStdout bytes), END_REQUEST ends the answer, every
// other record is dropped. Request ids and versions are not checked.
class RecordReader {
 public:
  enum class State { reading, done, failed };

  explicit RecordReader(size_t maxStdout = kMaxResponseBytes) : maxStdout_(maxStdout) {}

  // Consumes bytes up to the end of the answer or the first fault; returns
  // how many it took (bytes after END_REQUEST stay with the caller).
  size_t Feed(std::string_view data);
  // The stream ended before the answer did: "fcgi: read header: EOF",
  // "... unexpected EOF", "fcgi: read content: ...", "fcgi: discard padding: EOF".
  void EndOfInput();
  // A transport fault while reading (e.g. "i/o timeout"), named after the
  // piece being read.
  void Fail(std::string_view cause);

  State state() const { return state_; }
  const base::Error& error() const { return error_; }
  std::string& output() { return stdout_; }

 private:
  enum class Piece { header, content, padding };
  void failWith(std::string message);

  size_t maxStdout_;
  State state_ = State::reading;
  Piece piece_ = Piece::header;
  std::array<unsigned char, kHeaderLen> header_{};
  size_t got_ = 0;  // bytes of the current piece
  uint8_t type_ = 0;
  size_t contentLen_ = 0;
  size_t paddingLen_ = 0;
  std::string stdout_;
  base::Error error_;
};

}  // namespace quarn::agent::fastcgi
