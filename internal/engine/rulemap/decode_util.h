// Record decoding helpers shared by the rule-map sections of this package.
//
// A record decodes from a JSON object only; each field is read with
// base::ReadField (keys without regard to case, last wins, null keeps the
// zero value) and the first wrong-typed field fails the record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace quarn::engine {

inline base::Error notAnObject(const base::Json& v, std::string_view record) {
  return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into " + std::string(record));
}

class FieldReader {
 public:
  explicit FieldReader(const base::Json& obj) : obj_(obj) {}

  template <class T>
  FieldReader& operator()(std::string_view name, T& out) {
    note(base::ReadField(obj_, name, out));
    return *this;
  }

  // An optional value: absent unless a non-null member decodes.
  template <class T>
  FieldReader& opt(std::string_view name, std::optional<T>& out) {
    using base::DecodeJSON;
    base::ForEachField(obj_, name, [&](const base::Json& v) {
      T x{};
      base::Error e = DecodeJSON(v, x);
      if (e.ok()) {
        out = std::move(x);
      } else {
        note(e.wrap(name));
      }
    });
    return *this;
  }

  // An optional record held by pointer: absent unless a non-null member decodes.
  template <class T>
  FieldReader& ptr(std::string_view name, std::shared_ptr<T>& out) {
    using base::DecodeJSON;
    base::ForEachField(obj_, name, [&](const base::Json& v) {
      auto x = std::make_shared<T>();
      base::Error e = DecodeJSON(v, *x);
      if (e.ok()) {
        out = std::move(x);
      } else {
        note(e.wrap(name));
      }
    });
    return *this;
  }

  const base::Error& error() const { return err_; }

 private:
  void note(const base::Error& e) {
    if (!e.ok() && err_.ok()) err_ = e;
  }
  const base::Json& obj_;
  base::Error err_;
};

// Decodes an object into a fresh T with fill(reader, record); out is only
// replaced when every field decoded.
template <class T, class Fill>
base::Error decodeRecord(const base::Json& v, T& out, std::string_view name, Fill&& fill) {
  if (!v.is_object()) return notAnObject(v, name);
  T fresh{};
  FieldReader r(v);
  fill(r, fresh);
  if (!r.error().ok()) return r.error();
  out = std::move(fresh);
  return {};
}

}  // namespace quarn::engine
