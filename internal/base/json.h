// JSON reading and writing with the rules the configuration documents use.
//
// Reading (documents keep their member order):
//  - an object member matches a field whose name equals its key without
//    regard to letter case; unknown members are ignored;
//  - members are applied in document order, so of two keys that differ only
//    in letter case the last wins, and a `null` member leaves the field
//    unchanged; of two byte-identical keys the parser keeps only the last;
//  - a value of the wrong JSON type is an error; integers are strict: a
//    fraction, an exponent form or an out-of-range value is an error;
//  - bytes that are not valid UTF-8 read as U+FFFD.
// Writing: strings escape "<", ">", "&", U+2028 and U+2029, and write each
// invalid UTF-8 byte as U+FFFD. Nothing here throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/text.h"

namespace quarn::base {

using Json = nlohmann::ordered_json;

// Parses a whole document. The error reads like "invalid JSON: ...".
Result<Json> ParseJSON(std::string_view text);

namespace detail {
// text, or its copy in buf with each invalid UTF-8 byte as U+FFFD.
std::string_view ValidUTF8Text(std::string_view text, std::string& buf);

// Passes a reader's events on to the handler and keeps the reader's error.
template <class Handler>
struct JSONEventRelay {
  Handler& h;
  std::string error;
  bool null() { return h.null(); }
  bool boolean(bool v) { return h.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return h.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return h.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) { return h.number_float(v, text); }
  bool string(Json::string_t& v) { return h.string(v); }
  bool binary(Json::binary_t&) { return true; }  // never in JSON text
  bool start_object(std::size_t n) { return h.start_object(n); }
  bool key(Json::string_t& k) { return h.key(k); }
  bool end_object() { return h.end_object(); }
  bool start_array(std::size_t n) { return h.start_array(n); }
  bool end_array() { return h.end_array(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error = e.what();
    return false;
  }
};
}  // namespace detail

// Reads a whole document as ParseJSON does (the same text accepted, invalid
// UTF-8 read as U+FFFD, the same error) without building it: the handler
// gets the reader's events in document order, duplicate keys included, and
// may move the strings it is given. Its methods are those of nlohmann's SAX
// interface without binary and parse_error; each returns true (false stops
// the reading, which then fails).
template <class Handler>
Error ParseJSONEvents(std::string_view text, Handler& h) {
  std::string buf;
  text = detail::ValidUTF8Text(text, buf);
  detail::JSONEventRelay<Handler> relay{h, {}};
  try {
    if (Json::sax_parse(text.begin(), text.end(), &relay)) return {};
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
  return Error("invalid JSON: " + (relay.error.empty() ? std::string("reading stopped") : relay.error));
}

namespace detail {
// Decodes the string whose content starts at text[pos] (after its opening
// quote), appending it to out and leaving pos after the closing quote. False
// for what TryParseJSONEventsFast leaves to the full reader: a raw control
// byte, an unknown escape, an escaped surrogate, no closing quote.
bool FastJSONString(std::string_view text, size_t& pos, std::string& out);
inline void SkipJSONSpace(std::string_view text, size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\r' || text[pos] == '\t')) ++pos;
}
}  // namespace detail

// The quick form of ParseJSONEvents for the plain documents that make up
// nearly all traffic: true when it read the whole text and gave the handler
// exactly the events ParseJSONEvents gives. False when the text is not JSON
// or uses something left to the full reader (a negative, fractional,
// exponent or 20-digit number; an escaped surrogate; nesting deeper than 64;
// a byte order mark or a NUL after the value), or when the handler stopped:
// the handler may have had some events by then, so the caller reads again
// with a fresh one through ParseJSONEvents, which gives the error.
template <class Handler>
bool TryParseJSONEventsFast(std::string_view text, Handler& h) {
  constexpr size_t kMaxDepth = 64;
  constexpr auto kUnknownSize = static_cast<size_t>(-1);  // as the full reader reports it
  std::string buf;
  text = detail::ValidUTF8Text(text, buf);
  const size_t n = text.size();
  size_t i = 0;
  char open[kMaxDepth];  // '{' or '[' of each container being read
  size_t depth = 0;
  std::string s;
  auto literal = [&](std::string_view word) {
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  bool wantKey = false;
  for (;;) {
    detail::SkipJSONSpace(text, i);
    if (wantKey) {
      if (i >= n || text[i] != '"') return false;
      s.clear();
      if (!detail::FastJSONString(text, ++i, s) || !h.key(s)) return false;
      detail::SkipJSONSpace(text, i);
      if (i >= n || text[i] != ':') return false;
      ++i;
      wantKey = false;
      continue;
    }
    if (i >= n) return false;
    // One value.
    const char c = text[i];
    if (c == '{' || c == '[') {
      if (depth == kMaxDepth) return false;
      ++i;
      if (!(c == '{' ? h.start_object(kUnknownSize) : h.start_array(kUnknownSize))) return false;
      detail::SkipJSONSpace(text, i);
      const char close = c == '{' ? '}' : ']';
      if (i < n && text[i] == close) {
        ++i;
        if (!(c == '{' ? h.end_object() : h.end_array())) return false;
      } else {
        open[depth++] = c;
        wantKey = c == '{';
        continue;
      }
    } else if (c == '"') {
      s.clear();
      if (!detail::FastJSONString(text, ++i, s) || !h.string(s)) return false;
    } else if (c == 't' || c == 'f') {
      if (!literal(c == 't' ? "true" : "false") || !h.boolean(c == 't')) return false;
    } else if (c == 'n') {
      if (!literal("null") || !h.null()) return false;
    } else if (c >= '0' && c <= '9') {
      uint64_t v = 0;
      size_t start = i;
      while (i < n && text[i] >= '0' && text[i] <= '9') v = v * 10 + static_cast<uint64_t>(text[i++] - '0');
      const size_t digits = i - start;
      if (digits > 19 || (c == '0' && digits > 1)) return false;
      if (i < n && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return false;
      if (!h.number_unsigned(v)) return false;
    } else {
      return false;
    }
    // After a value: the next member or item, or the ends of containers.
    for (;;) {
      detail::SkipJSONSpace(text, i);
      if (depth == 0) return i == n;
      if (i >= n) return false;
      const char top = open[depth - 1];
      if (text[i] == ',') {
        ++i;
        wantKey = top == '{';
        break;
      }
      if (text[i] != (top == '{' ? '}' : ']')) return false;
      ++i;
      --depth;
      if (!(top == '{' ? h.end_object() : h.end_array())) return false;
    }
  }
}

// Name of the JSON type of v as error messages use it ("string", "number", ...).
std::string_view JSONTypeName(const Json& v);

// Calls f(member value) for each non-null member of obj whose key matches
// name without regard to case, in document order. obj that is not an object
// has no members.
template <class F>
void ForEachField(const Json& obj, std::string_view name, F&& f) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.value().is_null()) continue;
    if (EqualFold(it.key(), name)) f(it.value());
  }
}

// True when obj has a member (null included) whose key matches name.
bool HasField(const Json& obj, std::string_view name);

// Decoding one value into a typed destination.
Error DecodeJSON(const Json& v, bool& out);
Error DecodeJSON(const Json& v, std::string& out);
Error DecodeJSON(const Json& v, double& out);
Error DecodeJSONInt(const Json& v, int64_t min, int64_t max, int64_t& out);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Error DecodeJSON(const Json& v, T& out) {
  int64_t x = 0;
  constexpr int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min());
  constexpr int64_t hi = std::numeric_limits<T>::max() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                             ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(std::numeric_limits<T>::max());
  Error e = DecodeJSONInt(v, lo, hi, x);
  if (e.ok()) out = static_cast<T>(x);
  return e;
}

template <class T>
Error DecodeJSON(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return Error("cannot unmarshal " + std::string(JSONTypeName(v)) + " into array");
  std::vector<T> fresh;
  fresh.reserve(v.size());
  for (const auto& item : v) {
    T x{};
    if (!item.is_null()) {
      Error e = DecodeJSON(item, x);
      if (!e.ok()) return e;
    }
    fresh.push_back(std::move(x));
  }
  out = std::move(fresh);
  return {};
}

template <class T>
Error DecodeJSON(const Json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return Error("cannot unmarshal " + std::string(JSONTypeName(v)) + " into object");
  std::map<std::string, T> fresh;
  for (auto it = v.begin(); it != v.end(); ++it) {
    T x{};
    if (!it.value().is_null()) {
      Error e = DecodeJSON(it.value(), x);
      if (!e.ok()) return e;
    }
    fresh[it.key()] = std::move(x);
  }
  out = std::move(fresh);
  return {};
}

// Applies every matching member of obj to out (see ForEachField); the first
// decoding error is returned, with the key in front ("block_threshold: ...").
template <class T>
Error ReadField(const Json& obj, std::string_view name, T& out) {
  Error first;
  ForEachField(obj, name, [&](const Json& v) {
    Error e = DecodeJSON(v, out);
    if (!e.ok() && first.ok()) first = e.wrap(name);
  });
  return first;
}

// Appends s as a JSON string literal, quotes included.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

// Appends v as a JSON number: the shortest text that reads back as the same
// double, without an exponent from 1e-6 up to (not including) 1e21
// (2399.998 -> "2399.998", 2.0 -> "2", 1e21 -> "1e+21", 1e-7 -> "1e-7").
// NaN and the infinities have no JSON number and are written as null.
void AppendJSONFloat(std::string& out, double v);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped
// ("2024-05-01T10:00:00.5Z"; no fraction when it is 0).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// RFC 3339 in the host's local zone, "Z" when its offset is 0, else "+hh:mm"
// or "-hh:mm". The Nano form has up to nine fractional digits with trailing
// zeros dropped ("2024-05-01T12:00:00.25+02:00"); the other stops at the
// whole second, dropping any fraction.
std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// Reads an RFC 3339 time: "YYYY-MM-DDTHH:MM:SS", optional fraction of up to
// nine digits, then "Z" or "+hh:mm" / "-hh:mm". Anything else (another
// layout, a field out of range, trailing text) is an error
// "parsing time %q: ...".
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace quarn::base
