#include "internal/domain/log_fields.h"

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace quarn::domain {
namespace {

constexpr size_t kLogFieldCap = 512;

std::string capped(std::string s) {
  if (s.size() > kLogFieldCap) {
    s.resize(kLogFieldCap);
    s += "...";
  }
  return s;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (s.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string decodeOrKeep(std::string_view s) {
  // Without a "%" or a "+" the decoding is the text itself.
  if (s.find('%') == std::string_view::npos && s.find('+') == std::string_view::npos) return std::string(s);
  auto d = base::QueryUnescape(s);
  return d.ok() ? std::move(d).value() : std::string(s);
}

std::string sanitizeLogValue(std::string_view v) {
  return base::ReplaceAll(base::ReplaceAll(base::ReplaceAll(v, "\r\n", " "), "\n", " "), "\r", " ");
}

std::string BodyInjectionFieldsForLog(std::string_view body, std::string_view method) {
  if (body.empty()) return {};
  std::string m = base::ToUpper(base::TrimSpace(method));
  if (m != "POST" && m != "PUT" && m != "PATCH") return {};
  return capped(sanitizeLogValue(body));
}

bool looksSuspiciousHeaderValue(std::string_view v) {
  if (v.empty()) return false;
  std::string w = base::ToLower(v);
  if (containsAny(w, {"<", "%3c", "%3e", "script", "javascript:", "onerror=", "onload=", "onclick=", "alert(",
                      "confirm("}))
    return true;
  if (containsAny(w, {"union ", "select ", "insert ", "delete ", "drop ", "sleep(", "benchmark(", "--", "/*", "*/"}))
    return true;
  if (containsAny(v, {"'", "\""}) && containsAny(w, {" or ", " and ", "=", ";"})) return true;
  return containsAny(v, {"%25", "&#"});
}

std::string HeaderInjectionFieldsForLog(const HeaderMap& headers) {
  if (headers.empty()) return {};
  std::string out;
  for (std::string_view name : kInspectedHeaders) {
    const HeaderValues* values = nullptr;
    for (const auto& [k, vs] : headers) {
      if (!vs.empty() && base::EqualFold(k, name)) {
        values = &vs;
        break;
      }
    }
    if (values == nullptr) continue;
    for (const std::string& raw : *values) {
      if (raw.empty()) continue;
      std::string decoded = decodeOrKeep(raw);
      if (!looksSuspiciousHeaderValue(raw) && !looksSuspiciousHeaderValue(decoded)) continue;
      if (!out.empty()) out += "; ";
      out += base::TrimSpace(name);
      out += ": ";
      out += sanitizeLogValue(decoded.empty() ? std::string_view(raw) : std::string_view(decoded));
    }
  }
  return capped(std::move(out));
}

}  // namespace quarn::domain
