// Classification of URL values: a compact form without the white space and
// backslashes that browsers skip inside a scheme, matched by prefix; data
// URIs with a base64 payload are decoded and searched for script markers.
#include "internal/base/text.h"
#include "internal/engine/xss/xss_internal.h"

namespace quarn::engine {
namespace {

std::string compact(std::string_view value) { return removeURLBlanks(base::TrimSpace(value)); }

// Base64 payloads above this size are not decoded.
constexpr size_t kMaxDataPayload = 65536;

}  // namespace

std::string removeURLBlanks(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '\\') continue;
    out.push_back(c);
  }
  return out;
}

std::string compactProtocolStringPreserveCase(std::string_view value) { return compact(value); }

std::string compactProtocolString(std::string_view value) { return base::ToLower(compact(value)); }

std::string decodeDataURIBase64(std::string_view uri) {
  size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return {};
  if (base::ToLower(uri.substr(0, comma)).find("base64") == std::string::npos) return {};
  std::string payload;
  for (char c : uri.substr(comma + 1)) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    payload.push_back(c);
  }
  if (payload.size() > kMaxDataPayload) return {};
  auto dec = base::Base64StdDecode(payload);  // padded, else unpadded
  if (!dec) return {};
  return std::move(*dec);
}

std::string xssDangerousURISignal(std::string_view value) {
  std::string c = compactProtocolString(value);
  if (c.empty()) return {};
  auto payload = [&]() { return base::ToLower(decodeDataURIBase64(compactProtocolStringPreserveCase(value))); };
  if (base::HasPrefix(c, "javascript:")) return "javascript_uri";
  if (base::HasPrefix(c, "vbscript:")) return "vbscript_uri";
  if (base::HasPrefix(c, "data:text/html")) {
    std::string p = payload();
    if (base::Contains(p, "<script") || base::Contains(p, "onerror") || base::Contains(p, "javascript:")) {
      return "data_html_base64_xss";
    }
    return "data_html";
  }
  if (base::HasPrefix(c, "data:text/javascript") || base::HasPrefix(c, "data:application/javascript")) {
    return "data_javascript";
  }
  if (base::HasPrefix(c, "data:image/svg+xml")) {
    std::string p = payload();
    if (base::Contains(p, "<script") || base::Contains(p, "onload")) return "data_svg_xss";
  }
  return {};
}

}  // namespace quarn::engine
