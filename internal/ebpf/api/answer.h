// Answer and query helpers shared by the host-API routers: JSON answers, the
// query lookups and the media-type check of request bodies. Pure and safe to
// use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/httpserver/server.h"
#include "internal/base/json.h"
#include "internal/ebpf/dataplane/json_text.h"

namespace quarn::ebpf::api {

// An answer with status, Content-Type "application/json" and the value's
// JSON; a value that cannot be encoded gives 500 {"error":"json marshal
// failed"}.
agent::httpserver::Response jsonResponse(int status, const base::Json& value);
void writeJSON(const std::shared_ptr<agent::httpserver::Exchange>& ex, int status, const base::Json& value);
// {"error": text}.
void writeError(const std::shared_ptr<agent::httpserver::Exchange>& ex, int status, std::string_view text);
// A bare answer: status only, no body, no Content-Type.
void writeEmpty(const std::shared_ptr<agent::httpserver::Exchange>& ex, int status);

// The value of the first query argument whose key equals key byte for byte
// (keys and values unescaped); nothing when there is none.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);
// That value read as a signed decimal integer (optional sign); missing,
// empty, malformed or out of range: def.
int64_t queryInt(std::string_view rawQuery, std::string_view key, int64_t def);

// A JSON list that is `[]` when empty.
template <class List>
base::Json jsonList(const List& items) {
  base::Json a = base::Json::array();
  for (const auto& it : items) a.push_back(ToJSON(it));
  return a;
}

// Writes jsonList(items) as text, each record by AppendJSON.
template <class List>
void writeListText(JSONText& w, const List& items) {
  w.BeginArray();
  for (const auto& it : items) AppendJSON(w, it);
  w.EndArray();
}

// Appends the text of jsonList(items); false, with out as it was, when a
// record cannot be encoded.
template <class List>
bool appendListText(std::string& out, const List& items) {
  const size_t start = out.size();
  JSONText w(out);
  writeListText(w, items);
  if (!w.ok()) out.resize(start);
  return w.ok();
}

// Appends the text of countedList(key, items) likewise.
template <class List>
bool appendCountedListText(std::string& out, std::string_view key, const List& items) {
  const size_t start = out.size();
  JSONText w(out);
  w.BeginObject();
  if (key < "count") {
    w.Key(key);
    writeListText(w, items);
  }
  w.Key("count");
  w.Uint(items.size());
  if (key > "count") {
    w.Key(key);
    writeListText(w, items);
  }
  w.EndObject();
  if (!w.ok()) out.resize(start);
  return w.ok();
}

// {"count": n, <key>: [...]} with the keys in alphabetical order.
template <class List>
base::Json countedList(std::string_view key, const List& items) {
  base::Json j = base::Json::object();
  base::Json list = jsonList(items);
  if (key < "count") j[std::string(key)] = std::move(list);
  j["count"] = items.size();
  if (key > "count") j[std::string(key)] = std::move(list);
  return j;
}

// True when the request's Content-Type is application/json (parameters
// allowed).
bool isJSONBody(const agent::httpserver::Request& req);

// localhost (any case), an IPv4 address in 127.0.0.0/8 or ::1, as the host
// part of a URL or a Host field gives it (no port, no brackets).
bool loopbackHost(std::string_view host);

// The guard against DNS rebinding: a web page whose name was made to resolve
// to a loopback or local address is same-origin with the host API and could
// read it and change the dataplane. A request may pass when it came over a
// unix socket, or when it carries exactly one Host field that names a
// loopback host (loopbackHost) or the very address the connection reached
// (the listener's own address), with or without a port. Any other Host, none
// at all, or a malformed one is refused.
bool hostAllowed(const agent::httpserver::Request& req);
inline constexpr int kForeignHostStatus = 421;  // Misdirected Request
inline constexpr std::string_view kForeignHostError = "host not allowed: use localhost or the listener's address";
// Answers 421 {"error": kForeignHostError} and returns true when hostAllowed
// refuses the request; false (nothing written) when it may pass.
bool refuseForeignHost(const std::shared_ptr<agent::httpserver::Exchange>& ex);

}  // namespace quarn::ebpf::api
