/*
 * Builds the JSON and empty answers of the host API, reads query arguments, and decides from the
 * Host field whether a request may go on. writeError goes through writeJSON and that through
 * jsonResponse, so a value that cannot be encoded is dealt with in one place. refuseForeignHost
 * asks hostAllowed, which accepts a unix socket at once and otherwise wants one well-formed Host
 * field naming a loopback host or the connection's local address. The functions share no state.
 * When refuseForeignHost returns true the exchange has been answered, so the caller must stop
 * there.
 */
#include "internal/ebpf/api/answer.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "internal/base/mediatype.h"
#include "internal/base/text.h"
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
  // The pairs belong to this call, so the matching value is moved out, not copied. The first match
  // ends the search: limit=3&limit=4 gives 3.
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
  // from_chars takes no leading plus, which is why the sign is stripped above. A second sign must
  // be refused here, or "+-7" would be read as -7.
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

bool loopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

namespace {

// The 16 bytes of an address literal (IPv4 as IPv4-mapped IPv6); false for
// anything that is no literal.
bool addressBytes(const std::string& text, in6_addr& out) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memset(&out, 0, sizeof out);
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &a4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

}  // namespace

bool hostAllowed(const hs::Request& req) {
  if (!req.local.isTCP) return true;  // a unix socket: only local processes reach it
  std::optional<std::string_view> host;
  for (const auto& h : req.headers) {
    if (!base::EqualFold(h.name, "Host")) continue;
    if (host) return false;  // two Host fields: which one the browser meant is unknown
    host = h.value;
  }
  if (!host) return false;
  std::string_view v = base::TrimSpace(*host);
  if (v.empty()) return false;
  auto u = base::ParseURL("http://" + std::string(v));
  // The parsed host must equal the whole field, which refuses text that a URL parser reads as more
  // than host and port: user@localhost has a user part, localhost/x a path.
  if (!u.ok() || u->host != v || !u->user.empty() || !u->path.empty() || !u->rawQuery.empty() ||
      !u->fragment.empty())
    return false;
  std::string name(u->Hostname());
  if (name.empty()) return false;
  if (loopbackHost(name)) return true;
  in6_addr named{}, local{};
  return addressBytes(name, named) && addressBytes(req.local.ip, local) &&
         std::memcmp(&named, &local, sizeof named) == 0;
}

bool refuseForeignHost(const std::shared_ptr<hs::Exchange>& ex) {
  if (hostAllowed(ex->request())) return false;
  writeError(ex, kForeignHostStatus, kForeignHostError);
  return true;
}

}  // namespace quarn::ebpf::api
