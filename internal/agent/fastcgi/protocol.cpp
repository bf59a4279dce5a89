/*
 * Turns a request into FastCGI bytes and the bytes of the answer back into a response. On the way
 * out, buildCGIParams makes the variables, and encodeRequest frames them and the body as records.
 * On the way back, RecordReader takes socket data in pieces of any size and gathers the script's
 * output, parseFCGIStdout splits that into status, headers and body, and ApplyToRequestContext
 * copies the result into the server's answer. RecordReader alone keeps state between calls; when
 * the stream stops before the answer is done, EndOfInput or Fail turns its position into the error
 * text.
 */
#include "internal/agent/fastcgi/protocol.h"

#include <charconv>

#include "internal/base/hop_headers.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/geo/ip.h"

namespace quarn::agent::fastcgi {
namespace {

// Source of the padding bytes. Padding is at most 7 bytes, so one block of 8 covers it.
constexpr char kZeros[8] = {};

// 127 becomes the single byte 7f, while 300 becomes 80 00 01 2c. The top bit marks the long form,
// so a length must stay below 2^31.
void appendLength(std::string& out, size_t n) {
  if (n < 128) {
    out.push_back(static_cast<char>(n));
    return;
  }
  const uint32_t v = static_cast<uint32_t>(n) | 0x80000000u;
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Cleaning after the join removes a doubled slash: "/srv/app" and "/index.php" first give
// "/srv/app//index.php", then "/srv/app/index.php".
std::string joinPath(std::string_view a, std::string_view b) {
  std::string j(a);
  j += '/';
  j += b;
  return base::CleanPath(j);
}

// Maps "X-Trace" to "HTTP_X_TRACE". Letters are converted by hand as ASCII, so the process locale
// has no influence.
std::string headerVariable(std::string_view name) {
  std::string v = "HTTP_";
  v.reserve(5 + name.size());
  for (char c : name) {
    if (c == '-') {
      v.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      v.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      v.push_back(c);
    }
  }
  return v;
}

// The host and the content headers already travel as SERVER_NAME, CONTENT_TYPE and CONTENT_LENGTH.
// HTTP_PROXY is dropped because many HTTP libraries read it as their outgoing proxy setting, which
// a client could then choose with a "Proxy" header.
bool excludedVariable(std::string_view v) {
  return v == "HTTP_HOST" || v == "HTTP_CONTENT_TYPE" || v == "HTTP_CONTENT_LENGTH" || v == "HTTP_PROXY";
}

// CR, LF, NUL and every other control byte; a tab is allowed where allowTab.
bool hasControlByte(std::string_view s, bool allowTab) {
  // The bytes are read as unsigned; with a signed char, UTF-8 bytes from 0x80 up would be negative
  // and count as control bytes.
  for (unsigned char c : s) {
    if ((c < 0x20 && !(allowTab && c == '\t')) || c == 0x7f) return true;
  }
  return false;
}

std::string_view trimSpaceASCII(std::string_view s) { return base::TrimASCIISpace(s); }

// The status from a Status value's first blank-separated word.
bool parseStatus(std::string_view value, int& status) {
  size_t end = 0;
  while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
  std::string_view word = value.substr(0, end);
  if (word.empty()) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  int v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || p != word.data() + word.size()) return false;
  if (v < 100 || v > 999) return false;
  // Written after all checks have passed, so a bad value leaves the caller's status as it was.
  // "404 Not Found" gives 404; "99" and "abc" change nothing.
  status = v;
  return true;
}

// Compared without case because the script's own spelling is kept: "Content-type" and
// "Content-Type" are separate keys in the response map.
bool singleValued(std::string_view name) {
  return base::EqualFold(name, "content-type") || base::EqualFold(name, "server") || base::EqualFold(name, "date");
}

}  // namespace

// For 300 bytes of STDOUT the header is 1, 6, 0, 1, 1, 44, 4, 0: the length is 1 * 256 + 44, and 4
// padding bytes bring 300 to 304. The length field has 16 bits, so contentLen must not exceed
// kMaxContent.
std::array<char, kHeaderLen> recordHeader(uint8_t type, size_t contentLen) {
  return {1,
          static_cast<char>(type),
          0,
          1,
          static_cast<char>((contentLen >> 8) & 0xff),
          static_cast<char>(contentLen & 0xff),
          static_cast<char>(paddingFor(contentLen)),
          0};
}

void writeRecord(std::string& out, uint8_t type, std::string_view content) {
  const auto h = recordHeader(type, content.size());
  out.append(h.data(), h.size());
  out.append(content);
  out.append(kZeros, paddingFor(content.size()));
}

void writeEmptyRecord(std::string& out, uint8_t type) { writeRecord(out, type, {}); }

// Empty data skips the loop but still gets the end record, without which the server would go on
// waiting for the stream.
void writeStream(std::string& out, uint8_t type, std::string_view data) {
  for (size_t off = 0; off < data.size(); off += kMaxContent) {
    writeRecord(out, type, data.substr(off, kMaxContent));
  }
  writeEmptyRecord(out, type);
}

void writeBeginRequest(std::string& out) {
  // Role 1 (responder), flags 1 (keep the connection), five reserved bytes.
  static constexpr char kBody[8] = {0, 1, 1, 0, 0, 0, 0, 0};
  writeRecord(out, kBeginRequest, std::string_view(kBody, sizeof kBody));
}

std::string encodeParams(const Params& params) {
  size_t total = 0;
  // A pair needs at most two 4-byte lengths, so this is an upper bound and the buffer does not
  // grow while it is filled.
  for (const auto& [n, v] : params) total += n.size() + v.size() + 8;
  std::string out;
  out.reserve(total);
  for (const auto& [n, v] : params) {
    appendLength(out, n.size());
    appendLength(out, v.size());
    out += n;
    out += v;
  }
  return out;
}

std::string contentTypeOf(const domain::HeaderMap& headers) {
  auto it = headers.find("Content-Type");
  if (it == headers.end()) it = headers.find("content-type");
  // With no such header the result is empty, and buildCGIParams then leaves CONTENT_TYPE out.
  if (it == headers.end()) return {};
  std::string out;
  for (const auto& v : it->second) out += v;
  return out;
}

Params buildCGIParams(const CGIInput& in) {
  // Splits at the first question mark, so "/a?b?c" gives the path "/a" and the query "b?c".
  // REQUEST_URI still carries the whole target.
  const size_t q = in.uri.find('?');
  const std::string_view path = q == std::string_view::npos ? in.uri : in.uri.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : in.uri.substr(q + 1);

  std::string scriptFilename = "/index.php";
  std::string scriptName(path);
  if (!in.docRoot.empty()) {
    // The leading slash makes the path absolute before cleaning, so ".." stops at the root:
    // "/../x.php" becomes "/x.php" and then "/srv/app/x.php".
    std::string rooted = "/";
    rooted += path;
    std::string joined = joinPath(in.docRoot, base::CleanPath(rooted));
    if (joined.ends_with(".php")) {
      scriptFilename = std::move(joined);
    } else {
      // A path not ending in ".php" goes to the index script. "/shop/list" runs
      // "/srv/app/index.php" with SCRIPT_NAME "/index.php", and the script can still route by
      // REQUEST_URI. The choice looks at the name alone, not at the disk.
      scriptFilename = joinPath(in.docRoot, in.index);
      scriptName = "/";
      scriptName += in.index;
    }
  }

  // A host that does not split stays whole and keeps port 80; "app.test:8080" becomes "app.test"
  // and "8080".
  std::string serverName(in.host);
  std::string serverPort = "80";
  if (auto hp = geo::SplitHostPort(in.host)) {
    serverName = std::string(hp->host);
    if (!hp->port.empty()) serverPort = std::string(hp->port);
  }

  Params p;
  // 14 fixed variables and the 2 optional content ones, plus one per header.
  p.reserve(16 + (in.headers ? in.headers->size() : 0));
  p.emplace_back("SCRIPT_FILENAME", std::move(scriptFilename));
  p.emplace_back("SCRIPT_NAME", std::move(scriptName));
  p.emplace_back("REQUEST_URI", std::string(in.uri));
  p.emplace_back("DOCUMENT_ROOT", std::string(in.docRoot));
  p.emplace_back("REQUEST_METHOD", std::string(in.method));
  p.emplace_back("QUERY_STRING", std::string(query));
  p.emplace_back("SERVER_NAME", std::move(serverName));
  p.emplace_back("SERVER_PORT", std::move(serverPort));
  p.emplace_back("SERVER_PROTOCOL", "HTTP/1.1");
  p.emplace_back("SERVER_SOFTWARE", "quarn-waf-agent");
  p.emplace_back("GATEWAY_INTERFACE", "CGI/1.1");
  // PHP's CGI binary can be set to refuse a script when this variable is missing.
  p.emplace_back("REDIRECT_STATUS", "200");
  p.emplace_back("REMOTE_ADDR", std::string(in.clientIP));
  p.emplace_back("REMOTE_PORT", "0");
  if (!in.contentType.empty()) p.emplace_back("CONTENT_TYPE", std::string(in.contentType));
  if (in.bodyLength > 0) p.emplace_back("CONTENT_LENGTH", std::to_string(in.bodyLength));
  if (in.headers) {
    for (const auto& [name, values] : *in.headers) {
      std::string var = headerVariable(name);
      // The check is on the finished variable name, so it holds for any letter case of the header.
      if (excludedVariable(var)) continue;
      std::string joined;
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) joined += ", ";
        joined += values[i];
      }
      p.emplace_back(std::move(var), std::move(joined));
    }
  }
  return p;
}

std::string encodeRequest(const Params& params, std::string_view body) {
  std::string out;
  const std::string encoded = encodeParams(params);
  // A record adds at most 15 bytes of header and padding, so 16 each is enough; the 2 stands for a
  // partly filled last record and the end record. This is an estimate to save copies, and the
  // string can still grow.
  out.reserve(64 + encoded.size() + body.size() + (body.size() / kMaxContent + 2) * 16);
  writeBeginRequest(out);
  writeStream(out, kParams, encoded);
  writeStream(out, kStdin, body);
  return out;
}

void FCGIResponse::ApplyToRequestContext(httpserver::Response& out) {
  out.status = Status;
  for (const auto& [name, values] : Headers) {
    for (const auto& v : values) {
      if (singleValued(name)) {
        bool replaced = false;
        // The search covers headers that were in the answer before this call too, so a script's
        // Server or Date line replaces one already set. Other names are appended, which keeps
        // several Set-Cookie lines apart.
        for (auto& h : out.headers) {
          if (base::EqualFold(h.name, name)) {
            h.name = name;
            h.value = v;
            replaced = true;
            break;
          }
        }
        if (replaced) continue;
      }
      out.headers.push_back({name, v});
    }
  }
  // Leaves Body moved from, so a response should be applied once.
  out.body = std::move(Body);
}

FCGIResponse parseFCGIStdout(std::string_view output) {
  FCGIResponse r;
  std::string_view head;
  if (size_t i = output.find("\r\n\r\n"); i != std::string_view::npos) {
    head = output.substr(0, i);
    r.Body = std::string(output.substr(i + 4));
  } else if (size_t j = output.find("\n\n"); j != std::string_view::npos) {
    head = output.substr(0, j);
    r.Body = std::string(output.substr(j + 2));
  } else {
    // Without a blank line there are no headers to read, and the status stays at its default of
    // 200.
    r.Body = std::string(output);
    return r;
  }

  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = nl == std::string_view::npos ? head : head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) break;
    // The first colon ends the name, so later ones stay in the value: "X-Time: 10:30" gives
    // "10:30".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimSpaceASCII(line.substr(0, colon));
    std::string_view value = trimSpaceASCII(line.substr(colon + 1));
    if (base::EqualFold(name, "status")) {
      // The line is consumed even when its value is invalid, so it does not reach the client as a
      // header. With several valid lines the last one wins.
      parseStatus(value, r.Status);
      continue;
    }
    // The server frames the body itself; a second framing or connection
    // header from the script would contradict it on the client's connection.
    if (name.empty() || base::IsHopByHopOrFramingHeader(name)) continue;
    // Only a carriage return at the end of the line was stripped; one in the middle could start a
    // new line in the client's answer.
    if (hasControlByte(name, false) || hasControlByte(value, true)) continue;
    r.Headers[std::string(name)].emplace_back(value);
  }
  return r;
}

void RecordReader::failWith(std::string message) {
  state_ = State::failed;
  error_ = base::Error(std::move(message));
}

// Each pass works on one piece of a record, and got_ remembers how much of it has arrived, so a
// record may be split anywhere between calls, even inside its header. The result is less than
// data.size() only once the answer is done or has failed.
size_t RecordReader::Feed(std::string_view data) {
  size_t used = 0;
  while (state_ == State::reading && used < data.size()) {
    const size_t avail = data.size() - used;
    switch (piece_) {
      case Piece::header: {
        const size_t take = std::min(avail, kHeaderLen - got_);
        for (size_t i = 0; i < take; ++i) header_[got_ + i] = static_cast<unsigned char>(data[used + i]);
        got_ += take;
        used += take;
        if (got_ < kHeaderLen) break;
        type_ = header_[1];
        contentLen_ = (size_t{header_[4]} << 8) | header_[5];
        paddingLen_ = header_[6];
        got_ = 0;
        // Checked against the announced length before any of the content is stored, so the
        // collected output never exceeds the cap. Reaching it exactly is allowed.
        if (type_ == kStdout && stdout_.size() + contentLen_ > maxStdout_) {
          failWith("fcgi: response larger than " + std::to_string(maxStdout_) + " bytes");
          return used;
        }
        piece_ = Piece::content;
        if (contentLen_ == 0) piece_ = Piece::padding;
        // A record with neither content nor padding must finish here. The loop stops when the data
        // runs out, so an END_REQUEST ending the buffer would otherwise wait for a byte that may
        // not come.
        if (piece_ == Piece::padding && paddingLen_ == 0) goto recordDone;
        break;
      }
      case Piece::content: {
        const size_t take = std::min(avail, contentLen_ - got_);
        if (type_ == kStdout) stdout_.append(data.data() + used, take);
        got_ += take;
        used += take;
        if (got_ < contentLen_) break;
        got_ = 0;
        piece_ = Piece::padding;
        // Finishes at once for the same reason as an empty record does.
        if (paddingLen_ == 0) goto recordDone;
        break;
      }
      case Piece::padding: {
        const size_t take = std::min(avail, paddingLen_ - got_);
        got_ += take;
        used += take;
        if (got_ < paddingLen_) break;
        goto recordDone;
      }
    }
    // Leaving the switch by break means the record is not complete yet; the label below is reached
    // by goto alone.
    continue;
  recordDone:
    got_ = 0;
    piece_ = Piece::header;
    // END_REQUEST counts after its own content and padding have been consumed, so what Feed leaves
    // over starts right behind the whole record.
    if (type_ == kEndRequest) state_ = State::done;
  }
  return used;
}

// Does nothing once the answer is done or has failed, so a normal close after the answer is no
// error and the first fault keeps its message. Having some bytes of the header or content makes
// the EOF "unexpected".
void RecordReader::EndOfInput() {
  if (state_ != State::reading) return;
  switch (piece_) {
    case Piece::header:
      failWith(got_ == 0 ? "fcgi: read header: EOF" : "fcgi: read header: unexpected EOF");
      break;
    case Piece::content:
      failWith(got_ == 0 ? "fcgi: read content: EOF" : "fcgi: read content: unexpected EOF");
      break;
    case Piece::padding:
      failWith("fcgi: discard padding: EOF");
      break;
  }
}

// A timeout between two records is reported as "fcgi: read header: i/o timeout", because the
// reader is then waiting for the next header.
void RecordReader::Fail(std::string_view cause) {
  if (state_ != State::reading) return;
  std::string what;
  switch (piece_) {
    case Piece::header:
      what = "fcgi: read header: ";
      break;
    case Piece::content:
      what = "fcgi: read content: ";
      break;
    case Piece::padding:
      what = "fcgi: discard padding: ";
      break;
  }
  failWith(what + std::string(cause));
}

}  // namespace quarn::agent::fastcgi
