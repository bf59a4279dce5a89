#include "internal/ebpf/dataplane/json_text.h"

#include <array>
#include <charconv>
#include <cstring>

#include "internal/base/text.h"

namespace quarn::ebpf {

void JSONText::Key(std::string_view k) {
  sep();
  escaped(k);
  out_ += ':';
  comma_ = false;
}

void JSONText::String(std::string_view s) {
  sep();
  escaped(s);
  comma_ = true;
}

template <class T>
void JSONText::number(T v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void JSONText::Int(int64_t v) { number(v); }
void JSONText::Uint(uint64_t v) { number(v); }

void JSONText::Bool(bool v) {
  sep();
  out_ += v ? "true" : "false";
  comma_ = true;
}

void JSONText::Value(const base::Json& v) {
  sep();
  try {
    nlohmann::detail::serializer<base::Json> s(nlohmann::detail::output_adapter<char>(out_), ' ');
    s.dump(v, false, false, 0);
  } catch (const std::exception&) {
    ok_ = false;
  }
  comma_ = true;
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
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      auto zeroByte = [](uint64_t v) { return (v - ones) & ~v & highs; };
      const uint64_t attention = (w & highs) | ((w - 0x20 * ones) & ~w & highs) | zeroByte(w ^ ('"' * ones)) |
                                 zeroByte(w ^ ('\\' * ones));
      if (attention) break;
      i += 8;
    }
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
    ok_ = false;
    return;
  }
  out_.append(s.data() + run, s.size() - run);
  out_ += '"';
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
  w_.Key(key);
  if (base::IsValidUTF8(v)) {
    w_.String(v);
  } else {
    w_.String(base::SanitizeUTF8(v));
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
