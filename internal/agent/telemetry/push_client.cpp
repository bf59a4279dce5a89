/*
 * Gathers host telemetry into a PushPayload, writes it as one JSON text and POSTs it to the ingest
 * path. Run starts the container enricher, pushes everything once and then loops on two
 * steady-clock deadlines. A push fills a fresh payload through collectFast, collectMedium or both
 * and hands it to send, which encodes it, applies the key rules and makes the request. Both data
 * sources are optional: a null pointer leaves that source's keys out. A push that fails is not
 * repeated; the next tick collects anew.
 */
#include "internal/agent/telemetry/push_client.h"

#include <atomic>

#include "internal/base/log.h"
#include "internal/ebpf/dataplane/records.h"
#include "internal/geo/ip.h"

namespace quarn::agent::telemetry {

namespace {

// A failed listing and an empty one both leave the key out, so a key present in rule_stats has at
// least one entry.
template <class T>
void PutList(base::Json& obj, const char* key, const ebpf::Listing<T>& l) {
  if (!l.error.ok() || l.items.empty()) return;
  base::Json arr = base::Json::array();
  for (const T& item : l.items) arr.push_back(ebpf::ToJSON(item));
  obj[key] = std::move(arr);
}

bool LoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (base::EqualFold(host, "localhost")) return true;
  auto ip = geo::ParseIP(host);
  if (!ip) return false;
  if (ip->Is4()) return ip->To4().bytes[0] == 127;
  // The IPv6 loopback is fifteen zero bytes and then a 1, so "::" passes this loop but fails the
  // last test.
  for (int i = 0; i < 15; ++i)
    if (ip->bytes[i] != 0) return false;
  return ip->bytes[15] == 1;
}

// Shared by every client in the process: after the first refusal, later ones stay silent.
std::atomic<bool> gPlainHTTPRefusalLogged{false};

}  // namespace

// Walks the parts twice, first to size the buffer, then to write. The 32 spare bytes per list
// cover its framing: "trace_events" needs 12 for the name and 6 for quotes, colon, brackets and
// comma.
std::string PayloadText(const PushPayload& p) {
  size_t listBytes = 0;
  ForEachPayloadPart(
      p, [](std::string_view, const std::optional<base::Json>&) {},
      [&](std::string_view, const PayloadList& l) { listBytes += l.text().size() + 32; });
  std::string out;
  out.reserve(16 * 1024 + listBytes);
  ebpf::JSONText w(out, ebpf::JSONText::Invalid::kReplace);
  w.BeginObject();
  auto one = [&](std::string_view k, const std::optional<base::Json>& v) {
    // An optional may hold a JSON null, which is left out like an absent one; an empty object is
    // written.
    if (!v || v->is_null()) return;
    w.Key(k);
    w.Value(*v);
  };
  auto list = [&](std::string_view k, const PayloadList& l) {
    if (l.empty()) return;
    w.Key(k);
    w.BeginArray();
    // The text is already encoded entries joined by commas, so it goes in raw; writing it as a
    // value would turn it into one quoted string.
    w.Raw(l.text());
    w.EndArray();
  };
  ForEachPayloadPart(p, one, list);
  w.EndObject();
  return out;
}

base::Json ToJSON(const PayloadList& l) {
  auto doc = base::ParseJSON("[" + std::string(l.text()) + "]");
  return doc.ok() ? std::move(doc.value()) : base::Json::array();
}

// Parsing the sent text keeps this view's order and omissions equal to what goes out.
base::Json ToJSON(const PushPayload& p) {
  auto doc = base::ParseJSON(PayloadText(p));
  return doc.ok() ? std::move(doc.value()) : base::Json::object();
}

// containerEnricher_ reads opts_, not the moved-from parameter, so opts_ must stay declared before
// it in the class.
PushClient::PushClient(std::string serverURL, std::string apiKey, std::string listenAddr,
                       std::shared_ptr<ebpf::Manager> ebpfMgr, std::shared_ptr<TraceSource> traceMgr, PushOptions opts)
    : serverURL_(std::move(serverURL)),
      apiKey_(std::move(apiKey)),
      listenAddr_(std::move(listenAddr)),
      opts_(std::move(opts)),
      containerEnricher_(opts_.containers),
      ebpfMgr_(std::move(ebpfMgr)),
      traceMgr_(std::move(traceMgr)),
      session_(5, std::chrono::seconds(60)) {}

// Leaves the fields untouched for cgroup 0 or an unknown cgroup. The id is cut to its first 12
// characters.
void PushClient::enrichTraceEvent(uint64_t cgroupID, TraceContainerFields& f) const {
  if (cgroupID == 0) return;
  auto c = containerEnricher_.Enrich(cgroupID);
  if (!c) return;
  f.container_id = c->ContainerID.substr(0, 12);
  f.container_image = c->ContainerImage;
  f.container_name = c->ContainerName;
  f.is_container = true;
  f.is_privileged = c->IsPrivileged;
  f.k8s_pod = c->K8sPod;
  f.k8s_namespace = c->K8sNamespace;
}

// A failed metrics read leaves the optional empty, which pushFast counts as nothing to send.
// Enforcement records leave the tracer here, so this payload alone carries them.
void PushClient::collectFast(PushPayload& p) {
  if (ebpfMgr_) {
    if (auto m = ebpfMgr_->ReadMetrics(); m.ok()) p.metrics = ebpf::ToJSON(m.value());
    p.events.AppendAll(ebpfMgr_->DrainRecentEvents(kPushListLimit));
  }
  if (traceMgr_) {
    traceMgr_->DrainRecentTraceEvents(
        kPushListLimit, [this](uint64_t id, TraceContainerFields& f) { enrichTraceEvent(id, f); }, p.trace_events);
    traceMgr_->DrainEnforcementLog(kPushListLimit, p.enforcement);
  }
}

void PushClient::collectMedium(PushPayload& p) {
  control::HostInfo info = opts_.hostInfo ? opts_.hostInfo("ebpf") : control::CollectHostInfo("ebpf");
  if (auto doc = base::ParseJSON(control::HostInfoJSON(info)); doc.ok()) p.host_info = std::move(doc.value());
  if (ebpfMgr_) p.ebpf_status = ebpf::ToJSON(ebpfMgr_->GetStatus());
  if (traceMgr_) p.trace_status = traceMgr_->Status();
  if (ebpfMgr_) {
    if (auto l = ebpfMgr_->ListConnections(kPushListLimit); l.error.ok()) p.connections.AppendAll(l.items);
    if (auto l = ebpfMgr_->ListBandwidth(kPushListLimit); l.error.ok()) p.bandwidth.AppendAll(l.items);
  }
  if (traceMgr_) {
    if (auto s = traceMgr_->Stats(); s.ok()) p.trace_stats = std::move(s.value());
  }
  // With neither source the key stays absent, which differs from the empty object sent when a
  // source reports nothing.
  if (ebpfMgr_ || traceMgr_) {
    base::Json rs = base::Json::object();
    if (ebpfMgr_) {
      PutList(rs, "blocklist", ebpfMgr_->ListBlocklist(0));
      PutList(rs, "allowlist", ebpfMgr_->ListAllowlist(0));
      PutList(rs, "port_policies", ebpfMgr_->ListPortPolicies(0));
      PutList(rs, "egress_blocklist", ebpfMgr_->ListEgressBlocklist(0));
    }
    if (traceMgr_) {
      base::Json hits = base::Json::array();
      for (auto [id, count] : traceMgr_->PolicyHits()) hits.push_back({{"policy_id", id}, {"hit_count", count}});
      if (!hits.empty()) rs["trace_policies"] = std::move(hits);
    }
    p.rule_stats = std::move(rs);
  }
}

void PushClient::pushAll(const base::Context& ctx) {
  PushPayload p;
  collectFast(p);
  collectMedium(p);
  send(ctx, p);
}

void PushClient::pushFast(const base::Context& ctx) {
  PushPayload p;
  collectFast(p);
  if (!p.metrics && p.events.empty() && p.trace_events.empty() && p.enforcement.empty()) return;
  send(ctx, p);
}

void PushClient::pushMedium(const base::Context& ctx) {
  PushPayload p;
  collectMedium(p);
  send(ctx, p);
}

void PushClient::send(const base::Context& ctx, const PushPayload& p) {
  std::string body;
  try {
    body = PayloadText(p);
  } catch (const std::exception&) {
    return;
  }
  const std::string url = serverURL_ + std::string(kIngestPath);
  httpget::Options o;
  o.method = "POST";
  o.body = std::move(body);
  o.headers.push_back("Content-Type: application/json");
  // An empty "Expect:" keeps libcurl from waiting for a 100 answer.
  o.headers.push_back("Expect:");
  // Set only when a key header is really added, so a client without keys may use plain http to any
  // host.
  bool keys = false;
  auto header = [&](const char* name, const std::string& value, bool key) {
    if (value.empty()) return;
    o.headers.push_back(std::string(name) + ": " + value);
    keys = keys || key;
  };
  header("X-Quarn-Host-Key", HostKey, true);
  header("X-Agent-Key", apiKey_, true);
  header("X-Quarn-Agent-Name", AgentName, false);
  header("X-Agent-Listen", listenAddr_, false);
  auto parts = httpget::SplitURL(url);
  if (!parts.ok()) return;  // the request cannot be built
  if (keys && parts.value().scheme == "http" && !LoopbackHost(parts.value().host)) {
    // exchange returns the old value, so of several concurrent refusals just one logs.
    if (!gPlainHTTPRefusalLogged.exchange(true)) {
      base::Log("[push] refusing to send keys over plain http to " + parts.value().host);
    }
    return;
  }
  o.timeout = opts_.timeout;
  // With no redirects followed, a 302 comes back as the status and is logged below.
  o.maxRedirects = 0;
  o.protocols = "http,https";
  o.noProxy = true;
  o.caFile = opts_.caFile;
  o.ctx = ctx;
  // Held for the whole request, so concurrent senders queue; encoding is done before it.
  std::lock_guard lock(sendMu_);
  auto res = session_.Do(url, o, {});
  if (!res.ok()) {
    base::Log("[push] server unreachable: " + res.error().message());
    return;
  }
  if (res.value().status != 200 && res.value().status != 204) {
    base::Log("[push] server returned " + std::to_string(res.value().status));
  }
}

// Deadlines count from before the first push. If that takes 2500 ms at a 1000 ms interval, one
// fast push follows at once and the next is due at 3000. Intervals must be above zero, or advance
// never ends.
void PushClient::Run(const base::Context& ctx) {
  containerEnricher_.Start(ctx);
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto nextFast = start + opts_.fastInterval;
  auto nextMedium = start + opts_.mediumInterval;
  pushAll(ctx);
  // A tick that falls due during a push runs once right after it; further
  // ticks of the same kind in that time are dropped.
  auto advance = [](clock::time_point& next, clock::time_point now, std::chrono::milliseconds every) {
    while (next <= now) next += every;
  };
  while (!ctx.Cancelled()) {
    const auto wake = std::min(nextFast, nextMedium);
    const auto now = clock::now();
    if (wake > now && !ctx.WaitFor(wake - now)) return;
    // One reading serves both checks, so when both are due the fast push goes first. A medium tick
    // that falls due during it is taken on the next turn, without waiting.
    const auto due = clock::now();
    if (nextFast <= due) {
      advance(nextFast, due, opts_.fastInterval);
      pushFast(ctx);
    }
    if (ctx.Cancelled()) return;
    if (nextMedium <= due) {
      advance(nextMedium, due, opts_.mediumInterval);
      pushMedium(ctx);
    }
  }
}

}  // namespace quarn::agent::telemetry
