// SSEHandler: the server-sent-events stream /api/ebpf/stream, pushing the
// dataplane's and the tracer's live state (status, metrics, packet events,
// connections, bandwidth, trace events, trace statistics, enforcement log).
// Built always: either manager may be absent; with neither the stream
// carries status frames ({}) and heartbeats only.
//
// Each client has its own channel set and one counter that numbers the
// frames and counts the ticks (SSEFrames). One writer thread per handler
// builds every stream's frames (never on an I/O thread) and writes them with
// one write per burst and per tick, without waiting for the wire. A stream's
// writes are sequential: a tick that falls due while a write is still
// pending is merged into one tick after it, so nothing piles up for a slow
// client, and a slow client never delays the others. At most
// SSEOptions::maxStreams streams are open at once. A stream ends when its
// client goes away, when the server shuts down, or on Stop.
//
// Like every host-API router, the stream answers only requests that pass
// hostAllowed (answer.h).
//
// Cross-origin reads are granted to loopback origins only: the stream shows
// live connections and addresses.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/api/handler.h"
#include "internal/base/json.h"
#include "internal/ebpf/dataplane/manager.h"
#include "internal/ebpf/trace/trace_manager.h"

namespace quarn::ebpf::api {

// Channel names, in the order of their bits.
inline constexpr std::array<std::string_view, 8> sseChannels = {"metrics", "events", "connections", "bandwidth",
                                                                "status",  "trace",  "stats",       "enforcement"};
enum Channel : uint32_t {
  kMetrics = 1u << 0,
  kEvents = 1u << 1,
  kConnections = 1u << 2,
  kBandwidth = 1u << 3,
  kStatus = 1u << 4,
  kTrace = 1u << 5,
  kStats = 1u << 6,
  kEnforcement = 1u << 7,
};
inline constexpr uint32_t kDataplaneChannels = kMetrics | kEvents | kConnections | kBandwidth;
inline constexpr uint32_t kTraceChannels = kTrace | kStats | kEnforcement;

// The channel set of a `channels` value: split on ",", each part trimmed
// and lower-cased, unknown names dropped. None left (or no value): the
// default set, the dataplane channels when it is present, the tracer's when
// it is present, and status always.
uint32_t parseChannels(const std::optional<std::string>& value, bool haveDataplane, bool haveTrace);

// What the frames carry, read anew for every frame.
class SSESources {
 public:
  virtual ~SSESources() = default;
  virtual bool hasDataplane() const = 0;
  virtual bool hasTrace() const = 0;
  // {"ebpf": ..., "trace": ...} with the parts present; {} with neither.
  virtual base::Json status() = 0;
  // Nothing: the read or listing failed, or (events, trace, enforcement)
  // there is nothing to show.
  virtual std::optional<base::Json> metrics() = 0;
  virtual std::optional<base::Json> events() = 0;
  virtual std::optional<base::Json> connections() = 0;
  virtual std::optional<base::Json> bandwidth() = 0;
  virtual std::optional<base::Json> traceEvents() = 0;
  virtual base::Json stats() = 0;
  virtual std::optional<base::Json> enforcement() = 0;
  // Appends the frame text of events(), traceEvents() or enforcement(), the
  // long lists, to out: kNone when there is nothing to show, kFailed when
  // the value cannot be encoded (out unchanged in both), else kWritten. By
  // default the value's JSON text; the manager sources write the records
  // straight to text.
  enum class Text { kNone, kWritten, kFailed };
  virtual Text appendEvents(std::string& out);
  virtual Text appendTraceEvents(std::string& out);
  virtual Text appendEnforcement(std::string& out);
};

// The sources over the two managers (either may be null): 200 packet
// events, connections and bandwidth entries, 500 trace events and log
// entries.
std::shared_ptr<SSESources> managerSources(Manager* dataplane, trace::TraceManager* trace,
                                           std::shared_ptr<const void> owner = nullptr);

// One client's frames. Not thread-safe: one task uses it.
class SSEFrames {
 public:
  SSEFrames(uint32_t channels, SSESources& sources) : channels_(channels), src_(sources) {}

  // The first frames: status, metrics, events, connections, bandwidth,
  // trace, stats, enforcement, each when selected and present.
  std::string Burst();
  // One tick: the counter goes up by one; metrics, events, trace and
  // enforcement; connections, bandwidth and stats when the counter is then
  // divisible by 3; status when it is then divisible by 5; the heartbeat.
  std::string Tick();

  uint64_t counter() const { return counter_; }

 private:
  bool on(uint32_t c) const;
  // Uses up a number; writes the frame when the value encodes.
  void frame(std::string& out, std::string_view channel, const std::optional<base::Json>& value);
  void frameText(std::string& out, std::string_view channel, SSESources::Text (SSESources::*append)(std::string&));

  uint32_t channels_;
  SSESources& src_;
  uint64_t counter_ = 0;
  size_t lastSize_ = 0;  // of the last burst or tick: the next one's room
};

// The Access-Control-Allow-Origin an Origin earns: the origin itself for a
// loopback host (localhost, 127.0.0.0/8, [::1]; any scheme and port),
// nothing otherwise.
std::optional<std::string> allowedOrigin(std::string_view origin);

// Streams open at once, at most; one more is answered 503 {"error":
// kTooManyStreamsError}.
inline constexpr int kDefaultMaxStreams = 16;
inline constexpr std::string_view kTooManyStreamsError = "too many event streams";

struct SSEOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  int maxStreams = kDefaultMaxStreams;  // 0 or less: the default
};

class SSEHandler : public agent::api::HostRouter {
 public:
  // Either manager may be null. owner keeps them alive as long as any
  // stream runs.
  SSEHandler(Manager* dataplane, trace::TraceManager* trace, std::shared_ptr<const void> owner = nullptr,
             SSEOptions opt = {});
  // A handler over other sources (tests, benchmarks).
  SSEHandler(std::shared_ptr<SSESources> sources, SSEOptions opt);
  // Stops every stream.
  ~SSEHandler() override;

  bool Handle(const agent::api::HostRequest& req) override;

  // Ends every stream and waits until their tasks let go of the sources.
  // Streams that start afterwards end at once.
  void Stop();
  // Streams open now.
  int ActiveStreams() const;

  struct Registry;

 private:
  std::shared_ptr<SSESources> sources_;
  SSEOptions opt_;
  std::shared_ptr<Registry> reg_;
};

}  // namespace quarn::ebpf::api
