#include "internal/ebpf/api/sse.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "internal/base/split.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/ebpf/api/answer.h"

namespace quarn::ebpf::api {

namespace hs = agent::httpserver;
using base::Json;
using Ex = std::shared_ptr<hs::Exchange>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kStreamPath = "/api/ebpf/stream";
// Nice value of the stream tasks (Linux applies it to the one thread).
constexpr int kStreamNice = 10;

class managerSourcesImpl final : public SSESources {
 public:
  managerSourcesImpl(Manager* m, trace::TraceManager* t, std::shared_ptr<const void> owner)
      : m_(m), t_(t), owner_(std::move(owner)) {}

  bool hasDataplane() const override { return m_ != nullptr; }
  bool hasTrace() const override { return t_ != nullptr; }

  Json status() override {
    Json j = Json::object();
    if (m_) j["ebpf"] = ToJSON(m_->GetStatus());
    if (t_) j["trace"] = ToJSON(t_->Status());
    return j;
  }
  std::optional<Json> metrics() override {
    auto r = m_->ReadMetrics();
    if (!r.ok()) return std::nullopt;
    return ToJSON(*r);
  }
  std::optional<Json> events() override {
    auto ev = m_->DrainRecentEvents(200);
    if (ev.empty()) return std::nullopt;
    return countedList("events", ev);
  }
  std::optional<Json> connections() override {
    auto l = m_->ListConnections(200);
    if (!l.error.ok()) return std::nullopt;
    return countedList("connections", l.items);
  }
  std::optional<Json> bandwidth() override {
    auto l = m_->ListBandwidth(200);
    if (!l.error.ok()) return std::nullopt;
    return countedList("entries", l.items);
  }
  std::optional<Json> traceEvents() override {
    auto ev = t_->DrainRecentTraceEvents(500);
    if (ev.empty()) return std::nullopt;
    return jsonList(ev);
  }
  Json stats() override { return ToJSON(t_->GetStats()); }
  std::optional<Json> enforcement() override {
    auto log = t_->policyEngine().GetEnforcementLog(500);
    if (log.empty()) return std::nullopt;
    return jsonList(log);
  }
  Text appendEvents(std::string& out) override {
    auto ev = m_->DrainRecentEvents(200);
    if (ev.empty()) return Text::kNone;
    return appendCountedListText(out, "events", ev) ? Text::kWritten : Text::kFailed;
  }
  Text appendTraceEvents(std::string& out) override {
    auto ev = t_->DrainRecentTraceEvents(500);
    if (ev.empty()) return Text::kNone;
    return appendListText(out, ev) ? Text::kWritten : Text::kFailed;
  }
  Text appendEnforcement(std::string& out) override {
    auto log = t_->policyEngine().GetEnforcementLog(500);
    if (log.empty()) return Text::kNone;
    return appendListText(out, log) ? Text::kWritten : Text::kFailed;
  }

 private:
  Manager* m_;
  trace::TraceManager* t_;
  std::shared_ptr<const void> owner_;
};

// Appends the value's JSON text.
SSESources::Text appendValue(std::string& out, const std::optional<Json>& value) {
  if (!value) return SSESources::Text::kNone;
  const size_t start = out.size();
  JSONText w(out);
  w.Value(*value);
  if (w.ok()) return SSESources::Text::kWritten;
  out.resize(start);
  return SSESources::Text::kFailed;
}

bool loopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

void addCORS(hs::Headers& h, const hs::Request& req) {
  if (auto origin = req.header("Origin"))
    if (auto allowed = allowedOrigin(*origin)) h.push_back({"Access-Control-Allow-Origin", *allowed});
  h.push_back({"Vary", "Origin"});
  h.push_back({"Access-Control-Allow-Methods", "GET, OPTIONS"});
  h.push_back({"Access-Control-Allow-Headers", "Cache-Control, Last-Event-ID"});
}

}  // namespace

SSESources::Text SSESources::appendEvents(std::string& out) { return appendValue(out, events()); }
SSESources::Text SSESources::appendTraceEvents(std::string& out) { return appendValue(out, traceEvents()); }
SSESources::Text SSESources::appendEnforcement(std::string& out) { return appendValue(out, enforcement()); }

std::shared_ptr<SSESources> managerSources(Manager* dataplane, trace::TraceManager* trace,
                                           std::shared_ptr<const void> owner) {
  return std::make_shared<managerSourcesImpl>(dataplane, trace, std::move(owner));
}

uint32_t parseChannels(const std::optional<std::string>& value, bool haveDataplane, bool haveTrace) {
  uint32_t set = 0;
  if (value) {
    for (const std::string& part : base::SplitTrimmed(*value, ',')) {
      std::string name = base::ToLower(part);
      for (size_t i = 0; i < sseChannels.size(); ++i)
        if (sseChannels[i] == name) set |= 1u << i;
    }
  }
  if (set != 0) return set;
  set = kStatus;
  if (haveDataplane) set |= kDataplaneChannels;
  if (haveTrace) set |= kTraceChannels;
  return set;
}

std::optional<std::string> allowedOrigin(std::string_view origin) {
  auto u = base::ParseURL(origin);
  if (!u.ok() || u->scheme.empty() || u->host.empty() || !u->user.empty() || !u->rawQuery.empty() ||
      !u->fragment.empty() || !(u->path.empty() || u->path == "/"))
    return std::nullopt;
  if (!loopbackHost(u->Hostname())) return std::nullopt;
  return std::string(origin);
}

// ---- frames ----

bool SSEFrames::on(uint32_t c) const {
  if (!(channels_ & c)) return false;
  if (c & kDataplaneChannels) return src_.hasDataplane();
  if (c & kTraceChannels) return src_.hasTrace();
  return true;
}

void SSEFrames::frame(std::string& out, std::string_view channel, const std::optional<Json>& value) {
  if (!value) return;
  ++counter_;
  const size_t start = out.size();
  out += "event: ";
  out += channel;
  out += "\nid: ";
  out += std::to_string(counter_);
  out += "\ndata: ";
  try {
    // Straight into the frame text: a tick is mostly these bytes.
    nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(out), ' ');
    s.dump(*value, false, false, 0);
  } catch (const std::exception&) {
    out.resize(start);  // nothing written; the number stays used
    return;
  }
  out += "\n\n";
}

void SSEFrames::frameText(std::string& out, std::string_view channel,
                          SSESources::Text (SSESources::*append)(std::string&)) {
  const size_t start = out.size();
  out += "event: ";
  out += channel;
  out += "\nid: ";
  out += std::to_string(counter_ + 1);
  out += "\ndata: ";
  switch ((src_.*append)(out)) {
    case SSESources::Text::kNone: out.resize(start); return;
    case SSESources::Text::kFailed:  // nothing written; the number stays used
      out.resize(start);
      ++counter_;
      return;
    case SSESources::Text::kWritten: break;
  }
  ++counter_;
  out += "\n\n";
}

std::string SSEFrames::Burst() {
  std::string out;
  out.reserve(lastSize_);
  if (on(kStatus)) frame(out, "status", src_.status());
  if (on(kMetrics)) frame(out, "metrics", src_.metrics());
  if (on(kEvents)) frameText(out, "events", &SSESources::appendEvents);
  if (on(kConnections)) frame(out, "connections", src_.connections());
  if (on(kBandwidth)) frame(out, "bandwidth", src_.bandwidth());
  if (on(kTrace)) frameText(out, "trace", &SSESources::appendTraceEvents);
  if (on(kStats)) frame(out, "stats", src_.stats());
  if (on(kEnforcement)) frameText(out, "enforcement", &SSESources::appendEnforcement);
  lastSize_ = out.size();
  return out;
}

std::string SSEFrames::Tick() {
  std::string out;
  out.reserve(lastSize_);
  ++counter_;
  if (on(kMetrics)) frame(out, "metrics", src_.metrics());
  if (on(kEvents)) frameText(out, "events", &SSESources::appendEvents);
  if (on(kTrace)) frameText(out, "trace", &SSESources::appendTraceEvents);
  if (on(kEnforcement)) frameText(out, "enforcement", &SSESources::appendEnforcement);
  if (counter_ % 3 == 0) {
    if (on(kConnections)) frame(out, "connections", src_.connections());
    if (on(kBandwidth)) frame(out, "bandwidth", src_.bandwidth());
    if (on(kStats)) frame(out, "stats", src_.stats());
  }
  if (counter_ % 5 == 0 && on(kStatus)) frame(out, "status", src_.status());
  out += ": hb ";
  out += std::to_string(counter_);
  out += "\n\n";
  lastSize_ = out.size();
  return out;
}

// ---- streams ----

namespace {

// One stream's wake-ups: a finished write or Stop.
struct Client {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool flushed = false, ok = false;
};

}  // namespace

struct SSEHandler::Registry {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<std::shared_ptr<Client>> clients;

  bool join(const std::shared_ptr<Client>& c) {
    std::lock_guard lk(mu);
    if (stopping) return false;
    clients.insert(c);
    return true;
  }
  void leave(const std::shared_ptr<Client>& c) {
    std::lock_guard lk(mu);
    clients.erase(c);
    cv.notify_all();
  }
};

namespace {

// Writes one burst or tick and waits until it is on the wire; false when
// the client is gone or the stream is stopped.
bool flush(const std::shared_ptr<Client>& c, const Ex& ex, std::string data) {
  {
    std::lock_guard lk(c->mu);
    c->flushed = false;
  }
  ex->Write(std::move(data), [c](bool ok) {
    std::lock_guard lk(c->mu);
    c->flushed = true;
    c->ok = ok;
    c->cv.notify_all();
  });
  std::unique_lock lk(c->mu);
  c->cv.wait(lk, [&] { return c->flushed || c->stop; });
  return c->flushed && c->ok && !c->stop;
}

// Waits until `when`; false when stopped.
bool sleepUntil(const std::shared_ptr<Client>& c, Clock::time_point when) {
  std::unique_lock lk(c->mu);
  return !c->cv.wait_until(lk, when, [&] { return c->stop; });
}

void streamLoop(const std::shared_ptr<Client>& c, const Ex& ex, SSESources& src, uint32_t channels,
                Clock::duration interval) {
  SSEFrames frames(channels, src);
  if (!flush(c, ex, frames.Burst())) return;
  Clock::time_point next = Clock::now() + interval;
  for (;;) {
    if (!sleepUntil(c, next) || ex->ClientGone()) return;
    if (!flush(c, ex, frames.Tick())) return;
    // Ticks that fell due during a slow write merge into one, taken now.
    next += interval;
    if (Clock::time_point now = Clock::now(); next < now) next = now;
  }
}

}  // namespace

SSEHandler::SSEHandler(Manager* dataplane, trace::TraceManager* trace, std::shared_ptr<const void> owner,
                       SSEOptions opt)
    : SSEHandler(managerSources(dataplane, trace, std::move(owner)), opt) {}

SSEHandler::SSEHandler(std::shared_ptr<SSESources> sources, SSEOptions opt)
    : sources_(std::move(sources)), opt_(opt), reg_(std::make_shared<Registry>()) {
  if (opt_.interval <= std::chrono::nanoseconds::zero()) opt_.interval = std::chrono::seconds(1);
}

SSEHandler::~SSEHandler() { Stop(); }

void SSEHandler::Stop() {
  std::unique_lock lk(reg_->mu);
  reg_->stopping = true;
  for (const auto& c : reg_->clients) {
    std::lock_guard ck(c->mu);
    c->stop = true;
    c->cv.notify_all();
  }
  reg_->cv.wait(lk, [&] { return reg_->clients.empty(); });
}

int SSEHandler::ActiveStreams() const {
  std::lock_guard lk(reg_->mu);
  return static_cast<int>(reg_->clients.size());
}

bool SSEHandler::Handle(const agent::api::HostRequest& req) {
  if (req.path != kStreamPath) return false;
  const Ex& ex = req.ex;
  const hs::Request& in = ex->request();
  const std::string method = in.method.empty() ? "GET" : in.method;
  if (method == "OPTIONS") {
    hs::Response r;
    r.status = 204;
    addCORS(r.headers, in);
    ex->Respond(std::move(r));
    return true;
  }
  if (method != "GET") {
    writeEmpty(ex, 405);
    return true;
  }
  uint32_t channels =
      parseChannels(queryValue(req.rawQuery, "channels"), sources_->hasDataplane(), sources_->hasTrace());
  hs::Headers h = {{"Content-Type", "text/event-stream"},
                   {"Cache-Control", "no-cache, no-store, must-revalidate"},
                   {"Connection", "keep-alive"},
                   {"X-Accel-Buffering", "no"}};
  addCORS(h, in);
  ex->StartEndlessStream(200, std::move(h));

  auto c = std::make_shared<Client>();
  if (!reg_->join(c)) {
    ex->End();
    return true;
  }
  auto interval = std::chrono::duration_cast<Clock::duration>(opt_.interval);
  try {
    std::thread([reg = reg_, c, ex = Ex(ex), src = sources_, channels, interval]() mutable {
      // Frames are bulk work: requests of the API go first.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kStreamNice);
      streamLoop(c, ex, *src, channels, interval);
      ex->End();
      ex.reset();
      src.reset();
      reg->leave(c);
    }).detach();
  } catch (const std::exception&) {
    ex->End();
    reg_->leave(c);
  }
  return true;
}

}  // namespace quarn::ebpf::api
