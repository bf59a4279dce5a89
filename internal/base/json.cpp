#include "internal/base/json.h"
#include "internal/base/json_sorted.h"

#include <algorithm>
#include <array>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "internal/base/quote.h"

namespace quarn::base {

std::string_view detail::ValidUTF8Text(std::string_view text, std::string& buf) {
  if (IsValidUTF8(text)) return text;
  buf = SanitizeUTF8(text);
  return buf;
}

namespace {

// A string's text is walked a block at a time, looking for its stops: the
// quotation mark, the backslash and control bytes. blockStops gives a mask
// whose lowest set bit marks the first stop of the block (firstStop turns it
// into an offset); a block without one gives 0.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;
inline uint32_t blockStops(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), control)));
}
inline size_t firstStop(uint32_t mask) { return static_cast<size_t>(__builtin_ctz(mask)); }
#else
// Eight bytes as a word: the high bit of each stop byte is set, and possibly
// that of bytes above a first stop, so only the lowest set bit is exact.
static_assert(std::endian::native == std::endian::little);
constexpr size_t kBlock = 8;
inline uint64_t blockStops(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, 8);
  const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
}
inline size_t firstStop(uint64_t mask) { return static_cast<size_t>(__builtin_ctzll(mask)) / 8; }
#endif

inline bool isStop(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// The byte each one-letter escape stands for; 0 for a letter that is not
// one ('u' is read apart).
constexpr auto kUnescaped = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Writes the UTF-8 form of r (below U+10000, no surrogate) at o.
inline char* putRune(char* o, char32_t r) {
  if (r < 0x80) {
    *o++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *o++ = static_cast<char>(0xC0 | (r >> 6));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *o++ = static_cast<char>(0xE0 | (r >> 12));
    *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return o;
}

}  // namespace

// A string without escapes (nearly every key and most values) is found
// block by block and appended at once. From its first escape on, the
// decoded bytes go straight into room made in `out`: a block of plain bytes
// is stored whole and the output moves up to its first stop only, so text
// with an escape every few bytes (an embedded JSON document) costs a few
// instructions per escape rather than an append each.
bool detail::FastJSONString(std::string_view text, size_t& pos, std::string& out) {
  const char* const data = text.data();
  const size_t n = text.size();
  size_t i = pos;
  for (;;) {
    if (n - i >= kBlock) {
      if (const auto hit = blockStops(data + i)) {
        i += firstStop(hit);
        break;
      }
      i += kBlock;
      continue;
    }
    while (i < n && !isStop(data[i])) ++i;
    break;
  }
  if (i >= n || static_cast<unsigned char>(data[i]) < 0x20) return false;
  if (data[i] == '"') {
    out.append(data + pos, i - pos);
    pos = i + 1;
    return true;
  }
  // The output is written at o. Before each block stored there are at
  // least kRoom bytes of room ahead of it: a block and, after the block's
  // first stop, one escape's bytes.
  constexpr size_t kRoom = kBlock + 8;
  const size_t start = out.size();
  out.resize(start + (i - pos) + 4 * kRoom);
  std::memcpy(out.data() + start, data + pos, i - pos);
  char* o = out.data() + start + (i - pos);
  char* limit = out.data() + out.size() - kRoom;
  for (;;) {
    // data[i] is a backslash.
    if (n - i < 2) return false;
    const char c = data[i + 1];
    if (c == 'u') {
      if (n - i < 6) return false;
      char32_t r = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        const int d = HexDigitValue(data[k]);
        if (d < 0) return false;
        r = r << 4 | static_cast<char32_t>(d);
      }
      if (r >= 0xD800 && r <= 0xDFFF) return false;
      o = putRune(o, r);
      i += 6;
    } else {
      const char b = kUnescaped[static_cast<unsigned char>(c)];
      if (b == 0) return false;
      *o++ = b;
      i += 2;
    }
    // The plain bytes up to the next stop.
    for (;;) {
      if (o > limit) {
        const size_t at = static_cast<size_t>(o - out.data());
        out.resize(out.size() * 2);
        o = out.data() + at;
        limit = out.data() + out.size() - kRoom;
      }
      if (n - i >= kBlock) {
        std::memcpy(o, data + i, kBlock);
        if (const auto hit = blockStops(data + i)) {
          const size_t k = firstStop(hit);
          i += k;
          o += k;
          break;
        }
        i += kBlock;
        o += kBlock;
        continue;
      }
      while (i < n && !isStop(data[i])) *o++ = data[i++];  // less than a block: within the room
      break;
    }
    if (i >= n || static_cast<unsigned char>(data[i]) < 0x20) return false;
    if (data[i] == '"') break;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  pos = i + 1;
  return true;
}

Result<Json> ParseJSON(std::string_view text) {
  std::string clean;
  text = detail::ValidUTF8Text(text, clean);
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

namespace {

// The bytes a string's run of plain bytes stops at: control bytes, the
// quotation mark, the backslash, "<", ">", "&" and every non-ASCII byte.
constexpr auto kStringStops = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  return t;
}();

// shortBF: \b and \f get their two-character escapes.
void appendJSONString(std::string& out, std::string_view s, bool shortBF) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Bytes that need no escape are copied as one run.
    size_t run = i;
    while (run < s.size() && !kStringStops[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
        case '\f':
          if (shortBF) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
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

Error appendSorted(std::string& out, const Json& v, size_t depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return {};
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return {};
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return {};
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return Error("json: unsupported value: NaN");
      if (std::isinf(d)) return Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      AppendJSONFloat(out, d);
      return {};
    }
    case Json::value_t::string: appendJSONString(out, v.get_ref<const std::string&>(), false); return {};
    case Json::value_t::array: {
      if (depth >= kMaxJSONWriteDepth) return Error("json: nesting deeper than " + std::to_string(kMaxJSONWriteDepth));
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (Error e = appendSorted(out, item, depth + 1); !e.ok()) return e;
      }
      out.push_back(']');
      return {};
    }
    case Json::value_t::object: {
      if (depth >= kMaxJSONWriteDepth) return Error("json: nesting deeper than " + std::to_string(kMaxJSONWriteDepth));
      std::vector<std::pair<std::string_view, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, key, false);
        out.push_back(':');
        if (Error e = appendSorted(out, *value, depth + 1); !e.ok()) return e;
      }
      out.push_back('}');
      return {};
    }
    default: return Error("json: unsupported value");
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) { appendJSONString(out, s, true); }
void AppendCompactJSONString(std::string& out, std::string_view s) { appendJSONString(out, s, false); }

Error AppendSortedCompactJSON(std::string& out, const Json& v) { return appendSorted(out, v, 0); }

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

namespace {

enum class Zone { kUTC, kLocal };

// The date, time and zone texts of one whole second. Each thread keeps the
// last second it wrote, so a stream of stamps within one second (events,
// log entries) converts the calendar time only once per second.
// Local entries also remember the zone rules they were made under (tzset()
// changes tzname and timezone).
struct SecondText {
  int64_t secs = INT64_MIN;
  Zone zone = Zone::kUTC;
  long tz_offset = 0;
  const char* tz_name0 = nullptr;
  const char* tz_name1 = nullptr;
  std::string date;  // "2006-01-02T15:04:05"
  std::string zone_text;  // "Z" or "+hh:mm"
};

const SecondText& secondText(int64_t secs, Zone zone) {
  thread_local SecondText cache;
  const bool local = zone == Zone::kLocal;
  if (cache.secs == secs && cache.zone == zone &&
      (!local || (cache.tz_offset == ::timezone && cache.tz_name0 == ::tzname[0] && cache.tz_name1 == ::tzname[1])))
    return cache;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  cache.date.assign(buf, n);
  cache.tz_offset = ::timezone;
  cache.tz_name0 = ::tzname[0];
  cache.tz_name1 = ::tzname[1];
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    cache.zone_text = "Z";
  } else {
    char z[32];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    cache.zone_text = z;
  }
  cache.secs = secs;
  cache.zone = zone;
  return cache;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, Zone zone, bool fraction) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const SecondText& st = secondText(secs, zone);
  std::string out;
  out.reserve(st.date.size() + 10 + st.zone_text.size());
  out += st.date;
  if (fraction && frac != 0) {
    char f[10];
    f[0] = '.';
    for (int i = 9; i >= 1; i--, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
    size_t len = 10;
    while (f[len - 1] == '0') len--;
    out.append(f, len);
  }
  out += st.zone_text;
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

void AppendPlainDecimal(std::string& out, double v) {
  // The shortest digits that read back, as the scientific form gives them,
  // then placed around the decimal point.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (!s.empty() && s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  if (e == std::string_view::npos) {  // not finite
    out.append(s);
    return;
  }
  std::string digits(1, s.front());
  if (e > 2) digits.append(s.substr(2, e - 2));
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  const long point = static_cast<long>(exp) + 1;  // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto bad = [&](const char* why) { return Error("parsing time " + Quote(text) + ": " + why); };
  size_t i = 0;
  auto digits = [&](size_t n, int64_t& out) {
    if (i + n > text.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; k++) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto sep = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    i++;
    return true;
  };
  int64_t y, mo, d, h, mi, sec;
  if (!digits(4, y) || !sep('-') || !digits(2, mo) || !sep('-') || !digits(2, d) || !sep('T') || !digits(2, h) ||
      !sep(':') || !digits(2, mi) || !sep(':') || !digits(2, sec)) {
    return bad("not in the layout 2006-01-02T15:04:05Z07:00");
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12) return bad("month out of range");
  int dim = kDays[mo - 1] + (mo == 2 && leapYear(y) ? 1 : 0);
  if (d < 1 || d > dim) return bad("day out of range");
  if (h > 23 || mi > 59 || sec > 59) return bad("time of day out of range");
  int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    i++;
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (i - start < 9) nanos = nanos * 10 + (text[i] - '0');
      i++;
    }
    size_t n = i - start;
    if (n == 0 || n > 9) return bad("bad fraction of a second");
    for (size_t k = n; k < 9; k++) nanos *= 10;
  }
  int64_t offset = 0;
  if (sep('Z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    i++;
    int64_t oh, om;
    if (!digits(2, oh) || !sep(':') || !digits(2, om) || oh > 23 || om > 59) return bad("bad zone offset");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("missing zone");
  }
  if (i != text.size()) return bad("extra text after the time");
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + sec - offset;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

void AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exponent) {
    AppendPlainDecimal(out, v);
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Exponents are written with as few digits as needed: "1e-07" -> "1e-7".
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace quarn::base
