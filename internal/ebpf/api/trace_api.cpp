/*
 * Matches trace requests against a constant table and answers them from the tracer as JSON. Handle
 * picks the table entry on the calling thread, then queues a worker job that wraps the tracer, the
 * exchange, the query and the path in a Call and runs the entry's function on it. The handler's
 * state does not change after construction and is shared with the queued jobs, so the owner it
 * holds outlives the router if jobs are still waiting.
 */
#include "internal/ebpf/api/trace_api.h"

#include <charconv>
#include <climits>

#include "internal/base/text.h"
#include "internal/ebpf/api/answer.h"

namespace quarn::ebpf::api {

namespace hs = agent::httpserver;
using base::Json;
using Ex = std::shared_ptr<hs::Exchange>;

struct TraceAPIHandler::State {
  trace::TraceManager* trace = nullptr;
  std::shared_ptr<const void> owner;
  std::shared_ptr<agent::runtime::WorkerPool> workers;
};

namespace {

constexpr std::string_view kPrefix = "/api/ebpf/trace";
constexpr std::string_view kPolicyPrefix = "/api/ebpf/trace/policies/";

// Borrows from the worker job that builds it, so a route function may use it only until it returns
// and must not store it.
struct Call {
  trace::TraceManager& t;
  const Ex& ex;
  std::string_view query;
  std::string_view path;
};

// An unknown or info min_severity gives 0 and takes the same path as none at all.
// DrainRecentTraceEvents leaves the events in place: the tests read the same five twice.
void events(const Call& c) {
  int limit = traceQueryInt(c.query);
  uint32_t min = traceQuerySeverity(c.query);
  auto list = min > 0 ? c.t.FilterRecentEvents("", min, limit) : c.t.DrainRecentTraceEvents(limit);
  writeJSON(c.ex, 200, jsonList(list));
}

// Each category becomes a plain function that fits RouteFn. The names below are arrays because a
// string literal cannot be a template argument.
template <const char* Category>
void categoryEvents(const Call& c) {
  writeJSON(c.ex, 200, jsonList(c.t.FilterRecentEvents(Category, traceQuerySeverity(c.query), traceQueryInt(c.query))));
}
constexpr char kProcess[] = "process", kFile[] = "file", kNetwork[] = "network", kSecurity[] = "security";

void config(const Call& c) {
  auto cfg = c.t.GetConfig();
  if (!cfg.ok()) return writeError(c.ex, 500, cfg.error().message());
  writeJSON(c.ex, 200, ToJSON(*cfg));
}

void policy(const Call& c) {
  auto id = extractPolicyID(c.path.substr(kPolicyPrefix.size()));
  if (!id) return writeError(c.ex, 400, "invalid policy id");
  auto p = c.t.policyEngine().GetPolicy(*id);
  if (!p.ok()) return writeError(c.ex, 404, "policy " + std::to_string(*id) + " not found");
  writeJSON(c.ex, 200, ToJSON(*p));
}

void enforcementLog(const Call& c) {
  int limit = traceQueryInt(c.query);
  writeJSON(c.ex, 200, jsonList(c.t.policyEngine().GetEnforcementLog(limit)));
}

using RouteFn = void (*)(const Call&);
struct Route {
  std::string_view method, path;
  bool prefix;  // the path is followed by an id
  RouteFn fn;
};

// Entries are tried in order. /policies/ with nothing after it misses the exact /policies entry
// and lands on the prefix entry, which answers 400.
const Route kRoutes[] = {
    {"GET", "/api/ebpf/trace/status", false, [](const Call& c) { writeJSON(c.ex, 200, ToJSON(c.t.Status())); }},
    {"GET", "/api/ebpf/trace/config", false, config},
    {"GET", "/api/ebpf/trace/events", false, events},
    {"GET", "/api/ebpf/trace/events/process", false, categoryEvents<kProcess>},
    {"GET", "/api/ebpf/trace/events/file", false, categoryEvents<kFile>},
    {"GET", "/api/ebpf/trace/events/network", false, categoryEvents<kNetwork>},
    {"GET", "/api/ebpf/trace/events/security", false, categoryEvents<kSecurity>},
    {"GET", "/api/ebpf/trace/stats", false, [](const Call& c) { writeJSON(c.ex, 200, ToJSON(c.t.GetStats())); }},
    {"GET", "/api/ebpf/trace/types", false, [](const Call& c) { writeJSON(c.ex, 200, jsonList(trace::EventTypeList())); }},
    {"GET", "/api/ebpf/trace/policies", false,
     [](const Call& c) { writeJSON(c.ex, 200, jsonList(c.t.policyEngine().ListPolicies())); }},
    {"GET", kPolicyPrefix, true, policy},
    {"GET", "/api/ebpf/trace/enforcement-log", false, enforcementLog},
    {"DELETE", "/api/ebpf/trace/enforcement-log", false,
     [](const Call& c) {
       c.t.policyEngine().ClearEnforcementLog();
       writeJSON(c.ex, 200, Json{{"status", "cleared"}});
     }},
};

}  // namespace

// The range check keeps the cast to int from overflowing: limit=99999999999 is above 2147483647
// and gives 200, as do -5 and abc.
int traceQueryInt(std::string_view rawQuery) {
  int64_t v = queryInt(rawQuery, "limit", 0);
  return v > 0 && v <= INT32_MAX ? static_cast<int>(v) : 200;
}

uint32_t traceQuerySeverity(std::string_view rawQuery) {
  auto v = queryValue(rawQuery, "min_severity");
  return v ? trace::severityLevel(base::ToLower(*v)) : 0;
}

std::optional<uint32_t> extractPolicyID(std::string_view rest) {
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  uint32_t id = 0;
  // from_chars skips no blanks and reports overflow, so " 3" and 4294967296 fail; for 3x it stops
  // at the x, short of the end, which fails too.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (ec != std::errc() || end != rest.data() + rest.size() || id == 0) return std::nullopt;
  return id;
}

TraceAPIHandler::TraceAPIHandler(trace::TraceManager* trace, std::shared_ptr<const void> owner,
                                 std::shared_ptr<agent::runtime::WorkerPool> workers) {
  auto s = std::make_shared<State>();
  s->trace = trace;
  s->owner = std::move(owner);
  s->workers = workers ? std::move(workers) : agent::api::AnalysisWorkers();
  state_ = std::move(s);
}

bool TraceAPIHandler::Handle(const agent::api::HostRequest& req) {
  const std::string& path = req.path;
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  if (refuseForeignHost(req.ex)) return true;
  const std::string& m = req.ex->request().method;
  const std::string_view method = m.empty() ? std::string_view("GET") : std::string_view(m);
  const Route* route = nullptr;
  for (const auto& rt : kRoutes) {
    bool pathMatches = rt.prefix ? path.compare(0, rt.path.size(), rt.path) == 0 : path == rt.path;
    // Methods compare case-sensitively, so "get" misses and ends as a 404.
    if (pathMatches && rt.method == method) {
      route = &rt;
      break;
    }
  }
  if (!route || !state_->trace) {
    // The miss carries no content type.
    hs::Response r;
    r.status = 404;
    r.body = R"({"error":"not found"})";
    req.ex->Respond(std::move(r));
    return true;
  }
  // The job may run after Handle has returned, so the query and path are copied rather than
  // referenced from req. route can stay a pointer because the table is static.
  state_->workers->Submit([s = state_, ex = req.ex, route, query = req.rawQuery, path = req.path] {
    route->fn(Call{*s->trace, ex, query, path});
  });
  return true;
}

}  // namespace quarn::ebpf::api
