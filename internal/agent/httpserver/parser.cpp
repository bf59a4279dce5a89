/*
 * Turns request bytes into a Request and decides which requests are refused. The Parser callbacks
 * fill req_ as Beast finds each piece; ReadRequest feeds the parser until the message is done,
 * running CheckHeader once the head is complete and CheckBody once the body is in. A refusal
 * travels as an HTTP status, and the checks return 0 for a pass. ConfigureParser must run before
 * the first byte is put, since it sets the limits that parsing is held to.
 */
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <string>
#include <vector>

#include "internal/agent/httpserver/parser_internal.h"
#include "internal/agent/httpserver/request_reader.h"
#include "internal/base/mediatype.h"
#include "internal/base/text.h"

namespace quarn::agent::httpserver {
namespace detail {

void Parser::on_request_impl(http::verb method, string_view methodText, string_view target, int version,
                             error_code&) {
  // Beast passes verb::unknown for a method it does not recognise, so the text is kept beside the
  // verb.
  verb_ = method;
  req_.method.assign(methodText.data(), methodText.size());
  req_.target.assign(target.data(), target.size());
  // Beast packs the version into one number: 11 becomes major 1, minor 1.
  req_.versionMajor = version / 10;
  req_.versionMinor = version % 10;
  // Room for a browser's fields without growing.
  req_.headers.reserve(kExpectedFields);
}

void Parser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  req_.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

void Parser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The declared length is only the client's claim, so the reserve is capped at kInitialReserve; a
  // longer body grows as its bytes arrive.
  if (length) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kInitialReserve)));
}

std::size_t Parser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  // Returning the full size tells Beast that every byte was consumed.
  return body.size();
}

std::size_t Parser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  // Chunk data is appended like plain body data, so req_.body ends up decoded, without the chunk
  // framing.
  return on_body_impl(body, ec);
}

void ConfigureParser(Parser& p, const Settings& s) {
  p.header_limit(s.headerLimit);
  p.body_limit(s.bodyLimit);
  // Eager parsing lets one put go on into the body after the head, instead of stopping there.
  p.eager(true);
}

// Maps a parse error to the status to answer with; 0 means that no answer fits, as when the peer
// closed or the message is cut short.
int StatusForParseError(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more)
    return 0;
  // Any Beast HTTP error would do here to reach the shared category. Its remaining errors are
  // malformed input and give 400, while errors of other categories, such as socket failures, give
  // 0.
  static const boost::system::error_category& httpCategory = http::make_error_code(http::error::bad_target).category();
  if (ec.category() == httpCategory) return 400;
  return 0;
}

namespace {

std::string_view trimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// authority-form (CONNECT only): host ":" port, nothing else.
bool authorityForm(std::string_view t) {
  // Searching from the right finds the port's colon even in "[::1]:443", whose host holds colons
  // too.
  size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == t.size()) return false;
  for (char c : t.substr(colon + 1))
    if (!isDigit(c)) return false;
  for (char c : t.substr(0, colon))
    if (c == '/' || c == '?' || c == '#' || c == '@') return false;
  return true;
}

// absolute-form: scheme ":" hier-part, the scheme an ALPHA followed by
// ALPHA / DIGIT / "+" / "-" / ".".
bool absoluteForm(std::string_view t) {
  if (t.empty() || !isAlpha(t.front())) return false;
  for (size_t i = 1; i < t.size(); ++i) {
    char c = t[i];
    if (c == ':') return i + 1 < t.size();
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

HeadCheck CheckHeader(const Parser& p) {
  const Request& req = p.message();
  int lengths = 0, hosts = 0;
  std::vector<std::string_view> codings;
  for (const Header& f : req.headers) {
    if (base::EqualFoldASCII(f.name, "Content-Length")) {
      ++lengths;
      // A list such as "5, 5" in one field counts as two lengths and is refused like two separate
      // fields.
      if (f.value.find(',') != std::string_view::npos) ++lengths;
    } else if (base::EqualFoldASCII(f.name, "Transfer-Encoding")) {
      std::string_view list(f.value);
      // Codings are gathered across all Transfer-Encoding fields, in order. The second condition
      // lets an empty first field enter the loop once; the break below then ends it.
      while (!list.empty() || codings.empty()) {
        size_t comma = list.find(',');
        std::string_view c = trimOWS(list.substr(0, comma));
        if (!c.empty()) codings.push_back(c);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      if (codings.empty()) codings.push_back({});  // an empty field is a coding nobody knows
    } else if (base::EqualFoldASCII(f.name, "Host")) {
      ++hosts;
    }
  }
  if (lengths > 1) return {400, "more than one Content-Length"};
  if (!codings.empty()) {
    // The last coding must be chunked, or the body's end cannot be found;
    // any coding besides one chunked is one this server does not decode,
    // and forwarding it undecoded behind a Content-Length would mislabel
    // the body.
    if (!p.chunked()) return {400, "Transfer-Encoding without chunked last"};
    if (codings.size() != 1 || !base::EqualFoldASCII(codings.front(), "chunked"))
      return {501, "unsupported Transfer-Encoding"};
  }
  if (hosts > 1) return {400, "more than one Host"};
  // HTTP/1.0 requests may omit Host; from 1.1 on it is required.
  if (hosts == 0 && p.version() >= 11) return {400, "missing Host"};
  std::string_view target(req.target);
  const bool connect = p.method() == http::verb::connect;
  bool formOK;
  if (connect) {
    formOK = authorityForm(target);
  } else if (target == "*") {
    // The asterisk form is accepted for OPTIONS alone.
    formOK = p.method() == http::verb::options;
  } else {
    formOK = target.starts_with('/') || absoluteForm(target);
  }
  if (!formOK) return {400, "bad request target"};
  return {};
}

// Finds an LF without a CR before it: "5\nab" gives true, "5\r\nab" false. An LF at index 0 counts
// as bare, since the byte before it is not visible here.
bool BareLFLine(std::string_view pending) {
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == '\n' && (i == 0 || pending[i - 1] != '\r')) return true;
  }
  return false;
}

// Only a multipart/form-data body with a non-empty boundary can fail. A missing or unparsable
// Content-Type passes unchecked.
int CheckBody(const Parser& p, const Settings& s) {
  if (!s.preCheckMultipart) return 0;
  const Request& req = p.message();
  auto contentType = req.header("Content-Type");
  if (!contentType) return 0;
  auto mt = base::ParseMediaType(*contentType);
  if (!mt.ok() || mt->type != "multipart/form-data") return 0;
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) return 0;
  return MultipartFramingOK(req.body, b->second) ? 0 : 400;
}

namespace {

// The line that starts at pos (without its CRLF or LF); npos when no line end.
std::string_view lineAt(std::string_view s, size_t pos, size_t& next) {
  size_t lf = s.find('\n', pos);
  // next stays untouched when there is no line end, so callers set it to 0 first and test for
  // that; an empty result alone could also be an empty line.
  if (lf == std::string_view::npos) return {};
  next = lf + 1;
  size_t end = lf > pos && s[lf - 1] == '\r' ? lf - 1 : lf;
  return s.substr(pos, end - pos);
}

bool isBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t') return false;
  return true;
}

}  // namespace

// Walks from delimiter to delimiter. With boundary "x", "--x\r\nA: b\r\n\r\nhi\r\n--x--" passes:
// delimiter at 0, one header line, the blank line, then the closing delimiter at 17. A body that
// ends before a closing delimiter fails.
bool MultipartFramingOK(std::string_view body, std::string_view boundary) {
  std::string dash = "--" + std::string(boundary);
  // The first delimiter: at the very start or after a preamble line end.
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = 0;
  } else {
    size_t at = body.find("\n" + dash);
    if (at == std::string_view::npos) return false;
    // Step over the LF so that pos is at the dashes.
    pos = at + 1;
  }
  for (;;) {
    // pos is at a delimiter "--boundary".
    size_t after = pos + dash.size();
    if (body.substr(after, 2) == "--") return true;  // the closing delimiter; an epilogue may follow
    size_t next = 0;
    std::string_view rest = lineAt(body, after, next);
    // Spaces and tabs may trail the boundary; other text means that this is a longer token, not
    // the delimiter.
    if (next == 0 || !isBlank(rest)) return false;
    // The part's header block, up to an empty line.
    for (;;) {
      size_t lineEnd = 0;
      std::string_view line = lineAt(body, next, lineEnd);
      if (lineEnd == 0) return false;
      next = lineEnd;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return false;
    }
    // The content runs to the next delimiter, which starts a line.
    size_t d = body.find("\n" + dash, next > 0 ? next - 1 : 0);
    // The search started at the LF that ended the blank line, so a part with empty content, whose
    // delimiter follows at once, is still found.
    if (d == std::string_view::npos) return false;
    pos = d + 1;
  }
}

// Copies everything but the body and leaves the parser's message intact.
void TakeHead(const Parser& p, Request& out) {
  const Request& req = p.message();
  out.method = req.method;
  out.target = req.target;
  out.versionMajor = req.versionMajor;
  out.versionMinor = req.versionMinor;
  out.headers = req.headers;
}

// Moves the message out, so p must not be asked for its contents afterwards.
void TakeRequest(Parser& p, Request& out) { out = std::move(p.message()); }

std::optional<Response> OverLimitAnswerFor(const Settings& s, const Request& head) {
  if (!s.overLimitAnswer) return std::nullopt;
  try {
    return s.overLimitAnswer(head);
  } catch (...) {
    // A callback that throws counts as having given no answer.
    return std::nullopt;
  }
}

}  // namespace detail

std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (base::EqualFoldASCII(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

ReadOutcome ReadRequest(std::string_view bytes, const Settings& settings) {
  ReadOutcome out;
  detail::Parser p;
  detail::ConfigureParser(p, settings);
  size_t used = 0;
  bool headerChecked = false;
  boost::beast::error_code ec;
  while (!p.is_done()) {
    if (used == bytes.size()) return out;  // the bytes end before the request does
    size_t n = p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == detail::http::error::need_more) {
      ec = {};
      // No progress means that the parser needs bytes which are not there; after some progress the
      // loop tries again with the rest.
      if (n == 0) {
        // A chunk line that ended in a bare LF never completes.
        if (p.is_header_done() && p.chunked() && detail::BareLFLine(bytes.substr(used))) out.status = 400;
        return out;  // otherwise a line that is not complete yet
      }
    } else if (ec) {
      int status = detail::StatusForParseError(ec);
      // -1 keeps a failure without an answer apart from success, which is 0.
      out.status = status == 0 ? -1 : status;
      // The head is kept for a body over the limit, so the caller can still tell which request it
      // was.
      if (status == 413) detail::TakeHead(p, out.request);
      return out;
    }
    if (p.is_header_done() && !headerChecked) {
      headerChecked = true;
      if (auto check = detail::CheckHeader(p); check.status != 0) {
        out.status = check.status;
        return out;
      }
    }
  }
  if (!headerChecked) {
    if (auto check = detail::CheckHeader(p); check.status != 0) {
      out.status = check.status;
      return out;
    }
  }
  if (int status = detail::CheckBody(p, settings); status != 0) {
    out.status = status;
    return out;
  }
  // This comes last because the checks above read the message that is moved away here.
  detail::TakeRequest(p, out.request);
  out.status = 0;
  // Bytes past this count belong to whatever follows the request.
  out.consumed = used;
  return out;
}

}  // namespace quarn::agent::httpserver
