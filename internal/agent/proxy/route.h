// Application routes: one protected application of a bundle turned into an
// upstream target with its pooled client and its mode, and the host route
// table of the static listener. Routes and tables are immutable once built
// and shared by reference; a change produces a new one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/bundle/bundle.h"
#include "internal/agent/fastcgi/pool.h"
#include "internal/agent/proxy/route_client.h"
#include "internal/base/result.h"
#include "internal/base/url.h"

namespace quarn::agent::proxy {

using bundle::BundleApp;

struct appRoute {
  std::string appID;
  std::string host;                  // lower-cased listen host
  std::vector<std::string> aliases;  // lower-cased
  std::string upstream;              // trimmed upstream text
  base::URL upstreamURL;             // scheme and host that forwarded requests carry
  std::shared_ptr<RouteClient> client;        // HTTP upstreams; null for FastCGI
  std::shared_ptr<fastcgi::FCGIPool> fcgi;    // FastCGI upstreams; null otherwise
  std::string mode;  // "block" or "monitor"
  int64_t bodyLimit = 0;
  std::string rulesJSON;  // the application's rule-map document; empty when it has none
  int64_t sensitivity = 0;
};

struct appTable {
  std::map<std::string, std::shared_ptr<const appRoute>, std::less<>> byHost;
  std::shared_ptr<const appRoute> defaultRoute;
  int64_t generation = 0;
};

// Settings of the route's client beyond the application's own (tests only).
struct RouteClientOverrides {
  std::string extraCAFile;
};

// Errors: "app %q: empty upstream", "app %q: parse upstream %q: %w",
// "app %q: upstream scheme must be http or https (or unix:/path), got %q",
// "app %q: %w" (the FastCGI upstream parser's error).
base::Result<std::shared_ptr<const appRoute>> newAppRoute(const BundleApp& app,
                                                          const RouteClientOverrides& overrides = {});

// The client settings newAppRoute derives from an application (exposed for tests).
struct upstreamTarget {
  RouteClientSettings client;
  base::URL upstreamURL;
  std::shared_ptr<fastcgi::FCGIPool> fcgi;  // set for "fcgi:" upstreams (no client then)
};
base::Result<upstreamTarget> resolveUpstream(const BundleApp& app);

// "unix:/p", "http://unix:/p", "https://unix:/p" give the socket path.
std::pair<std::string, bool> parseUnixSocketUpstream(std::string_view upstream);

std::vector<std::string> lowerAll(const std::vector<std::string>& in);

// The route for a Host header: lower-cased, cut at its first colon, looked up
// by name, else the table's default route. Null without a table or match.
std::shared_ptr<const appRoute> lookupRoute(const appTable* table, std::string_view host);

}  // namespace quarn::agent::proxy
