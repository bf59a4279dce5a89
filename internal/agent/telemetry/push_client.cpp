#include "internal/agent/telemetry/push_client.h"

#include <atomic>
#include <algorithm>
#include <charconv>
#include <memory>
#include <cstring>

#include "internal/base/log.h"
#include "internal/ebpf/dataplane/records.h"
#include "internal/geo/ip.h"

namespace quarn::agent::telemetry {

namespace {

template <class T>
void AddAll(std::vector<base::Json>& out, const std::vector<T>& items) {
  for (const T& item : items) out.push_back(ebpf::ToJSON(item));
}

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
  for (int i = 0; i < 15; ++i)
    if (ip->bytes[i] != 0) return false;
  return ip->bytes[15] == 1;
}

std::atomic<bool> gPlainHTTPRefusalLogged{false};

}  // namespace

namespace {

// Writes documents as the library's compact dump does, byte for byte, but
// copies the common strings (printable ASCII, nothing to escape) at once
// instead of through the library's per-byte UTF-8 escaper, which spent most
// of a payload's encoding time. Everything else (strings with bytes to
// escape or beyond ASCII, floats, binary values) goes to the library's own
// writer, so the text stays exactly the library's.
class payloadWriter {
 public:
  explicit payloadWriter(size_t expect) : library_(nlohmann::detail::output_adapter<char>(scratch_), ' ', kReplace) {
    Grow(expect);
  }

  // The text written so far.
  std::string Text() const { return std::string(buf_.get(), n_); }

  void Put(char c) { *Room(1) = c; ++n_; }
  void Put(std::string_view v) {
    Copy(Room(v.size()), v);
    n_ += v.size();
  }

  void Value(const base::Json& v) {
    using t = base::Json::value_t;
    switch (v.type()) {
      case t::object: {
        Put('{');
        bool first = true;
        for (const auto& [k, x] : v.get_ref<const base::Json::object_t&>()) {
          if (!first) Put(',');
          first = false;
          Key(k);
          Value(x);
        }
        Put('}');
        return;
      }
      case t::array: {
        Put('[');
        bool first = true;
        for (const auto& x : v.get_ref<const base::Json::array_t&>()) {
          if (!first) Put(',');
          first = false;
          Value(x);
        }
        Put(']');
        return;
      }
      case t::string: {
        const auto& str = v.get_ref<const std::string&>();
        if (!Plain(str)) break;
        char* w = Room(str.size() + 2);
        w[0] = '"';
        Copy(w + 1, str);
        w[str.size() + 1] = '"';
        n_ += str.size() + 2;
        return;
      }
      case t::number_integer:
        Integer(v.get<int64_t>());
        return;
      case t::number_unsigned:
        Integer(v.get<uint64_t>());
        return;
      case t::boolean:
        Put(v.get<bool>() ? std::string_view("true") : std::string_view("false"));
        return;
      case t::null:
        Put(std::string_view("null"));
        return;
      default:
        break;
    }
    Library(v);
  }

  // "key": as the library writes an object's key.
  void Key(std::string_view k) {
    if (Plain(k)) {
      char* w = Room(k.size() + 3);
      w[0] = '"';
      Copy(w + 1, k);
      w[k.size() + 1] = '"';
      w[k.size() + 2] = ':';
      n_ += k.size() + 3;
      return;
    }
    Library(base::Json(std::string(k)));
    Put(':');
  }

 private:
  static constexpr auto kReplace = base::Json::error_handler_t::replace;
  // Room for k more bytes.
  char* Room(size_t k) {
    if (n_ + k > cap_) Grow(std::max(2 * cap_, n_ + k));
    return buf_.get() + n_;
  }

  void Grow(size_t cap) {
    std::unique_ptr<char[]> next(new char[cap]);  // not zeroed: only written bytes are read
    if (n_ > 0) std::memcpy(next.get(), buf_.get(), n_);
    buf_ = std::move(next);
    cap_ = cap;
  }

  // Short texts (most keys and values) without a call: two overlapping
  // moves of eight or four bytes. Writes only inside w .. w + v.size().
  static void Copy(char* w, std::string_view v) {
    const size_t n = v.size();
    if (n > 16) {
      std::memcpy(w, v.data(), n);
    } else if (n >= 8) {
      std::memcpy(w, v.data(), 8);
      std::memcpy(w + n - 8, v.data() + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(w, v.data(), 4);
      std::memcpy(w + n - 4, v.data() + n - 4, 4);
    } else {
      if (n > 0) w[0] = v[0];
      if (n > 1) w[1] = v[1];
      if (n > 2) w[2] = v[2];
    }
  }

  void Library(const base::Json& v) {
    scratch_.clear();
    library_.dump(v, false, false, 0);
    Put(scratch_);
  }

  // True when the library would copy s unchanged: bytes 0x20-0x7F other
  // than '"' and '\\'. Eight bytes at a time; a short tail is read as the
  // last eight bytes again.
  static bool Plain(std::string_view s) {
    const size_t n = s.size();
    auto bad = [](uint64_t x) {
      constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
      auto zeroByte = [](uint64_t y) { return (y - ones) & ~y & high; };
      // Beyond ASCII; below 0x20 (exact once no byte has its top bit set);
      // a quote; a backslash.
      return (x & high) | ((x - 0x20 * ones) & ~x & high) | zeroByte(x ^ ('"' * ones)) | zeroByte(x ^ ('\\' * ones));
    };
    if (n < 8) {
      // The bytes of s in one word (two overlapping halves), the rest
      // filled with a plain byte.
      uint64_t x = 0x6161616161616161ull;
      if (n >= 4) {
        x = uint64_t{Load<uint32_t>(s.data())} | uint64_t{Load<uint32_t>(s.data() + n - 4)} << 32;
      } else {
        if (n > 0) x = (x & ~uint64_t{0xFF}) | static_cast<unsigned char>(s[0]);
        if (n > 1) x = (x & ~(uint64_t{0xFF} << 8)) | uint64_t{static_cast<unsigned char>(s[1])} << 8;
        if (n > 2) x = (x & ~(uint64_t{0xFF} << 16)) | uint64_t{static_cast<unsigned char>(s[2])} << 16;
      }
      return bad(x) == 0;
    }
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) any |= bad(Load<uint64_t>(s.data() + i));
    if (i < n) any |= bad(Load<uint64_t>(s.data() + n - 8));
    return any == 0;
  }

  // A word of the text, at any alignment.
  template <class T>
  static T Load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  template <class I>
  void Integer(I v) {
    char* w = Room(24);
    n_ = static_cast<size_t>(std::to_chars(w, w + 24, v).ptr - buf_.get());
  }

  std::unique_ptr<char[]> buf_;
  size_t n_ = 0, cap_ = 0;
  std::string scratch_;  // the library writes here
  nlohmann::detail::serializer<base::Json> library_;
};

}  // namespace

std::string PayloadText(const PushPayload& p) {
  payloadWriter w(64 * 1024 + 256 * (p.events.size() + p.connections.size() + p.bandwidth.size() +
                                     p.trace_events.size() + p.enforcement.size()));
  w.Put('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) w.Put(',');
    first = false;
    w.Key(k);
  };
  auto one = [&](std::string_view k, const std::optional<base::Json>& v) {
    if (!v || v->is_null()) return;
    key(k);
    w.Value(*v);
  };
  auto list = [&](std::string_view k, const std::vector<base::Json>& items) {
    if (items.empty()) return;
    key(k);
    w.Put('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) w.Put(',');
      w.Value(items[i]);
    }
    w.Put(']');
  };
  ForEachPayloadPart(p, one, list);
  w.Put('}');
  return w.Text();
}

base::Json ToJSON(const PushPayload& p) {
  auto doc = base::ParseJSON(PayloadText(p));
  return doc.ok() ? std::move(doc.value()) : base::Json::object();
}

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

void PushClient::collectFast(PushPayload& p) {
  if (ebpfMgr_) {
    if (auto m = ebpfMgr_->ReadMetrics(); m.ok()) p.metrics = ebpf::ToJSON(m.value());
    AddAll(p.events, ebpfMgr_->DrainRecentEvents(kPushListLimit));
  }
  if (traceMgr_) {
    p.trace_events = traceMgr_->DrainRecentTraceEvents(
        kPushListLimit, [this](uint64_t id, TraceContainerFields& f) { enrichTraceEvent(id, f); });
    p.enforcement = traceMgr_->DrainEnforcementLog(kPushListLimit);
  }
}

void PushClient::collectMedium(PushPayload& p) {
  control::HostInfo info = opts_.hostInfo ? opts_.hostInfo("ebpf") : control::CollectHostInfo("ebpf");
  if (auto doc = base::ParseJSON(control::HostInfoJSON(info)); doc.ok()) p.host_info = std::move(doc.value());
  if (ebpfMgr_) p.ebpf_status = ebpf::ToJSON(ebpfMgr_->GetStatus());
  if (traceMgr_) p.trace_status = traceMgr_->Status();
  if (ebpfMgr_) {
    if (auto l = ebpfMgr_->ListConnections(kPushListLimit); l.error.ok()) AddAll(p.connections, l.items);
    if (auto l = ebpfMgr_->ListBandwidth(kPushListLimit); l.error.ok()) AddAll(p.bandwidth, l.items);
  }
  if (traceMgr_) {
    if (auto s = traceMgr_->Stats(); s.ok()) p.trace_stats = std::move(s.value());
  }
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
    if (!gPlainHTTPRefusalLogged.exchange(true)) {
      base::Log("[push] refusing to send keys over plain http to " + parts.value().host);
    }
    return;
  }
  o.timeout = opts_.timeout;
  o.maxRedirects = 0;
  o.protocols = "http,https";
  o.noProxy = true;
  o.caFile = opts_.caFile;
  o.ctx = ctx;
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
