/*
 * Keeps a set of IPv4 crawler networks current and tells whether an address lies in it. refresh
 * downloads and parses each source, remembers the last good list of each, then merges them all
 * into a new set and publishes it through db_. LoadFromCIDRs publishes a set built from the
 * caller's list by the same merge, and IsGoodBotIP reads whichever set was published last. The
 * refresh thread started by newGoodBotIPChecker runs until its context ends or the checker is
 * destroyed.
 */
#include "internal/agent/gate/reputation/goodbot.h"

#include "internal/agent/gate/reputation/ticker.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/httpget/httpget.h"

namespace quarn::agent::gate::reputation {

namespace {

constexpr std::chrono::seconds kFetchTimeout{30};
constexpr int64_t kMaxBody = 2 * 1024 * 1024;

// One entry of a crawler range list's "prefixes".
struct botPrefix {
  std::string ipv4Prefix;
  std::string ipv6Prefix;
};

// Found by the JSON reader's list decoding (argument-dependent lookup).
base::Error DecodeJSON(const base::Json& v, botPrefix& out) {
  if (!v.is_object()) return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into object");
  if (base::Error e = base::ReadField(v, "ipv4Prefix", out.ipv4Prefix); !e.ok()) return e;
  return base::ReadField(v, "ipv6Prefix", out.ipv6Prefix);
}

base::Result<std::vector<ipRange>> parseBotRanges(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc.ok()) return doc.error();
  std::vector<botPrefix> prefixes;
  // A null document counts as an empty list, not as an error.
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return base::Error("cannot unmarshal " + std::string(base::JSONTypeName(*doc)) + " into object");
    }
    if (base::Error e = base::ReadField(*doc, "prefixes", prefixes); !e.ok()) return e;
  }
  std::vector<ipRange> out;
  for (const botPrefix& p : prefixes) {
    ipRange r;
    // An entry without an IPv4 prefix, or with one that does not parse, is skipped and does not
    // fail the list.
    if (!p.ipv4Prefix.empty() && parseNetworkRange(p.ipv4Prefix, r)) out.push_back(r);
  }
  return out;
}

}  // namespace

// lastGood_ gets one empty slot per source, matched by index in refresh. Its size must come from
// settings_, since the parameter has already been moved from; this relies on settings_ being
// declared first.
goodBotIPChecker::goodBotIPChecker(GoodBotSettings settings)
    : settings_(std::move(settings)),
      db_(std::make_unique<goodBotDB>()),
      lastGood_(settings_.sources.size()) {}

goodBotIPChecker::~goodBotIPChecker() {
  stop_.Cancel();
  // The thread works on this object through a raw pointer, so it must end before the members go
  // away.
  if (refresher_.joinable()) refresher_.join();
}

bool goodBotIPChecker::IsGoodBotIP(std::string_view addr) const noexcept {
  uint32_t ip = 0;
  if (!parseIPv4Fast(addr, ip)) return false;
  return db_.Read([ip](const goodBotDB* db) { return db->ranges.Contains(ip); });
}

// These networks are not kept in lastGood_, so the next refresh that publishes replaces them.
void goodBotIPChecker::LoadFromCIDRs(const std::vector<std::string>& cidrs) {
  std::vector<ipRange> ranges;
  for (const std::string& c : cidrs) {
    ipRange r;
    if (parseNetworkRange(c, r)) ranges.push_back(r);
  }
  if (ranges.empty()) return;
  // Counted before merging, so the log tells how many entries were accepted, not how many ranges
  // remain.
  const size_t usable = ranges.size();
  mergeRanges(ranges);
  db_.Publish(std::make_unique<goodBotDB>(goodBotDB{rangeSet(std::move(ranges))}));
  base::Log("[goodbot] loaded " + std::to_string(usable) + " IPv4 ranges from control plane bundle");
}

base::Result<std::vector<ipRange>> goodBotIPChecker::fetchSource(const std::string&, const std::string& url) const {
  httpget::Options o;
  o.timeout = kFetchTimeout;
  // At most this much is read; a document cut here fails to parse.
  o.maxBodyBytes = kMaxBody;
  o.truncateAtCap = true;
  std::string body;
  auto r = httpget::Fetch(url, o, [&](std::string_view chunk) {
    body.append(chunk);
    return base::Error();
  });
  if (!r.ok()) return r.error();
  return parseBotRanges(body);
}

void goodBotIPChecker::refresh() {
  // Held through the downloads: with two sources at 30 s each, a second caller may wait about a
  // minute. Readers and LoadFromCIDRs do not take this lock.
  std::lock_guard lock(refreshMu_);
  bool anyLoaded = false;
  for (size_t i = 0; i < settings_.sources.size(); ++i) {
    const goodBotSource& src = settings_.sources[i];
    auto r = fetchSource(src.name, src.url);
    if (r.ok()) {
      base::Log("[goodbot] loaded " + src.name + ": " + std::to_string(r->size()) + " IPv4 ranges");
      // Only this source's slot changes. If one source now yields 100 ranges and the other fails
      // with 20 kept from before, 120 go into the merge.
      lastGood_[i] = std::move(r).value();
      anyLoaded = true;
    } else {
      base::Log("[goodbot] fetch " + src.name + ": " + r.error().message() + " (keeping previous data)");
    }
  }
  // Publishing old downloads again would bring nothing new and could replace a set LoadFromCIDRs
  // installed in the meantime.
  if (!anyLoaded) return;
  std::vector<ipRange> joined;
  // Copied, not moved, because a later refresh needs these lists again if a source fails.
  for (const auto& part : lastGood_) joined.insert(joined.end(), part.begin(), part.end());
  if (joined.empty()) return;
  mergeRanges(joined);
  db_.Publish(std::make_unique<goodBotDB>(goodBotDB{rangeSet(std::move(joined))}));
}

void goodBotIPChecker::refreshLoop(const base::Context& ctx) {
  runEvery(ctx, settings_.refreshInterval, [&] { refresh(); });
}

std::shared_ptr<goodBotIPChecker> newGoodBotIPChecker(const base::Context& ctx, GoodBotSettings settings) {
  auto c = std::make_shared<goodBotIPChecker>(std::move(settings));
  // Set before the thread starts, because the thread reads it. As a child context it also ends
  // with ctx, while the destructor can cancel it alone.
  c->stop_ = ctx.WithCancelChild();
  // A shared_ptr held by the thread would keep the checker alive, and the destructor that stops
  // the thread would not run while the loop lasts.
  goodBotIPChecker* self = c.get();
  c->refresher_ = std::thread([self] { self->refreshLoop(self->stop_); });
  return c;
}

}  // namespace quarn::agent::gate::reputation
