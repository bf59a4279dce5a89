// A JSON event handler that writes each event as text, for comparing the
// event readers with each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn::base {

struct JSONEventLog {
  std::string out;
  bool null() { return add("null"); }
  bool boolean(bool v) { return add(v ? "true" : "false"); }
  bool number_integer(int64_t v) { return add("i" + std::to_string(v)); }
  bool number_unsigned(uint64_t v) { return add("u" + std::to_string(v)); }
  bool number_float(double, const std::string& text) { return add("f" + text); }
  bool string(std::string& v) { return add("s" + v); }
  bool start_object(size_t) { return add("{"); }
  bool key(std::string& k) { return add("k" + k); }
  bool end_object() { return add("}"); }
  bool start_array(size_t) { return add("["); }
  bool end_array() { return add("]"); }
  bool add(const std::string& e) {
    out += e;
    out += ' ';
    return true;
  }
};

}  // namespace quarn::base
