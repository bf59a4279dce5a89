#include "internal/base/mediatype.h"

#include "internal/base/text.h"

namespace quarn::base {
namespace {

bool isSpecial(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isSpecial(c);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && isSpace(v[i])) ++i;
  return v.substr(i);
}

// Splits v into its leading token and the rest.
std::string_view consumeToken(std::string_view& v) {
  size_t i = 0;
  while (i < v.size() && isTokenChar(v[i])) ++i;
  std::string_view token = v.substr(0, i);
  v = v.substr(i);
  return token;
}

// A token or a quoted string; false when v starts with neither (or the
// quoted string does not end).
bool consumeValue(std::string_view& v, std::string& value) {
  value.clear();
  if (v.empty()) return false;
  if (v[0] != '"') {
    std::string_view token = consumeToken(v);
    value.assign(token);
    return !token.empty();
  }
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v = v.substr(i + 1);
      return true;
    }
    // A backslash escapes only a special character; elsewhere (a Windows path
    // sent unescaped) it stands for itself.
    if (c == '\\' && i + 1 < v.size() && isSpecial(v[i + 1])) {
      value.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value.push_back(c);
  }
  return false;
}

// "; key=value"; false when v does not start with one (v unchanged).
bool consumeParam(std::string_view& v, std::string& key, std::string& value) {
  std::string_view rest = trimLeft(v);
  if (rest.empty() || rest[0] != ';') return false;
  rest = trimLeft(rest.substr(1));
  std::string_view k = consumeToken(rest);
  if (k.empty()) return false;
  rest = trimLeft(rest);
  if (rest.empty() || rest[0] != '=') return false;
  rest = trimLeft(rest.substr(1));
  if (!consumeValue(rest, value)) return false;
  key = ToLowerASCII(k);
  v = rest;
  return true;
}

Error checkType(std::string_view t) {
  std::string_view rest = t;
  if (consumeToken(rest).empty()) return Error("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return Error("mime: expected slash after first token");
  rest = rest.substr(1);
  if (consumeToken(rest).empty()) return Error("mime: expected token after slash");
  if (!rest.empty()) return Error("mime: unexpected content after media subtype");
  return {};
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view typePart = value.substr(0, semi == std::string_view::npos ? value.size() : semi);
  MediaType mt;
  mt.type = ToLowerASCII(TrimASCIISpace(typePart));
  if (Error err = checkType(mt.type); !err.ok()) return err;

  std::string_view v = value.substr(typePart.size());
  std::string key, val;
  while (!v.empty()) {
    v = trimLeft(v);
    if (v.empty()) break;
    if (!consumeParam(v, key, val)) {
      if (TrimASCIISpace(v) == ";") break;  // a trailing semicolon
      return Error("mime: invalid media parameter");
    }
    if (!mt.params.emplace(key, val).second) return Error("mime: duplicate parameter name");
  }
  return mt;
}

}  // namespace quarn::base
