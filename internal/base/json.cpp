#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <ctime>

namespace quarn::base {

Result<Json> ParseJSON(std::string_view text) {
  std::string clean;
  if (!IsValidUTF8(text)) {
    clean = SanitizeUTF8(text);
    text = clean;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

std::string_view JSONTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

bool HasField(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return false;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), name)) return true;
  return false;
}

Error DecodeJSON(const Json& v, bool& out) {
  if (!v.is_boolean()) return Error("cannot unmarshal " + std::string(JSONTypeName(v)) + " into bool");
  out = v.get<bool>();
  return {};
}

Error DecodeJSON(const Json& v, std::string& out) {
  if (!v.is_string()) return Error("cannot unmarshal " + std::string(JSONTypeName(v)) + " into string");
  out = v.get<std::string>();
  return {};
}

Error DecodeJSON(const Json& v, double& out) {
  if (v.is_number_float()) {
    out = v.get<double>();
  } else if (v.is_number_unsigned()) {
    out = static_cast<double>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<double>(v.get<int64_t>());
  } else {
    return Error("cannot unmarshal " + std::string(JSONTypeName(v)) + " into float64");
  }
  return {};
}

Error DecodeJSONInt(const Json& v, int64_t min, int64_t max, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return Error("cannot unmarshal number " + std::to_string(u) + " into int: out of range");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x < min || x > max) return Error("cannot unmarshal number " + std::to_string(x) + " into int: out of range");
    out = x;
    return {};
  }
  if (v.is_number_float()) return Error("cannot unmarshal number " + v.dump() + " into int");
  return Error("cannot unmarshal " + std::string(JSONTypeName(v)) + " into int");
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      out += "\xEF\xBF\xBD";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  out.push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

namespace {

enum class Zone { kUTC, kLocal };

std::string FormatRFC3339(std::chrono::system_clock::time_point t, Zone zone, bool fraction) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (zone == Zone::kLocal) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (fraction && frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = zone == Zone::kLocal ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out += "Z";
  } else {
    char z[16];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += z;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  return FormatRFC3339(t, Zone::kUTC, true);
}

std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t) {
  return FormatRFC3339(t, Zone::kLocal, true);
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  return FormatRFC3339(t, Zone::kLocal, false);
}

void AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Exponents are written with as few digits as needed: "1e-07" -> "1e-7".
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace quarn::base
