// JSON text written straight from records, byte for byte what base::Json's
// dump() writes for the same value: compact; strings with '"', '\\' and the
// control characters below U+0020 escaped (\b \t \n \f \r, else \u00xx) and
// every other character as it is. Text that is not UTF-8 makes the writer
// fail, as dump() throws for it (the text written so far is then of no use),
// or, for a writer made with Invalid::kReplace, comes out as dump() with its
// replacing error handler writes it.
//
// Long lists of records (the event stream's trace events and log entries,
// the telemetry payload's lists) are written this way without building a
// JSON value first. The records' JSON forms are written once, as templates
// over a field sink (JSONFields builds a value, JSONTextFields writes text),
// so the two cannot differ.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace quarn::ebpf {

class JSONText {
 public:
  // What a text that is not UTF-8 does: fail the writer, or come out with
  // each invalid sequence as U+FFFD, as the replacing error handler writes it.
  enum class Invalid { kFail, kReplace };
  explicit JSONText(std::string& out, Invalid invalid = Invalid::kFail) : out_(out), invalid_(invalid) {}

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
  // A member at once: Key(k), then String(v), Int(v) or Uint(v).
  void StringMember(std::string_view k, std::string_view v);
  void IntMember(std::string_view k, int64_t v);
  void UintMember(std::string_view k, uint64_t v);
  // A value as base::Json's dump() writes it (a value that cannot be encoded
  // fails the writer). Objects, arrays, texts, integers, booleans and null
  // are written here; floats and binary values by the library itself.
  void Value(const base::Json& v);
  // Text that already is JSON, copied as it is: one value, or inside an
  // array several with their commas.
  void Raw(std::string_view json);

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
  template <class T>
  void numberMember(std::string_view k, T v);
  void library(const base::Json& v);

  std::string& out_;
  Invalid invalid_;
  bool comma_ = false;
  bool ok_ = true;
};

// A floating-point field's value: integral ones (below 1e15 in size) are
// written as integers ("1000", not "1000.0").
std::optional<int64_t> IntegralNumber(double v);

// Sinks of a record's JSON form: field(key, value) for texts, integers and
// booleans, number(key, value) for a floating-point value (IntegralNumber's
// rule), text(key, value) for a text that may hold invalid UTF-8 (written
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
  void number(const char* key, double v);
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
  void field(const char* key, std::string_view v) { w_.StringMember(key, v); }
  void field(const char* key, const char* v) { field(key, std::string_view(v)); }
  void field(const char* key, bool v) {
    w_.Key(key);
    w_.Bool(v);
  }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void field(const char* key, T v) {
    if constexpr (std::is_signed_v<T>) {
      w_.IntMember(key, v);
    } else {
      w_.UintMember(key, v);
    }
  }
  void number(const char* key, double v);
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

// A record's JSON value and its text, both by the WriteFields(sink, record)
// declared beside the record.
template <class R>
base::Json FieldsValue(const R& record) {
  base::Json j = base::Json::object();
  JSONFields s(j);
  WriteFields(s, record);
  return j;
}
template <class R>
void AppendFieldsObject(JSONText& w, const R& record) {
  WriteJSONObject(w, record, [](JSONTextFields& s, const R& r) { WriteFields(s, r); });
}

}  // namespace quarn::ebpf
