// IP reputation: whether a client address stands on the level-1 (block) or
// level-2 (challenge) list of bad IPv4 networks, both in netset form.
//
// Each list comes from a local file when one is named, else from a download
// of its published location. The lists load at start and then once per
// refresh interval on the checker's own thread; a list that fails to load
// keeps its previous contents.
//
// Check may be called from any number of threads at once: it reads the
// published state once, without a lock or a shared counter, allocates
// nothing and costs one binary search per list. Loads never overlap.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/gate/reputation/published.h"
#include "internal/agent/gate/reputation/ranges.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::agent::gate::reputation {

inline constexpr std::string_view kDefaultLevel1URL =
    "https://raw.githubusercontent.com/firehol/blocklist-ipsets/master/firehol_level1.netset";
inline constexpr std::string_view kDefaultLevel2URL =
    "https://raw.githubusercontent.com/firehol/blocklist-ipsets/master/firehol_level2.netset";

struct IPRepSettings {
  std::string level1File;  // empty: download level1URL
  std::string level2File;  // empty: download level2URL
  std::string level1URL{kDefaultLevel1URL};
  std::string level2URL{kDefaultLevel2URL};
  std::chrono::nanoseconds refreshInterval = std::chrono::hours(24);
};

// One published state; never changed once published.
struct ipRepDB {
  rangeSet block;      // level 1
  rangeSet challenge;  // level 2
};

// Check answers.
inline constexpr int kIPRepNone = 0;
inline constexpr int kIPRepLevel2 = 1;
inline constexpr int kIPRepLevel1 = 2;

class ipRepChecker {
 public:
  // A checker with nothing published and no refresh thread (newIPRepChecker
  // starts one).
  explicit ipRepChecker(IPRepSettings settings);
  // Stops and joins the refresh thread, if any.
  ~ipRepChecker();
  ipRepChecker(const ipRepChecker&) = delete;
  ipRepChecker& operator=(const ipRepChecker&) = delete;

  // 2: on the level-1 list; 1: on the level-2 list only; 0: neither, not a
  // dotted-decimal IPv4 address (an "address:port" form counts by its
  // address), or nothing loaded yet.
  int Check(std::string_view addr) const noexcept;

  // Loads at once, then once per refresh interval until ctx ends.
  void refreshLoop(const base::Context& ctx);
  // Loads both lists (level 1 first) and publishes a new state, as the log
  // lines "[iprep] ..." report. ctx ends a download in progress.
  void load(const base::Context& ctx);

  const IPRepSettings& settings() const { return settings_; }

 private:
  friend std::shared_ptr<ipRepChecker> newIPRepChecker(const base::Context& ctx, IPRepSettings settings);

  base::Result<std::vector<ipRange>> loadList(const base::Context& ctx, const std::string& file,
                                              const std::string& url) const;

  const IPRepSettings settings_;
  publishedState<ipRepDB> db_;
  std::mutex loadMu_;  // loads never overlap
  base::Context stop_;  // ends the refresh thread (the run context's end, or destruction)
  std::thread refresher_;
};

// A checker whose refresh thread runs until ctx ends (or the checker goes).
std::shared_ptr<ipRepChecker> newIPRepChecker(const base::Context& ctx, IPRepSettings settings);

// A netset file, read as it streams.
base::Result<std::vector<ipRange>> readNetsetFile(const std::string& path);

// A netset download: GET with User-Agent "quarn-iprep/1.0", 60 s in total,
// bound to ctx; a status other than 200 is the error "HTTP <code>". The body
// is parsed as it arrives.
base::Result<std::vector<ipRange>> fetchNetset(const base::Context& ctx, const std::string& url);

}  // namespace quarn::agent::gate::reputation
