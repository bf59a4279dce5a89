// Host telemetry pushed to the control plane's ingest endpoint.
//
// Run pushes one payload with everything at once, then a fast payload every
// second (metrics, packet events, trace events, enforcement records) and a
// medium payload every three seconds (host facts, status, connections,
// bandwidth, statistics, rule hit counts). Pushes run one at a time on Run's
// task; ticks that fall due meanwhile are merged. collectFast and
// collectMedium may also be called from other tasks beside Run.
//
// Keys travel in headers. They are never sent over plain http to a host
// other than loopback, only http and https are spoken, and redirects are not
// followed (a redirect would carry the keys to another host).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/control/hostinfo.h"
#include "internal/agent/telemetry/container_enricher.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/ebpf/dataplane/json_text.h"
#include "internal/ebpf/dataplane/manager.h"
#include "internal/httpget/httpget.h"

namespace quarn::agent::telemetry {

// The container fields of one trace event.
struct TraceContainerFields {
  std::string container_id, container_image, container_name;
  bool is_container = false, is_privileged = false;
  std::string k8s_pod, k8s_namespace;
};

// One list of the payload, written as its entries are collected: the JSON
// texts of the entries joined by commas. A record goes in through its own
// AppendJSON (json_text.h), so no document is built for it; the text is the
// document's, with invalid UTF-8 replaced as the payload's encoding does.
class PayloadList {
 public:
  // Appends a record; one that cannot be encoded is left out.
  template <class R>
  void Append(const R& record) {
    write([&](ebpf::JSONText& w) { AppendJSON(w, record); });
  }
  template <class List>
  void AppendAll(const List& records) {
    Expect(records.size());
    for (const auto& r : records) Append(r);
  }
  // About n more entries are coming: once the first of them is written,
  // room for all of them is made at its size, so that a long list is not
  // grown (and copied) again and again.
  void Expect(size_t n) { expect_ = n; }
  // Appends a document.
  void Add(const base::Json& doc) {
    write([&](ebpf::JSONText& w) { w.Value(doc); });
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The entries' texts joined by commas, without the brackets.
  std::string_view text() const { return text_; }

 private:
  template <class F>
  void write(F&& f) {
    const size_t mark = text_.size();
    if (count_ > 0) text_ += ',';
    ebpf::JSONText w(text_, ebpf::JSONText::Invalid::kReplace);
    f(w);
    if (!w.ok()) {
      text_.resize(mark);
      return;
    }
    ++count_;
    if (expect_ > 1) text_.reserve(text_.size() + (text_.size() - mark) * (expect_ - 1) * 9 / 8);
    expect_ = 0;
  }

  std::string text_;
  size_t count_ = 0, expect_ = 0;
};

// The entries parsed, as an array (for readers of single entries).
base::Json ToJSON(const PayloadList& l);

// What the push client uses of the runtime tracer and its policy engine.
// The tracer's adapter implements it: entries are the records' own JSON.
class TraceSource {
 public:
  virtual ~TraceSource() = default;
  virtual base::Json Status() const = 0;                // TraceStatus
  virtual base::Result<base::Json> Stats() const = 0;   // TraceStats
  // Appends the newest trace events to out (at most limit, oldest first,
  // kept by the tracer), each given its container fields by enrich (called
  // with the event's cgroup id) before it is encoded.
  using Enrich = std::function<void(uint64_t cgroupID, TraceContainerFields& fields)>;
  virtual void DrainRecentTraceEvents(int limit, const Enrich& enrich, PayloadList& out) const = 0;
  // Removes up to limit of the oldest enforcement records and appends them
  // to out.
  virtual void DrainEnforcementLog(int limit, PayloadList& out) = 0;
  // {policy_id, hit_count} of every enforcement policy.
  virtual std::vector<std::pair<uint32_t, uint64_t>> PolicyHits() const = 0;
};

struct PushPayload {
  std::optional<base::Json> host_info, ebpf_status, trace_status, metrics;
  PayloadList events, connections, bandwidth, trace_events;
  std::optional<base::Json> trace_stats;
  PayloadList enforcement;
  std::optional<base::Json> rule_stats;
};
// The payload's parts in their key order: one(key, document) for a single
// document (absent or null when left out), list(key, entries) for a
// PayloadList (empty when left out).
template <class One, class List>
void ForEachPayloadPart(const PushPayload& p, One&& one, List&& list) {
  one("host_info", p.host_info);
  one("ebpf_status", p.ebpf_status);
  one("trace_status", p.trace_status);
  one("metrics", p.metrics);
  list("events", p.events);
  list("connections", p.connections);
  list("bandwidth", p.bandwidth);
  list("trace_events", p.trace_events);
  one("trace_stats", p.trace_stats);
  list("enforcement", p.enforcement);
  one("rule_stats", p.rule_stats);  // an empty object stays: it means "no rules"
}
// The JSON text: keys in order, empty or absent values left out.
std::string PayloadText(const PushPayload& p);
// The same document parsed (for readers of single keys).
base::Json ToJSON(const PushPayload& p);

inline constexpr int kPushListLimit = 500;
inline constexpr std::string_view kIngestPath = "/api/internal/host/ingest";

// What tests and the host stream may replace.
struct PushOptions {
  ContainerSources containers;  // the engine socket and cgroup roots
  std::function<control::HostInfo(std::string_view kind)> hostInfo;  // empty: CollectHostInfo
  std::chrono::milliseconds fastInterval{1000};
  std::chrono::milliseconds mediumInterval{3000};
  std::chrono::milliseconds timeout{10000};
  std::string caFile;  // empty: the system's roots
};

class PushClient {
 public:
  PushClient(std::string serverURL, std::string apiKey, std::string listenAddr, std::shared_ptr<ebpf::Manager> ebpfMgr,
             std::shared_ptr<TraceSource> traceMgr, PushOptions opts = {});
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  std::string HostKey;
  std::string AgentName;

  void Run(const base::Context& ctx);
  void pushAll(const base::Context& ctx);
  void pushFast(const base::Context& ctx);
  void pushMedium(const base::Context& ctx);
  void collectFast(PushPayload& p);
  void collectMedium(PushPayload& p);
  void send(const base::Context& ctx, const PushPayload& p);
  void enrichTraceEvent(uint64_t cgroupID, TraceContainerFields& fields) const;

  ContainerEnricher& containers() { return containerEnricher_; }

 private:
  std::string serverURL_, apiKey_, listenAddr_;
  PushOptions opts_;
  ContainerEnricher containerEnricher_;
  std::shared_ptr<ebpf::Manager> ebpfMgr_;
  std::shared_ptr<TraceSource> traceMgr_;
  std::mutex sendMu_;  // the session is one handle
  httpget::Session session_;
};

}  // namespace quarn::agent::telemetry
