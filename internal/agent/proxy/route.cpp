/*
 * Builds the immutable route of one application and finds a route by host. newAppRoute first has
 * resolveUpstream classify the upstream text as FastCGI, unix socket or URL, and then creates an
 * HTTP client only if no FastCGI pool came back. Errors carry the quoted application id, and
 * nothing is published until every step has succeeded.
 */
#include "internal/agent/proxy/route.h"

#include "internal/base/quote.h"
#include "internal/base/text.h"

namespace quarn::agent::proxy {
namespace {

std::string trimRight(std::string_view s, std::string_view chars) {
  size_t end = s.size();
  while (end > 0 && chars.find(s[end - 1]) != std::string_view::npos) --end;
  return std::string(s.substr(0, end));
}

// Anything but "monitor", an empty or misspelled mode included, becomes "block".
std::string routeMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  return m == "monitor" ? m : std::string("block");
}

// Zero and negative settings count as unset and take the fallback.
template <class T>
T positiveOr(int64_t v, T fallback) {
  return v > 0 ? static_cast<T>(v) : fallback;
}

}  // namespace

std::pair<std::string, bool> parseUnixSocketUpstream(std::string_view upstream) {
  std::string path;
  if (upstream.starts_with("unix:")) {
    path = trimRight(upstream.substr(5), ":");
  } else if (upstream.starts_with("http://unix:")) {
    path = trimRight(upstream.substr(12), ":/");
  } else if (upstream.starts_with("https://unix:")) {
    path = trimRight(upstream.substr(13), ":/");
  }
  if (path.empty()) return {std::string(), false};
  return {std::move(path), true};
}

std::vector<std::string> lowerAll(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(base::ToLower(s));
  return out;
}

base::Result<upstreamTarget> resolveUpstream(const BundleApp& app) {
  const std::string upstream(base::TrimSpace(app.Upstream));
  const std::string id = base::Quote(app.AppID);
  if (upstream.empty()) return base::Error("app " + id + ": empty upstream");

  upstreamTarget t;
  RouteClientSettings& c = t.client;
  c.maxConns = positiveOr<int>(app.ProxyMaxConns, 512);
  c.connWait = std::chrono::milliseconds(positiveOr<int64_t>(app.ProxyConnWaitMs, 5000));
  c.readBuf = positiveOr<size_t>(app.ProxyReadBuf, 16384);
  c.writeBuf = positiveOr<size_t>(app.ProxyWriteBuf, 16384);

  // Returns before any host or port is set: the pool takes the connection cap directly, and the
  // client settings go unused.
  if (upstream.starts_with("fcgi:")) {
    auto pool = fastcgi::ParseFCGIUpstream(upstream, app.FCGIDocRoot, app.FCGIIndex, c.maxConns);
    if (!pool.ok()) return base::Error("app " + id + ": " + pool.error().message());
    t.fcgi = std::move(*pool);
    t.upstreamURL.scheme = "fcgi";
    t.upstreamURL.host = "fastcgi";
    return t;
  }
  if (auto [path, ok] = parseUnixSocketUpstream(upstream); ok) {
    c.unixSocket = path;
    c.host = "localhost";
    t.upstreamURL.scheme = "http";
    t.upstreamURL.host = "localhost";
    return t;
  }
  auto u = base::ParseURL(upstream);
  if (!u.ok()) return base::Error("app " + id + ": parse upstream " + base::Quote(upstream) + ": " + u.error().message());
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Error("app " + id + ": upstream scheme must be http or https (or unix:/path), got " +
                       base::Quote(u->scheme));
  }
  c.tls = u->scheme == "https";
  c.host = std::string(u->Hostname());
  // Without an explicit port the scheme decides, so c.tls has to be set first.
  c.port = u->Port().empty() ? (c.tls ? "443" : "80") : std::string(u->Port());
  t.upstreamURL = std::move(*u);
  return t;
}

base::Result<std::shared_ptr<const appRoute>> newAppRoute(const BundleApp& app, const RouteClientOverrides& overrides) {
  auto target = resolveUpstream(app);
  if (!target.ok()) return target.error();
  std::shared_ptr<RouteClient> client;
  // Exactly one of client and fcgi ends up set in the route.
  if (!target->fcgi) {
    target->client.extraCAFile = overrides.extraCAFile;
    auto c = NewRouteClient(std::move(target->client));
    if (!c.ok()) return base::Error("app " + base::Quote(app.AppID) + ": " + c.error().message());
    client = std::move(*c);
  }

  auto r = std::make_shared<appRoute>();
  r->appID = app.AppID;
  // Lower-cased because lookupRoute lower-cases the host it searches for; a table key in another
  // case would never match.
  r->host = base::ToLower(app.ListenHost);
  r->aliases = lowerAll(app.Aliases);
  r->upstream = std::string(base::TrimSpace(app.Upstream));
  r->upstreamURL = std::move(target->upstreamURL);
  r->client = std::move(client);
  r->fcgi = std::move(target->fcgi);
  r->mode = routeMode(app.Mode);
  r->bodyLimit = app.BodyLimit;
  r->rulesJSON = app.RulesJSON;
  r->sensitivity = app.Sensitivity;
  return std::shared_ptr<const appRoute>(std::move(r));
}

// "Shop.Example:8080" is looked up as "shop.example". An unknown host gets the default route,
// which may itself be null, so callers must check the result.
std::shared_ptr<const appRoute> lookupRoute(const appTable* table, std::string_view host) {
  if (!table) return nullptr;
  std::string h = base::ToLower(host);
  if (size_t colon = h.find(':'); colon != std::string::npos) h.resize(colon);
  if (auto it = table->byHost.find(h); it != table->byHost.end()) return it->second;
  return table->defaultRoute;
}

}  // namespace quarn::agent::proxy
