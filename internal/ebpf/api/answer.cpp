#include "internal/ebpf/api/answer.h"

#include <charconv>

#include "internal/base/mediatype.h"
#include "internal/base/url.h"

namespace quarn::ebpf::api {

namespace hs = agent::httpserver;

hs::Response jsonResponse(int status, const base::Json& value) {
  hs::Response r;
  r.headers.push_back({"Content-Type", "application/json"});
  try {
    r.body = value.dump();
    r.status = status;
  } catch (const std::exception&) {
    // Text that is not UTF-8: the value has no JSON form.
    r.status = 500;
    r.body = R"({"error":"json marshal failed"})";
  }
  return r;
}

void writeJSON(const std::shared_ptr<hs::Exchange>& ex, int status, const base::Json& value) {
  ex->Respond(jsonResponse(status, value));
}

void writeError(const std::shared_ptr<hs::Exchange>& ex, int status, std::string_view text) {
  base::Json j = base::Json::object();
  j["error"] = std::string(text);
  writeJSON(ex, status, j);
}

void writeEmpty(const std::shared_ptr<hs::Exchange>& ex, int status) {
  hs::Response r;
  r.status = status;
  ex->Respond(std::move(r));
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  if (rawQuery.empty()) return std::nullopt;
  base::QueryPairs q = base::ParseQuery(rawQuery);
  for (auto& [k, v] : q.pairs)
    if (k == key) return std::move(v);
  return std::nullopt;
}

int64_t queryInt(std::string_view rawQuery, std::string_view key, int64_t def) {
  auto v = queryValue(rawQuery, key);
  if (!v || v->empty()) return def;
  std::string_view s = *v;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return def;
  // Read the magnitude with its sign so that the lowest value fits.
  std::string text = neg ? "-" + std::string(s) : std::string(s);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return def;
  return out;
}

bool isJSONBody(const hs::Request& req) {
  auto ct = req.header("Content-Type");
  if (!ct) return false;
  auto mt = base::ParseMediaType(*ct);
  return mt.ok() && mt->type == "application/json";
}

}  // namespace quarn::ebpf::api
