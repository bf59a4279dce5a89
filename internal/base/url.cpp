#include "internal/base/url.h"

#include <algorithm>

#include "internal/base/quote.h"
#include "internal/base/text.h"

namespace quarn::base {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  // The result is never longer than the text: written in place, one byte
  // per step, without a call per plain run.
  std::string out(s.size(), '\0');
  char* o = out.data();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '%') {
      *o++ = c == '+' && plusIsSpace ? ' ' : c;
      continue;
    }
    const int hi = i + 2 < s.size() ? hexVal(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hexVal(s[i + 2]) : -1;
    if (lo < 0) {
      std::string bad(s.substr(i, 3));
      return Error("invalid URL escape \"" + bad + "\"");
    }
    *o++ = static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryPairs ParseQuery(std::string_view query) {
  QueryPairs r;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (r.error.ok()) r.error = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(k);
    if (!key.ok()) {
      if (r.error.ok()) r.error = key.error();
      continue;
    }
    auto val = QueryUnescape(v);
    if (!val.ok()) {
      if (r.error.ok()) r.error = val.error();
      continue;
    }
    r.pairs.emplace_back(std::move(key).value(), std::move(val).value());
  }
  return r;
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A port part ":digits" (or ":" alone) is valid; anything else is not.
bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Error parseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validPort(colonPort)) return Error("invalid port " + Quote(colonPort) + " after host");
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view colonPort = host.substr(colon);
      if (!validPort(colonPort)) return Error("invalid port " + Quote(colonPort) + " after host");
    }
    for (char c : host) {
      // Characters a host name or address can never hold.
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`' || c == '[' || c == ']') {
        return Error("invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
      }
    }
  }
  out.assign(host);
  return {};
}

}  // namespace

std::string_view URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  }
  size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

std::string_view URL::Port() const {
  std::string_view h = host;
  size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    from = close + 1;
  }
  size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return {};
  if (from == 0) colon = h.rfind(':');
  return h.substr(colon + 1);
}

Result<URL> ParseURL(std::string_view raw) {
  auto fail = [&](std::string_view why) { return Error("parse " + Quote(raw) + ": " + std::string(why)); };
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    u.opaque.assign(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // A relative reference must not look like "a:b" in its first segment.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user.assign(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    Error e = parseHost(authority, u.host);
    if (!e.ok()) return fail(e.message());
  }
  u.path.assign(rest);
  return u;
}

std::string RedactedURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace quarn::base
