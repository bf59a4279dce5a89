/*
 * Serves the dataplane's REST routes: a request is matched on the calling thread, then a worker
 * decodes the body, calls the DataplaneOps and writes the JSON answer. Handle picks a row of
 * kRoutes, and the submitted job checks that the dataplane runs and that a POST is JSON before it
 * hands a Call to the row's function. Bodies go through parseBody and the decode helpers, which
 * fill fresh records and report a wrong shape before an operation is called. State is filled once
 * by the constructor and shared with each job, so a job may outlive the handler that queued it.
 */
#include "internal/ebpf/api/dataplane_api.h"

#include <climits>
#include <limits>

#include "internal/agent/api/handler.h"
#include "internal/base/text.h"
#include "internal/ebpf/api/answer.h"

namespace quarn::ebpf::api {

namespace hs = agent::httpserver;
using base::Json;
using Ex = std::shared_ptr<hs::Exchange>;

// Jobs hold this through a shared pointer, which keeps the operations and their owner alive until
// the last job is done. owner is not read here; it is held for its lifetime alone.
struct APIHandler::State {
  std::shared_ptr<DataplaneOps> manager;
  std::shared_ptr<const void> owner;
  std::shared_ptr<agent::runtime::WorkerPool> workers;
};

namespace {

constexpr std::string_view kPrefix = "/api/ebpf";
constexpr std::string_view kBadRequest = "invalid request body: ";
constexpr std::string_view kBadBody = "invalid body: ";

// What a route function works with. The references and views point into the job's captures and the
// exchange's request, so a Call must not be kept after the route returns.
struct Call {
  DataplaneOps& m;
  const Ex& ex;
  std::string_view query;
  std::string_view body;
};

// Clamps before the cast so that a large limit cannot wrap: limit=4294967297 gives 2147483647, not
// 1. Zero and negative values pass through, and their meaning is left to the operation.
int limitArg(std::string_view query, int64_t def) {
  int64_t v = queryInt(query, "limit", def);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The body as one JSON value; an empty or blank body has none.
base::Result<Json> parseBody(std::string_view body) {
  if (base::TrimSpace(body).empty()) return base::Error("EOF");
  return base::ParseJSON(body);
}

// A record decoded from the body; `null` leaves it at its zero value.
template <class T>
base::Error decodeRecord(std::string_view body, T& out) {
  auto j = parseBody(body);
  if (!j.ok()) return j.error();
  // A PUT whose body is null thus hands over a record of zero values, while a blank body has
  // already failed above and is answered 400.
  if (j->is_null()) return {};
  return FromJSON(*j, out);
}

// Collects into a fresh vector and moves it over at the end, so after an error out still holds
// what it held before. A null item becomes a zero record, but a null in place of the list is
// refused because it is no array.
template <class T>
base::Error decodeList(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into array");
  std::vector<T> fresh;
  for (const auto& item : v) {
    T x{};
    if (!item.is_null())
      if (auto e = FromJSON(item, x); !e.ok()) return e;
    fresh.push_back(std::move(x));
  }
  out = std::move(fresh);
  return {};
}

// An object body with one list member `key` (matched without regard to case).
template <class T>
base::Error decodeListBody(std::string_view body, std::string_view key, std::vector<T>& out) {
  auto j = parseBody(body);
  if (!j.ok()) return j.error();
  if (j->is_null()) return {};
  if (!j->is_object()) return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(*j)) + " into object");
  // A body without the key leaves the vector as it was and succeeds, so {} adds nothing and is
  // answered 200. After a list that does not decode, later matches are skipped and the first error
  // is kept; of several good lists the last one replaces the others.
  base::Error first;
  base::ForEachField(*j, key, [&](const Json& v) {
    if (!first.ok()) return;
    if (auto e = decodeList(v, out); !e.ok()) first = e.wrap(key);
  });
  return first;
}

Json textList(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// The error is looked at before the items: a walk that broke off half-way may have gathered some,
// and these must not be shown as if the list were complete.
template <class T>
void answerListing(const Call& c, std::string_view key, const Listing<T>& l) {
  if (!l.error.ok()) return writeError(c.ex, 500, l.error.message());
  writeJSON(c.ex, 200, countedList(key, l.items));
}

// The common end of operations that return no data. Errors here come from the operation, hence
// 500; a body that does not decode has been answered 400 by the caller.
void answerDone(const Call& c, const base::Error& e) {
  if (!e.ok()) return writeError(c.ex, 500, e.message());
  writeJSON(c.ex, 200, Json{{"status", "ok"}});
}

// ---- routes ----

void getMetrics(const Call& c) {
  auto m = c.m.ReadMetrics();
  if (!m.ok()) return writeError(c.ex, 500, m.error().message());
  writeJSON(c.ex, 200, ToJSON(*m));
}

void getConfig(const Call& c) {
  auto f = c.m.GetFullConfig();
  if (!f.ok()) return writeError(c.ex, 500, f.error().message());
  writeJSON(c.ex, 200, ToJSON(*f));
}

void putConfig(const Call& c) {
  FullConfigAPI fresh;  // a key the body lacks sets its setting to false or 0
  if (auto e = decodeRecord(c.body, fresh); !e.ok())
    return writeError(c.ex, 400, std::string(kBadRequest) + e.message());
  answerDone(c, c.m.UpdateFullConfig(fresh));
}

using AddFn = base::Error (DataplaneOps::*)(std::string_view, int64_t);
using RemoveFn = base::Error (DataplaneOps::*)(std::string_view);

// Goes on after an entry that fails, so the answer is 200 even when nothing was added, and `added`
// tells how many succeeded. The member pointer lets the blocklist and the allowlist share the
// loop. The allowlist route passes reportErrors false, so its failures show just as a lower count.
void addList(const Call& c, AddFn add, bool reportErrors) {
  std::vector<IPEntry> entries;
  if (auto e = decodeListBody(c.body, "entries", entries); !e.ok())
    return writeError(c.ex, 400, std::string(kBadRequest) + e.message());
  int64_t added = 0;
  std::vector<std::string> errors;
  for (const auto& en : entries) {
    if (auto e = (c.m.*add)(en.ip, ttlNanos(en.ttl_ms)); !e.ok())
      errors.push_back(en.ip + ": " + e.message());
    else
      ++added;
  }
  Json j = Json::object();
  j["added"] = added;
  if (reportErrors && !errors.empty()) j["errors"] = textList(errors);
  writeJSON(c.ex, 200, j);
}

// Failures are not listed: an entry whose removal fails merely does not count. A ttl_ms in an
// entry is decoded, so it must have the right type, but it is not used.
void removeList(const Call& c, RemoveFn remove) {
  std::vector<IPEntry> entries;
  if (auto e = decodeListBody(c.body, "entries", entries); !e.ok())
    return writeError(c.ex, 400, std::string(kBadRequest) + e.message());
  int64_t removed = 0;
  for (const auto& en : entries)
    if ((c.m.*remove)(en.ip).ok()) ++removed;
  writeJSON(c.ex, 200, Json{{"removed", removed}});
}

void listGeoBlocked(const Call& c) {
  auto l = c.m.ListBlockedCountries();
  if (!l.error.ok()) return writeError(c.ex, 500, l.error.message());
  Json j = Json::object();
  j["count"] = l.items.size();
  j["countries"] = textList(l.items);
  writeJSON(c.ex, 200, j);
}

// Applies changes, not a whole set: each entry blocks or unblocks its own country, and countries
// that are not named stay as they are. A failing entry is reported as "code: message" while the
// rest still run, and `status` is "ok" either way.
void updateGeoBlocked(const Call& c) {
  std::vector<CountryEntry> entries;
  if (auto e = decodeListBody(c.body, "countries", entries); !e.ok())
    return writeError(c.ex, 400, std::string(kBadRequest) + e.message());
  std::vector<std::string> errors;
  for (const auto& en : entries) {
    base::Error e = en.blocked ? c.m.BlockCountry(en.code) : c.m.UnblockCountry(en.code);
    if (!e.ok()) errors.push_back(en.code + ": " + e.message());
  }
  Json j = Json::object();
  if (!errors.empty()) j["errors"] = textList(errors);
  j["status"] = "ok";
  writeJSON(c.ex, 200, j);
}

// The operation returns a plain vector without an error, so this route has no 500 of its own,
// unlike the listings.
void getEvents(const Call& c) { writeJSON(c.ex, 200, countedList("events", c.m.DrainRecentEvents(limitArg(c.query, 100)))); }

// Shown by listPortPolicies when the configuration cannot be read. An unreadable configuration
// does not cost the caller the policies, whereas an error in the list itself is a 500.
Json defaultPortPolicyConfig() {
  Json j = Json::object();
  j["default_egress"] = "allow";
  j["default_ingress"] = "allow";
  j["enabled"] = false;
  return j;
}

void listPortPolicies(const Call& c) {
  auto l = c.m.ListPortPolicies(limitArg(c.query, 4096));
  if (!l.error.ok()) return writeError(c.ex, 500, l.error.message());
  auto cfg = c.m.GetPortPolicyConfig();
  Json j = Json::object();
  j["config"] = cfg.ok() ? ToJSON(*cfg) : defaultPortPolicyConfig();
  j["count"] = l.items.size();
  j["policies"] = jsonList(l.items);
  writeJSON(c.ex, 200, j);
}

void addPortPolicy(const Call& c) {
  auto parsed = parsePortPolicyBody(c.body);
  if (!parsed.ok()) return writeError(c.ex, 400, std::string(kBadBody) + parsed.error().message());
  // A blank body and [] both parse to an empty list and are refused here as a whole. Once there is
  // at least one policy the answer is 200, with the failures listed one by one.
  if (parsed->empty())
    return writeError(c.ex, 400, R"(body must contain a port policy (single object, array, or {"policies":[...]}))");
  int64_t added = 0;
  std::vector<std::string> errors;
  // Taken by value because the defaults are filled in before the call: {"port":22} reaches the
  // manager as tcp, ingress, drop. Port 0 stands for a missing port as well as a written 0; the
  // record cannot tell them apart.
  for (PortPolicyAPI p : *parsed) {
    if (p.port == 0) {
      errors.emplace_back("port is required");
      continue;
    }
    if (p.proto.empty()) p.proto = "tcp";
    if (p.direction.empty()) p.direction = "ingress";
    if (p.action.empty()) p.action = "drop";
    if (auto e = c.m.AddPortPolicy(p); !e.ok())
      errors.push_back(e.message());
    else
      ++added;
  }
  Json j = Json::object();
  j["added"] = added;
  if (!errors.empty()) j["errors"] = textList(errors);
  j["status"] = "ok";
  writeJSON(c.ex, 200, j);
}

// Port 0 and empty strings mean "not given", which is what deletePortPolicy tests before it turns
// to the query and the defaults.
struct delReq {
  uint16_t port = 0;
  std::string proto, direction;
};

base::Error readDelReq(const Json& j, delReq& d) {
  if (!j.is_object()) return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(j)) + " into object");
  // The braces run all three reads before the loop looks at the first result, so d may be partly
  // filled when an error is returned and must not be used then.
  for (auto e : {base::ReadField(j, "port", d.port), base::ReadField(j, "proto", d.proto),
                 base::ReadField(j, "direction", d.direction)})
    if (!e.ok()) return e;
  return {};
}

base::Error decodeDelReq(std::string_view body, delReq& d) {
  auto j = parseBody(body);
  if (!j.ok()) return j.error();
  return j->is_null() ? base::Error() : readDelReq(*j, d);
}

// Each field comes from the body, else from the query, else from a default (tcp, ingress); the
// port has no default. The sources mix field by field: body {"port":22,"direction":"both"} with
// ?port=9 removes 22, tcp, both. A body that does not parse is answered 400 even when the query
// names a port.
void deletePortPolicy(const Call& c) {
  delReq d;
  if (!base::TrimSpace(c.body).empty())
    if (auto e = decodeDelReq(c.body, d); !e.ok()) return writeError(c.ex, 400, std::string(kBadBody) + e.message());
  if (d.port == 0) {
    int64_t p = queryInt(c.query, "port", 0);
    // The range is tested before the cast, which would otherwise turn 65589 into port 53. A value
    // outside it counts as not given.
    if (p >= 1 && p <= 65535) d.port = static_cast<uint16_t>(p);
  }
  if (d.proto.empty()) d.proto = queryValue(c.query, "proto").value_or("");
  if (d.direction.empty()) d.direction = queryValue(c.query, "direction").value_or("");
  if (d.port == 0) return writeError(c.ex, 400, "port is required (via JSON body or ?port=<n>)");
  if (d.proto.empty()) d.proto = "tcp";
  if (d.direction.empty()) d.direction = "ingress";
  if (auto e = c.m.RemovePortPolicy(d.port, d.proto, d.direction); !e.ok()) return writeError(c.ex, 500, e.message());
  Json j = Json::object();
  j["direction"] = d.direction;
  j["port"] = d.port;
  j["proto"] = d.proto;
  j["removed"] = 1;
  j["status"] = "ok";
  writeJSON(c.ex, 200, j);
}

void getPortPolicyConfig(const Call& c) {
  auto cfg = c.m.GetPortPolicyConfig();
  if (!cfg.ok()) return writeError(c.ex, 500, cfg.error().message());
  writeJSON(c.ex, 200, ToJSON(*cfg));
}

// The record starts fresh and is not filled from the current settings, so leaving a member out
// does not mean "keep what is set".
void updatePortPolicyConfig(const Call& c) {
  PortPolicyConfigAPI fresh;
  if (auto e = decodeRecord(c.body, fresh); !e.ok()) return writeError(c.ex, 400, std::string(kBadBody) + e.message());
  answerDone(c, c.m.UpdatePortPolicyConfig(fresh));
}

// Takes one record, not a list of entries as the blocklist does, so a refusal by the manager is a
// 500 and not an item in a list. An empty ip is caught here; a malformed one is left to the
// manager.
void addEgress(const Call& c) {
  IPEntry en;
  if (auto e = decodeRecord(c.body, en); !e.ok()) return writeError(c.ex, 400, std::string(kBadBody) + e.message());
  if (en.ip.empty()) return writeError(c.ex, 400, "ip is required");
  answerDone(c, c.m.AddToEgressBlocklist(en.ip, ttlNanos(en.ttl_ms)));
}

void deleteEgress(const Call& c) {
  IPEntry en;  // only `ip` is read
  if (auto e = decodeRecord(c.body, en); !e.ok()) return writeError(c.ex, 400, std::string(kBadBody) + e.message());
  answerDone(c, c.m.RemoveFromEgressBlocklist(en.ip));
}

using RouteFn = void (*)(const Call&);
struct Route {
  std::string_view method, path;
  RouteFn fn;
};

// Both columns are compared exactly. The lambdas must stay free of captures, or they would not
// convert to RouteFn. The status route is not in the table because it has to answer without a
// running dataplane, and the table's routes run behind requireRunning.
const Route kRoutes[] = {
    {"GET", "/api/ebpf/metrics", getMetrics},
    {"GET", "/api/ebpf/config", getConfig},
    {"PUT", "/api/ebpf/config", putConfig},
    {"GET", "/api/ebpf/blocklist", [](const Call& c) { answerListing(c, "entries", c.m.ListBlocklist(limitArg(c.query, 1000))); }},
    {"POST", "/api/ebpf/blocklist", [](const Call& c) { addList(c, &DataplaneOps::AddToBlocklist, true); }},
    {"DELETE", "/api/ebpf/blocklist", [](const Call& c) { removeList(c, &DataplaneOps::RemoveFromBlocklist); }},
    {"GET", "/api/ebpf/allowlist", [](const Call& c) { answerListing(c, "entries", c.m.ListAllowlist(limitArg(c.query, 1000))); }},
    {"POST", "/api/ebpf/allowlist", [](const Call& c) { addList(c, &DataplaneOps::AddToAllowlist, false); }},
    {"DELETE", "/api/ebpf/allowlist", [](const Call& c) { removeList(c, &DataplaneOps::RemoveFromAllowlist); }},
    {"GET", "/api/ebpf/geo/blocked", listGeoBlocked},
    {"PUT", "/api/ebpf/geo/blocked", updateGeoBlocked},
    {"GET", "/api/ebpf/connections", [](const Call& c) { answerListing(c, "connections", c.m.ListConnections(limitArg(c.query, 100))); }},
    {"GET", "/api/ebpf/bandwidth", [](const Call& c) { answerListing(c, "entries", c.m.ListBandwidth(limitArg(c.query, 100))); }},
    {"GET", "/api/ebpf/events", getEvents},
    {"GET", "/api/ebpf/port-policies", listPortPolicies},
    {"POST", "/api/ebpf/port-policies", addPortPolicy},
    {"DELETE", "/api/ebpf/port-policies", deletePortPolicy},
    {"GET", "/api/ebpf/port-policies/config", getPortPolicyConfig},
    {"PUT", "/api/ebpf/port-policies/config", updatePortPolicyConfig},
    {"GET", "/api/ebpf/egress-blocklist", [](const Call& c) { answerListing(c, "entries", c.m.ListEgressBlocklist(limitArg(c.query, 1000))); }},
    {"POST", "/api/ebpf/egress-blocklist", addEgress},
    {"DELETE", "/api/ebpf/egress-blocklist", deleteEgress},
};

// True when the manager exists and runs; otherwise answers 503.
bool requireRunning(const DataplaneOps* m, const Ex& ex) {
  if (m && m->IsRunning()) return true;
  Json j = Json::object();
  j["code"] = "EBPF_NOT_RUNNING";
  j["error"] = "eBPF dataplane is not running";
  writeJSON(ex, 503, j);
  return false;
}

}  // namespace

// The first character chooses the form. That is why x or 7 gives the fixed message, while text
// that opens like an array and breaks off gives the JSON parser's own error.
base::Result<std::vector<PortPolicyAPI>> parsePortPolicyBody(std::string_view body) {
  std::string_view s = base::TrimSpace(body);
  std::vector<PortPolicyAPI> out;
  if (s.empty()) return out;
  auto parsed = [&]() -> base::Result<Json> { return base::ParseJSON(s); };
  if (s.front() == '[') {
    auto j = parsed();
    if (!j.ok()) return j.error();
    if (auto e = decodeList(*j, out); !e.ok()) return e;
    return out;
  }
  if (s.front() == '{') {
    auto j = parsed();
    if (!j.ok()) return j.error();
    std::vector<PortPolicyAPI> listed;
    bool ok = true;
    base::ForEachField(*j, "policies", [&](const Json& v) {
      // A `policies` member that does not decode is not reported. The object is then read as a
      // single policy, so {"policies":7,"port":9} gives port 9.
      if (ok && !decodeList(v, listed).ok()) ok = false;
    });
    if (ok && !listed.empty()) return listed;
    // An empty list under `policies` also arrives here and gives one policy with port 0, not an
    // empty result; addPortPolicy then answers "port is required" for it.
    PortPolicyAPI one;
    if (auto e = FromJSON(*j, one); !e.ok()) return e;
    out.push_back(std::move(one));
    return out;
  }
  return base::Error("body is not valid JSON (expected object or array)");
}

int64_t ttlNanos(int64_t ttl_ms) {
  if (ttl_ms <= 0) return 0;
  // Dividing the maximum avoids the signed overflow that multiplying first would risk:
  // 9223372036854 ms is the largest value still multiplied, and one more gives the maximum.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  return ttl_ms > kMax ? std::numeric_limits<int64_t>::max() : ttl_ms * 1000000;
}

APIHandler::APIHandler(Manager* manager, std::shared_ptr<const void> owner,
                       std::shared_ptr<agent::runtime::WorkerPool> workers)
    : APIHandler(managerOps(manager), std::move(owner), std::move(workers)) {}

APIHandler::APIHandler(std::shared_ptr<DataplaneOps> ops, std::shared_ptr<const void> owner,
                       std::shared_ptr<agent::runtime::WorkerPool> workers) {
  auto s = std::make_shared<State>();
  s->manager = std::move(ops);
  s->owner = std::move(owner);
  // A null pool is replaced here, so Handle can submit without a check.
  s->workers = workers ? std::move(workers) : agent::api::AnalysisWorkers();
  state_ = std::move(s);
}

// Returns false for a path outside the prefix and leaves the exchange untouched; after true, an
// answer has been written or a job that writes one is queued. The prefix test looks for no slash,
// so /api/ebpfx is claimed and gets 404. The Host check comes before matching, so a foreign host
// gets 421 for unknown paths too.
bool APIHandler::Handle(const agent::api::HostRequest& req) {
  const std::string& path = req.path;
  if (path.size() < kPrefix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  if (refuseForeignHost(req.ex)) return true;
  const hs::Request& r = req.ex->request();
  const std::string method = r.method.empty() ? "GET" : r.method;
  const Route* route = nullptr;
  bool status = method == "GET" && path == "/api/ebpf/status";
  if (!status)
    for (const auto& rt : kRoutes)
      if (rt.method == method && rt.path == path) {
        route = &rt;
        break;
      }
  if (!status && !route) {
    writeEmpty(req.ex, 404);
    return true;
  }
  // The job owns what it uses: shared pointers to the state and the exchange, and a copy of the
  // query, because req need not live until the job runs. route may stay a bare pointer, since it
  // points into a static table.
  state_->workers->Submit([s = state_, ex = req.ex, route, query = req.rawQuery] {
    // A null route means the status route here, as unknown paths were answered 404 above. It must
    // come before requireRunning, so that status still answers 200 when there is no manager.
    if (!route) return writeJSON(ex, 200, ToJSON(s->manager ? s->manager->GetStatus() : Status{}));
    if (!requireRunning(s->manager.get(), ex)) return;
    hs::Request& in = ex->request();
    // The type is checked after the running state, so a POST of the wrong type gets 503 while the
    // dataplane is down and 415 while it runs. PUT and DELETE bodies are decoded whatever their
    // type.
    if (in.method == "POST" && !isJSONBody(in)) {
      Json j = Json::object();
      j["error"] = "content type must be application/json";
      return writeJSON(ex, 415, j);
    }
    route->fn(Call{*s->manager, ex, query, in.body});
  });
  return true;
}

}  // namespace quarn::ebpf::api
