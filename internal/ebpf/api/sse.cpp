#include "internal/ebpf/api/sse.h"

#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <thread>
#include <vector>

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

// One open stream. The writer thread alone builds its frames; `writing`,
// `gone` and `due` change under the registry's lock.
struct Client {
  Client(Ex e, uint32_t channels, SSESources& src) : ex(std::move(e)), frames(channels, src) {}
  Ex ex;
  SSEFrames frames;
  bool burstSent = false;
  bool writing = false;  // a burst or tick is on its way to the client
  bool gone = false;     // a write failed: the client went away
  Clock::time_point due;
};

}  // namespace

// Every open stream, served by one writer thread. The thread wakes when the
// earliest stream falls due, builds the frames of the streams due (outside
// the lock, so joining never waits for frame building) and hands each to its
// connection without waiting; a stream's next tick falls due only once its
// last write is on the wire, so a slow client holds one write at a time and
// its missed ticks merge into one.
struct SSEHandler::Registry : std::enable_shared_from_this<SSEHandler::Registry> {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<std::shared_ptr<Client>> clients;
  Clock::duration interval{};
  int maxStreams = 0;
  std::thread writer;
  // The frames' sources, kept for as long as the writer may build a frame:
  // the handler itself can go away on the writer thread (below).
  std::shared_ptr<SSESources> sources;

  // The connection's answer to one write: the next tick falls due an
  // interval after the last one, or now when that has already passed.
  void written(const std::shared_ptr<Client>& c, bool ok) {
    std::lock_guard lk(mu);
    c->writing = false;
    if (!ok) c->gone = true;
    c->due += interval;
    if (Clock::time_point now = Clock::now(); c->due < now) c->due = now;
    cv.notify_all();
  }

  void run() {
    // Frames are bulk work: requests of the API go first.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kStreamNice);
    // Write answers may come after the handler is gone: they hold the registry.
    const std::shared_ptr<Registry> self = shared_from_this();
    std::vector<std::shared_ptr<Client>> due, ended;
    std::unique_lock lk(mu);
    while (!stopping) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto it = clients.begin(); it != clients.end();) {
        const auto& c = *it;
        if (c->gone || (!c->writing && c->ex->ClientGone())) {
          ended.push_back(c);
          it = clients.erase(it);
          continue;
        }
        if (!c->writing) {
          if (c->due <= now) {
            c->writing = true;
            due.push_back(c);
          } else if (!next || c->due < *next) {
            next = c->due;
          }
        }
        ++it;
      }
      if (due.empty() && ended.empty()) {
        if (next) cv.wait_until(lk, *next);
        else cv.wait(lk);
        continue;
      }
      lk.unlock();
      for (const auto& c : ended) c->ex->End();
      ended.clear();
      for (const auto& c : due) {
        std::string data = c->burstSent ? c->frames.Tick() : c->frames.Burst();
        c->burstSent = true;
        c->ex->Write(std::move(data), [self, c](bool ok) { self->written(c, ok); });
      }
      due.clear();
      lk.lock();
    }
    // Stopping: every stream ends here.
    std::vector<std::shared_ptr<Client>> all(clients.begin(), clients.end());
    clients.clear();
    lk.unlock();
    for (const auto& c : all) c->ex->End();
    lk.lock();
    cv.notify_all();
  }
};

SSEHandler::SSEHandler(Manager* dataplane, trace::TraceManager* trace, std::shared_ptr<const void> owner,
                       SSEOptions opt)
    : SSEHandler(managerSources(dataplane, trace, std::move(owner)), opt) {}

SSEHandler::SSEHandler(std::shared_ptr<SSESources> sources, SSEOptions opt)
    : sources_(std::move(sources)), opt_(opt), reg_(std::make_shared<Registry>()) {
  reg_->sources = sources_;
  if (opt_.interval <= std::chrono::nanoseconds::zero()) opt_.interval = std::chrono::seconds(1);
  if (opt_.maxStreams <= 0) opt_.maxStreams = kDefaultMaxStreams;
  reg_->interval = std::chrono::duration_cast<Clock::duration>(opt_.interval);
  reg_->maxStreams = opt_.maxStreams;
}

SSEHandler::~SSEHandler() { Stop(); }

void SSEHandler::Stop() {
  std::thread writer;
  {
    std::lock_guard lk(reg_->mu);
    reg_->stopping = true;
    reg_->cv.notify_all();
    writer = std::move(reg_->writer);
  }
  // The writer drops the last hold on an ended stream's connection, and with
  // it, at times, the server and this handler: it then ends by itself, as
  // `stopping` is set and the registry is its own.
  if (writer.joinable()) {
    if (writer.get_id() == std::this_thread::get_id()) {
      writer.detach();
    } else {
      writer.join();
    }
  }
  // Streams the writer never saw (it had not started) end here.
  std::vector<std::shared_ptr<Client>> left;
  {
    std::lock_guard lk(reg_->mu);
    left.assign(reg_->clients.begin(), reg_->clients.end());
    reg_->clients.clear();
  }
  for (const auto& c : left) c->ex->End();
}

int SSEHandler::ActiveStreams() const {
  std::lock_guard lk(reg_->mu);
  return static_cast<int>(reg_->clients.size());
}

bool SSEHandler::Handle(const agent::api::HostRequest& req) {
  if (req.path != kStreamPath) return false;
  const Ex& ex = req.ex;
  if (refuseForeignHost(ex)) return true;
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
  auto c = std::make_shared<Client>(ex, channels, *sources_);
  // The stream's head goes out before the writer can queue its burst.
  hs::Headers h = {{"Content-Type", "text/event-stream"},
                   {"Cache-Control", "no-cache, no-store, must-revalidate"},
                   {"Connection", "keep-alive"},
                   {"X-Accel-Buffering", "no"}};
  addCORS(h, in);
  {
    // Checked and taken under the lock, so that the cap holds however many
    // requests arrive at once.
    std::unique_lock lk(reg_->mu);
    if (reg_->stopping) {
      lk.unlock();
      ex->StartEndlessStream(200, std::move(h));
      ex->End();
      return true;
    }
    if (static_cast<int>(reg_->clients.size()) >= reg_->maxStreams) {
      lk.unlock();
      writeError(ex, 503, kTooManyStreamsError);
      return true;
    }
    ex->StartEndlessStream(200, std::move(h));
    c->due = Clock::now();
    reg_->clients.insert(c);
    if (!reg_->writer.joinable()) {
      try {
        reg_->writer = std::thread([reg = reg_.get()] { reg->run(); });
      } catch (const std::exception&) {
        reg_->clients.erase(c);
        lk.unlock();
        ex->End();
        return true;
      }
    }
    reg_->cv.notify_all();
  }
  return true;
}

}  // namespace quarn::ebpf::api
