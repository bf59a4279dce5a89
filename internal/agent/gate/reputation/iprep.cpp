/*
 * Loads two lists of IPv4 ranges and tells which of them covers an address. A thread started by
 * newIPRepChecker runs load() through refreshLoop; load() builds a complete ipRepDB and publishes
 * it in one step, so Check sees the old pair of lists or the new pair, not a mixture. Files and
 * downloads both feed a netsetParser chunk by chunk and take the ranges from Finish() after the
 * last chunk.
 */
#include "internal/agent/gate/reputation/iprep.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/agent/gate/reputation/ticker.h"
#include "internal/base/log.h"
#include "internal/httpget/httpget.h"

namespace quarn::agent::gate::reputation {

namespace {

constexpr std::chrono::seconds kFetchTimeout{60};
constexpr std::string_view kUserAgent = "quarn-iprep/1.0";

}  // namespace

base::Result<std::vector<ipRange>> readNetsetFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Error("open " + path + ": " + std::strerror(errno));
  netsetParser parser;
  base::Error err;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    // Zero means end of file or a read error, and ferror tells them apart. Without that check a
    // list cut short would count as complete and replace the one in force.
    if (n == 0) {
      if (std::ferror(f)) err = base::Error("read " + path + ": " + std::strerror(errno));
      break;
    }
    err = parser.Feed(std::string_view(buf, n));
    if (!err.ok()) {
      err = err.wrap("read " + path);
      break;
    }
  }
  std::fclose(f);
  if (!err.ok()) return err;
  return parser.Finish();
}

base::Result<std::vector<ipRange>> fetchNetset(const base::Context& ctx, const std::string& url) {
  httpget::Options o;
  o.userAgent = std::string(kUserAgent);
  o.timeout = kFetchTimeout;
  o.ctx = ctx;
  netsetParser parser;
  // A Feed error, such as an overlong line, comes back as the download's error. Finish() runs only
  // after success, so a partial body yields no list.
  auto r = httpget::Fetch(
      url, o, [&](std::string_view chunk) { return parser.Feed(chunk); },
      [](long status) { return status == 200 ? base::Error() : base::Error("HTTP " + std::to_string(status)); });
  if (!r.ok()) return r.error();
  return parser.Finish();
}

ipRepChecker::ipRepChecker(IPRepSettings settings) : settings_(std::move(settings)) {}

ipRepChecker::~ipRepChecker() {
  // Cancel comes before join, or the join would wait on a loop that has no reason to end. The
  // thread uses this object through a raw pointer, so it must be gone before the members are.
  stop_.Cancel();
  if (refresher_.joinable()) refresher_.join();
}

int ipRepChecker::Check(std::string_view addr) const noexcept {
  // "a.b.c.d:port" is looked up by its address: a text with exactly one
  // colon counts by the part before it. An IPv6 text has more colons, or a
  // colon where the address would continue, and reads as nothing.
  uint32_t ip = 0;
  const size_t used = parseIPv4Prefix(addr, ip);
  if (used == 0) return kIPRepNone;
  if (used != addr.size() &&
      (addr[used] != ':' || addr.find(':', used + 1) != std::string_view::npos)) {
    return kIPRepNone;
  }
  return db_.Read([ip](const ipRepDB* db) {
    if (db == nullptr) return kIPRepNone;
    // Both lists, and the answer without a branch on either, so that the
    // two searches overlap their memory reads. Level 1 wins.
    const int block = db->block.Contains(ip), challenge = db->challenge.Contains(ip);
    // On both lists: 1 * 2 + (1 & 0) * 1 = 2. On the challenge list only: 0 * 2 + (1 & 1) * 1 = 1.
    return block * kIPRepLevel1 + (challenge & (1 - block)) * kIPRepLevel2;
  });
}

base::Result<std::vector<ipRange>> ipRepChecker::loadList(const base::Context& ctx, const std::string& file,
                                                          const std::string& url) const {
  // A named file that fails is an error; there is no fallback to the URL.
  if (!file.empty()) return readNetsetFile(file);
  return fetchNetset(ctx, url);
}

void ipRepChecker::load(const base::Context& ctx) {
  std::lock_guard lock(loadMu_);
  auto level1 = loadList(ctx, settings_.level1File, settings_.level1URL);
  auto level2 = loadList(ctx, settings_.level2File, settings_.level2URL);
  if (!level1.ok() && !level2.ok()) {
    base::Log("[iprep] load failed (level1: " + level1.error().message() + ", level2: " +
              level2.error().message() + ") — using cached data");
    return;
  }
  auto next = std::make_unique<ipRepDB>();
  // This thread is the only one that publishes, so the state read here is
  // the one the new state replaces.
  auto take = [&](base::Result<std::vector<ipRange>>& loaded, std::string_view level,
                  rangeSet ipRepDB::*list) {
    if (loaded.ok()) {
      next.get()->*list = rangeSet(std::move(loaded).value());
      return;
    }
    base::Log("[iprep] " + std::string(level) + " load failed: " + loaded.error().message() +
              " — using cached data for that list");
    // Copied, not moved: readers may be searching cur at this moment. With nothing published yet
    // the list stays empty.
    db_.Read([&](const ipRepDB* cur) {
      if (cur != nullptr) next.get()->*list = cur->*list;
      return 0;
    });
  };
  take(level1, "level1", &ipRepDB::block);
  take(level2, "level2", &ipRepDB::challenge);
  // The sizes are taken now because next is null after the move into Publish.
  const size_t blockRanges = next->block.size();
  const size_t challengeRanges = next->challenge.size();
  db_.Publish(std::move(next));
  const bool local = !settings_.level1File.empty() || !settings_.level2File.empty();
  base::Log("[iprep] loaded (" + std::string(local ? "local files" : "downloaded") +
            "): " + std::to_string(blockRanges) + " block ranges (level1), " + std::to_string(challengeRanges) +
            " challenge ranges (level2)");
}

void ipRepChecker::refreshLoop(const base::Context& ctx) {
  runEvery(ctx, settings_.refreshInterval, [&] { load(ctx); });
}

std::shared_ptr<ipRepChecker> newIPRepChecker(const base::Context& ctx, IPRepSettings settings) {
  auto c = std::make_shared<ipRepChecker>(std::move(settings));
  // A child context lets the destructor end this thread without cancelling the caller's run. It
  // must be set before the thread starts, since the thread reads it.
  c->stop_ = ctx.WithCancelChild();
  ipRepChecker* self = c.get();
  // The thread holds a raw pointer: a shared_ptr would keep the checker alive, and its destructor,
  // which stops the thread, would not run.
  c->refresher_ = std::thread([self] { self->refreshLoop(self->stop_); });
  return c;
}

}  // namespace quarn::agent::gate::reputation
