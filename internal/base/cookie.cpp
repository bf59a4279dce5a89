/*
 * Finds a cookie in a Cookie header and cleans text for use as a cookie value. Both directions use
 * the same set of value bytes, so a cleaned value reads back as it was before quoting. The search
 * works on views into the header and copies only the value it returns.
 */
#include "internal/base/cookie.h"

namespace quarn::base {
namespace {

bool isTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// Blank and comma pass here; SanitizeCookieValue answers them with quotes.
bool isValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value without its quotes, or nothing when it may not be a value.
std::optional<std::string_view> parseValue(std::string_view v) {
  // The size test keeps a lone quote from counting as both ends. A quote left over fails the byte
  // check below.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (!isValueByte(c)) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = trimBlanks(header.substr(0, semi));
    // Without a semicolon the rest must become empty: npos + 1 wraps to 0 and would read the same
    // pair forever.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view n = trimBlanks(part.substr(0, eq));
    if (n != name || n.empty()) continue;
    bool token = true;
    for (unsigned char c : n) token = token && isTokenByte(c);
    if (!token) continue;
    // A pair without "=" has an empty value, so "b" yields "" for the name b.
    auto v = parseValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (v) return std::string(*v);
  }
  return std::nullopt;
}

std::string SanitizeCookieValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  bool quote = false;
  for (unsigned char c : value) {
    if (!isValueByte(c)) continue;
    quote = quote || c == ' ' || c == ',';
    out.push_back(static_cast<char>(c));
  }
  if (quote) out = "\"" + out + "\"";
  return out;
}

}  // namespace quarn::base
