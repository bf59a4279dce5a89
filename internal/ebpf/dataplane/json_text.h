// JSON text written straight from records, byte for byte what base::Json's
// dump() writes for the same value: compact; strings with '"', '\\' and the
// control characters below U+0020 escaped (\b \t \n \f \r, else \u00xx) and
// every other character as it is. Text that is not UTF-8 makes the writer
// fail, as dump() throws for it; the text written so far is then of no use.
//
// Long lists of records (the event stream's trace events and log entries)
// are written this way without building a JSON value first. The records'
// JSON forms are written once, as templates over a field sink (JSONFields
// builds a value, JSONTextFields writes text), so the two cannot differ.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace quarn::ebpf {

class JSONText {
 public:
  explicit JSONText(std::string& out) : out_(out) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // A member's key; its value comes next.
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  // A value written by base::Json's dump() (a value that cannot be encoded
  // fails the writer).
  void Value(const base::Json& v);

  bool ok() const { return ok_; }
  std::string& out() { return out_; }

 private:
  void sep() {
    if (comma_) out_ += ',';
  }
  void open(char c) {
    sep();
    out_ += c;
    comma_ = false;
  }
  void close(char c) {
    out_ += c;
    comma_ = true;
  }
  void escaped(std::string_view s);
  template <class T>
  void number(T v);

  std::string& out_;
  bool comma_ = false;
  bool ok_ = true;
};

// Sinks of a record's JSON form: field(key, value) for texts, integers and
// booleans, text(key, value) for a text that may hold invalid UTF-8 (written
// with U+FFFD in its place), list(key, texts) likewise for a list of texts,
// and object(key, f) for a nested object written by f(sink).
class JSONFields {
 public:
  explicit JSONFields(base::Json& j) : j_(j) {}
  void field(const char* key, std::string_view v) { j_[key] = std::string(v); }
  void field(const char* key, const char* v) { field(key, std::string_view(v)); }
  void field(const char* key, bool v) { j_[key] = v; }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void field(const char* key, T v) {
    j_[key] = v;
  }
  void text(const char* key, const std::string& v);
  void list(const char* key, const std::vector<std::string>& v);
  template <class F>
  void object(const char* key, F&& f) {
    base::Json inner = base::Json::object();
    JSONFields s(inner);
    f(s);
    j_[key] = std::move(inner);
  }

 private:
  base::Json& j_;
};

class JSONTextFields {
 public:
  explicit JSONTextFields(JSONText& w) : w_(w) {}
  void field(const char* key, std::string_view v) {
    w_.Key(key);
    w_.String(v);
  }
  void field(const char* key, const char* v) { field(key, std::string_view(v)); }
  void field(const char* key, bool v) {
    w_.Key(key);
    w_.Bool(v);
  }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void field(const char* key, T v) {
    w_.Key(key);
    if constexpr (std::is_signed_v<T>) {
      w_.Int(v);
    } else {
      w_.Uint(v);
    }
  }
  void text(const char* key, const std::string& v);
  void list(const char* key, const std::vector<std::string>& v);
  template <class F>
  void object(const char* key, F&& f) {
    w_.Key(key);
    w_.BeginObject();
    f(*this);
    w_.EndObject();
  }

 private:
  JSONText& w_;
};

// Writes one record as an object: write(sink, record) fills it.
template <class R, class W>
void WriteJSONObject(JSONText& w, const R& record, W&& write) {
  w.BeginObject();
  JSONTextFields s(w);
  write(s, record);
  w.EndObject();
}

}  // namespace quarn::ebpf
