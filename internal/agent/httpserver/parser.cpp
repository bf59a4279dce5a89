#include <boost/asio/buffer.hpp>
#include <iterator>

#include "internal/agent/httpserver/parser_internal.h"
#include "internal/agent/httpserver/request_reader.h"
#include "internal/base/mediatype.h"

namespace quarn::agent::httpserver {
namespace detail {

void ConfigureParser(Parser& p, const Settings& s) {
  p.header_limit(s.headerLimit);
  p.body_limit(s.bodyLimit);
  p.eager(true);
}

int StatusForParseError(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more)
    return 0;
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

bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// authority-form (CONNECT only): host ":" port, nothing else.
bool authorityForm(std::string_view t) {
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
  const auto& req = p.get();
  int lengths = 0, hosts = 0;
  std::vector<std::string_view> codings;
  for (const auto& f : req.base()) {
    if (f.name() == http::field::content_length) {
      ++lengths;
      if (f.value().find(',') != std::string_view::npos) ++lengths;
    } else if (f.name() == http::field::transfer_encoding) {
      std::string_view list(f.value().data(), f.value().size());
      while (!list.empty() || codings.empty()) {
        size_t comma = list.find(',');
        std::string_view c = trimOWS(list.substr(0, comma));
        if (!c.empty()) codings.push_back(c);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      if (codings.empty()) codings.push_back({});  // an empty field is a coding nobody knows
    } else if (f.name() == http::field::host) {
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
    if (codings.size() != 1 || !asciiIEquals(codings.front(), "chunked"))
      return {501, "unsupported Transfer-Encoding"};
  }
  if (hosts > 1) return {400, "more than one Host"};
  if (hosts == 0 && req.version() >= 11) return {400, "missing Host"};
  std::string_view target(req.target().data(), req.target().size());
  const bool connect = req.method() == http::verb::connect;
  bool formOK;
  if (connect) {
    formOK = authorityForm(target);
  } else if (target == "*") {
    formOK = req.method() == http::verb::options;
  } else {
    formOK = target.starts_with('/') || absoluteForm(target);
  }
  if (!formOK) return {400, "bad request target"};
  return {};
}

bool BareLFLine(std::string_view pending) {
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == '\n' && (i == 0 || pending[i - 1] != '\r')) return true;
  }
  return false;
}

int CheckBody(const Parser& p, const Settings& s) {
  if (!s.preCheckMultipart) return 0;
  const auto& req = p.get();
  auto it = req.find(http::field::content_type);
  if (it == req.end()) return 0;
  auto mt = base::ParseMediaType(std::string_view(it->value().data(), it->value().size()));
  if (!mt.ok() || mt->type != "multipart/form-data") return 0;
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) return 0;
  return MultipartFramingOK(req.body(), b->second) ? 0 : 400;
}

namespace {

// The line that starts at pos (without its CRLF or LF); npos when no line end.
std::string_view lineAt(std::string_view s, size_t pos, size_t& next) {
  size_t lf = s.find('\n', pos);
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

bool MultipartFramingOK(std::string_view body, std::string_view boundary) {
  std::string dash = "--" + std::string(boundary);
  // The first delimiter: at the very start or after a preamble line end.
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = 0;
  } else {
    size_t at = body.find("\n" + dash);
    if (at == std::string_view::npos) return false;
    pos = at + 1;
  }
  for (;;) {
    // pos is at a delimiter "--boundary".
    size_t after = pos + dash.size();
    if (body.substr(after, 2) == "--") return true;  // the closing delimiter; an epilogue may follow
    size_t next = 0;
    std::string_view rest = lineAt(body, after, next);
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
    if (d == std::string_view::npos) return false;
    pos = d + 1;
  }
}

void TakeHead(const Parser& p, Request& out) {
  const auto& req = p.get();
  out.method.assign(req.method_string().data(), req.method_string().size());
  out.target.assign(req.target().data(), req.target().size());
  out.versionMajor = static_cast<int>(req.version() / 10);
  out.versionMinor = static_cast<int>(req.version() % 10);
  out.headers.clear();
  out.headers.reserve(static_cast<std::size_t>(std::distance(req.base().begin(), req.base().end())));
  for (const auto& f : req.base())
    out.headers.push_back({std::string(f.name_string().data(), f.name_string().size()),
                           std::string(f.value().data(), f.value().size())});
}

void TakeRequest(Parser& p, Request& out) {
  TakeHead(p, out);
  out.body = std::move(p.get().body());
}

std::optional<Response> OverLimitAnswerFor(const Settings& s, const Request& head) {
  if (!s.overLimitAnswer) return std::nullopt;
  try {
    return s.overLimitAnswer(head);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char a = h.name[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      same = a == b;
    }
    if (same) return std::string_view(h.value);
  }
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
      if (n == 0) {
        // A chunk line that ended in a bare LF never completes.
        if (p.is_header_done() && p.chunked() && detail::BareLFLine(bytes.substr(used))) out.status = 400;
        return out;  // otherwise a line that is not complete yet
      }
    } else if (ec) {
      int status = detail::StatusForParseError(ec);
      out.status = status == 0 ? -1 : status;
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
  detail::TakeRequest(p, out.request);
  out.status = 0;
  out.consumed = used;
  return out;
}

}  // namespace quarn::agent::httpserver
