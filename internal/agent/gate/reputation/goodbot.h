// Good-bot address ranges: the IPv4 networks of well-known search-engine
// crawlers, so that the challenge gate never challenges them.
//
// Two writers publish whole sets, and the later one wins: the refresh thread
// (the crawlers' published range lists, at start and once per refresh
// interval) and LoadFromCIDRs (a control-plane bundle's list). The published
// set is never absent: it is empty from construction on.
//
// IsGoodBotIP may be called from any number of threads at once: it reads the
// published set once, without a lock or a shared counter, and allocates
// nothing.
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

inline constexpr std::string_view kDefaultGooglebotURL =
    "https://developers.google.com/static/search/apis/ipranges/googlebot.json";
inline constexpr std::string_view kDefaultBingbotURL = "https://www.bing.com/toolbox/bingbot.json";

struct goodBotSource {
  std::string name;  // as log lines name it
  std::string url;
};

struct GoodBotSettings {
  // Fetched in this order.
  std::vector<goodBotSource> sources{{"Googlebot", std::string(kDefaultGooglebotURL)},
                                     {"Bingbot", std::string(kDefaultBingbotURL)}};
  std::chrono::nanoseconds refreshInterval = std::chrono::hours(24);
};

struct goodBotDB {
  rangeSet ranges;
};

class goodBotIPChecker {
 public:
  // A checker with the empty set and no refresh thread (newGoodBotIPChecker
  // starts one).
  explicit goodBotIPChecker(GoodBotSettings settings);
  // Stops and joins the refresh thread, if any (a download in progress ends
  // within its own time limit).
  ~goodBotIPChecker();
  goodBotIPChecker(const goodBotIPChecker&) = delete;
  goodBotIPChecker& operator=(const goodBotIPChecker&) = delete;

  // True when addr, read unchanged (so "a.b.c.d:port" is false), is a
  // dotted-decimal IPv4 address inside the published set.
  bool IsGoodBotIP(std::string_view addr) const noexcept;

  // Replaces the published set by these networks when at least one entry is
  // usable; entries are not trimmed, unusable ones are skipped silently.
  void LoadFromCIDRs(const std::vector<std::string>& cidrs);

  // Refreshes at once, then once per refresh interval until ctx ends.
  void refreshLoop(const base::Context& ctx);
  // Downloads every source and publishes the joined ranges of their last
  // good downloads (unless every source failed or they hold no range).
  void refresh();
  // One crawler list: GET without a User-Agent, 30 s in total, status not
  // examined, at most 2 MiB of body read; the "prefixes[].ipv4Prefix"
  // networks in document order.
  base::Result<std::vector<ipRange>> fetchSource(const std::string& name, const std::string& url) const;

  const GoodBotSettings& settings() const { return settings_; }

 private:
  friend std::shared_ptr<goodBotIPChecker> newGoodBotIPChecker(const base::Context& ctx, GoodBotSettings settings);

  const GoodBotSettings settings_;
  publishedState<goodBotDB> db_;
  std::mutex refreshMu_;                     // one refresh at a time
  std::vector<std::vector<ipRange>> lastGood_;  // per source; guarded by refreshMu_
  base::Context stop_;
  std::thread refresher_;
};

std::shared_ptr<goodBotIPChecker> newGoodBotIPChecker(const base::Context& ctx, GoodBotSettings settings);

}  // namespace quarn::agent::gate::reputation
