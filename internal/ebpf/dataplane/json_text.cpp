#include "internal/ebpf/dataplane/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/text.h"

namespace quarn::ebpf {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

// A word of the text, at any alignment.
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Nonzero when one of the eight bytes of w is not written as it is: below
// 0x20 (exact once no byte has its top bit set), '"', '\\', or from 0x80 up.
uint64_t attention(uint64_t w) {
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return (w & kHighs) | ((w - 0x20 * kOnes) & ~w & kHighs) | zeroByte(w ^ ('"' * kOnes)) |
         zeroByte(w ^ ('\\' * kOnes));
}

// True when every byte of s is written as it is. Eight bytes at a time; a
// short tail is read as the last eight bytes again, a text shorter than
// eight bytes as one word filled up with a plain byte.
[[gnu::always_inline]] inline bool plainText(std::string_view s) {
  const size_t n = s.size();
  if (n < 8) {
    uint64_t x = 0x6161616161616161ull;
    if (n >= 4) {
      x = uint64_t{load<uint32_t>(s.data())} | uint64_t{load<uint32_t>(s.data() + n - 4)} << 32;
    } else {
      for (size_t i = 0; i < n; ++i)
        x = (x & ~(uint64_t{0xFF} << (8 * i))) | uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
    }
    return attention(x) == 0;
  }
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) any |= attention(load<uint64_t>(s.data() + i));
  if (i < n) any |= attention(load<uint64_t>(s.data() + n - 8));
  return any == 0;
}

// Copies a text of at most 64 bytes without a call: overlapping moves of
// 32, 16, 8 or 4 bytes. Writes only w .. w + v.size().
[[gnu::always_inline]] inline void copyShort(char* w, std::string_view v) {
  const size_t n = v.size();
  const char* s = v.data();
  if (n >= 32) {
    std::memcpy(w, s, 32);
    std::memcpy(w + n - 32, s + n - 32, 32);
  } else if (n >= 16) {
    std::memcpy(w, s, 16);
    std::memcpy(w + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(w, s, 8);
    std::memcpy(w + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(w, s, 4);
    std::memcpy(w + n - 4, s + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) w[i] = s[i];
  }
}

constexpr size_t kShortText = 64;

// Writes s quoted at w and moves w past it when s is short and plain, as
// keys and most values are; false, with nothing written, otherwise.
[[gnu::always_inline]] inline bool quoteShort(char*& w, std::string_view s) {
  const size_t n = s.size();
  if (n > kShortText || !plainText(s)) return false;
  *w++ = '"';
  copyShort(w, s);
  w += n;
  *w++ = '"';
  return true;
}

}  // namespace

// The common pieces (a separator, a short plain key or text, a number) are
// put together on the stack and appended at once.

void JSONText::Key(std::string_view k) {
  char buf[kShortText + 4];
  char* w = buf;
  if (comma_) *w++ = ',';
  if (quoteShort(w, k)) {
    *w++ = ':';
    out_.append(buf, w);
  } else {
    sep();
    escaped(k);
    out_ += ':';
  }
  comma_ = false;
}

void JSONText::String(std::string_view s) {
  char buf[kShortText + 3];
  char* w = buf;
  if (comma_) *w++ = ',';
  if (quoteShort(w, s)) {
    out_.append(buf, w);
  } else {
    sep();
    escaped(s);
  }
  comma_ = true;
}

void JSONText::StringMember(std::string_view k, std::string_view v) {
  char buf[2 * kShortText + 6];
  char* w = buf;
  if (comma_) *w++ = ',';
  if (quoteShort(w, k)) {
    *w++ = ':';
    if (quoteShort(w, v)) {
      out_.append(buf, w);
      comma_ = true;
      return;
    }
  }
  Key(k);
  String(v);
}

template <class T>
void JSONText::number(T v) {
  char buf[25];
  char* w = buf;
  if (comma_) *w++ = ',';
  w = std::to_chars(w, buf + sizeof buf, v).ptr;
  out_.append(buf, w);
  comma_ = true;
}

template <class T>
void JSONText::numberMember(std::string_view k, T v) {
  char buf[kShortText + 28];
  char* w = buf;
  if (comma_) *w++ = ',';
  if (!quoteShort(w, k)) {
    Key(k);
    number(v);
    return;
  }
  *w++ = ':';
  w = std::to_chars(w, buf + sizeof buf, v).ptr;
  out_.append(buf, w);
  comma_ = true;
}

void JSONText::IntMember(std::string_view k, int64_t v) { numberMember(k, v); }
void JSONText::UintMember(std::string_view k, uint64_t v) { numberMember(k, v); }
void JSONText::Int(int64_t v) { number(v); }
void JSONText::Uint(uint64_t v) { number(v); }

void JSONText::Bool(bool v) {
  sep();
  out_ += v ? "true" : "false";
  comma_ = true;
}

void JSONText::Value(const base::Json& v) {
  using t = base::Json::value_t;
  switch (v.type()) {
    case t::object:
      BeginObject();
      for (const auto& [k, x] : v.get_ref<const base::Json::object_t&>()) {
        Key(k);
        Value(x);
      }
      EndObject();
      return;
    case t::array:
      BeginArray();
      for (const auto& x : v.get_ref<const base::Json::array_t&>()) Value(x);
      EndArray();
      return;
    case t::string: String(v.get_ref<const std::string&>()); return;
    case t::number_integer: Int(v.get<int64_t>()); return;
    case t::number_unsigned: Uint(v.get<uint64_t>()); return;
    case t::boolean: Bool(v.get<bool>()); return;
    case t::null: Raw("null"); return;
    default:
      sep();
      library(v);
      comma_ = true;
  }
}

void JSONText::Raw(std::string_view json) {
  sep();
  out_ += json;
  comma_ = true;
}

void JSONText::library(const base::Json& v) {
  const auto handler =
      invalid_ == Invalid::kReplace ? base::Json::error_handler_t::replace : base::Json::error_handler_t::strict;
  try {
    nlohmann::detail::serializer<base::Json> s(nlohmann::detail::output_adapter<char>(out_), ' ', handler);
    s.dump(v, false, false, 0);
  } catch (const std::exception&) {
    ok_ = false;
  }
}

namespace {

// Byte classes: 0 written as it is, 1 escaped, 2 part of a non-ASCII
// character (written as it is once the whole text is known to be UTF-8).
constexpr auto kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

}  // namespace

void JSONText::escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t mark = out_.size();
  out_ += '"';
  bool ascii = true;
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    // Eight plain bytes at a time: none below 0x20, none '"' or '\\', none
    // from 0x80 up.
    while (i + 8 <= s.size() && attention(load<uint64_t>(s.data() + i)) == 0) i += 8;
    if (i >= s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const uint8_t k = kClass[c];
    if (k == 0) continue;
    if (k == 2) {
      ascii = false;
      continue;
    }
    out_.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out_.append(u, sizeof u);
      }
    }
  }
  if (!ascii && !base::IsValidUTF8(s)) {
    out_.resize(mark);
    // The rare text with broken UTF-8 is left to the library, whose
    // replacement rules (how much of a broken sequence one U+FFFD stands
    // for) are then followed exactly.
    if (invalid_ == Invalid::kReplace) {
      library(base::Json(std::string(s)));
    } else {
      ok_ = false;
    }
    return;
  }
  out_.append(s.data() + run, s.size() - run);
  out_ += '"';
}

std::optional<int64_t> IntegralNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return std::nullopt;
}

void JSONFields::number(const char* key, double v) {
  if (auto i = IntegralNumber(v)) {
    j_[key] = *i;
  } else {
    j_[key] = v;
  }
}

void JSONTextFields::number(const char* key, double v) {
  w_.Key(key);
  if (auto i = IntegralNumber(v)) {
    w_.Int(*i);
  } else {
    w_.Value(base::Json(v));
  }
}

void JSONFields::text(const char* key, const std::string& v) {
  j_[key] = base::IsValidUTF8(v) ? v : base::SanitizeUTF8(v);
}

void JSONFields::list(const char* key, const std::vector<std::string>& v) {
  base::Json a = base::Json::array();
  for (const auto& s : v) a.push_back(base::IsValidUTF8(s) ? s : base::SanitizeUTF8(s));
  j_[key] = std::move(a);
}

void JSONTextFields::text(const char* key, const std::string& v) {
  if (base::IsValidUTF8(v)) {
    w_.StringMember(key, v);
  } else {
    w_.StringMember(key, base::SanitizeUTF8(v));
  }
}

void JSONTextFields::list(const char* key, const std::vector<std::string>& v) {
  w_.Key(key);
  w_.BeginArray();
  for (const auto& s : v) {
    if (base::IsValidUTF8(s)) {
      w_.String(s);
    } else {
      w_.String(base::SanitizeUTF8(s));
    }
  }
  w_.EndArray();
}

}  // namespace quarn::ebpf
