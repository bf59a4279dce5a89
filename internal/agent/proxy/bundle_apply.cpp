#include "internal/agent/proxy/bundle_apply.h"

#include <mutex>
#include <set>

#include "internal/agent/bundle/executors.h"
#include "internal/agent/bundle/intake.h"
#include "internal/agent/proxy/gate_steps.h"
#include "internal/agent/proxy/inline_proxy.h"
#include "internal/agent/runtime/hooks.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace quarn::agent::proxy {
namespace {

std::mutex hookMu;
std::function<void(const std::string&)> listenerClosedHook;

void listenerClosed(const std::string& addr) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hookMu);
    hook = listenerClosedHook;
  }
  if (hook) hook(addr);
}

struct pendingRoute {
  std::string addr;
  std::shared_ptr<const appRoute> route;
};

}  // namespace

void SetListenerClosedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hookMu);
  listenerClosedHook = std::move(hook);
}

std::string listenAddress(const std::string& host, int64_t port) {
  std::string h = host.empty() ? "0.0.0.0" : host;
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::to_string(port);
  return h + ":" + std::to_string(port);
}

void applyBundle(inlineProxy& p, const bundle::Bundle& b, std::chrono::nanoseconds drainBound) {
  // 1. Blocks to lift, on the global executor and then each application's.
  if (!b.UnblockEntries.empty()) {
    std::vector<std::shared_ptr<const runtime::localExecutor>> executors{p.exec->Load()};
    if (auto apps = p.perAppExec.Load()) {
      for (const auto& [id, ex] : *apps) executors.push_back(ex);
    }
    bundle::processUnblockEntries(b.UnblockEntries, executors);
  }
  // 2. A management bundle carries nothing else.
  if (b.ManagementOnly) return;

  // 3. Extra good-bot ranges.
  if (!b.GoodBotCIDRs.empty()) loadGoodBotRanges(p, b.GoodBotCIDRs);

  // 4. The project id, on copies of every executor.
  auto apps = std::make_shared<ExecutorMap>();
  if (auto current = p.perAppExec.Load()) *apps = *current;
  if (!b.ProjectID.empty()) {
    p.exec->Publish(bundle::withProjectID(*p.exec->Load(), b.ProjectID));
    for (auto& [id, ex] : *apps) ex = bundle::withProjectID(*ex, b.ProjectID);
  }

  // 5. The global rule map; a document that does not parse changes nothing.
  if (!b.RulesJSON.empty()) {
    auto next = bundle::applyGlobalRuleMap(*p.exec->Load(), b.RulesJSON);
    if (next.ok()) p.exec->Publish(*next);
  }

  // 6. One executor per application with its own rules.
  auto global = p.exec->Load();
  std::set<std::string, std::less<>> ids;
  for (const auto& app : b.Apps) {
    ids.insert(app.AppID);
    if (app.RulesJSON.empty() || app.Sensitivity <= 0) {
      apps->erase(app.AppID);
      continue;
    }
    auto ex = bundle::buildPerAppExecutor(*global, app.RulesJSON, app.Sensitivity);
    if (!ex.ok()) {
      base::Log("[per-app-exec] skipping app " + app.AppID + ": " + ex.error().message());
      continue;
    }
    std::shared_ptr<const runtime::localExecutor> built = *ex;
    if (!built->Challenge && global->Challenge && global->Challenge->Enabled) {
      auto inherit = std::make_shared<runtime::localExecutor>(*built);
      inherit->Challenge = global->Challenge;
      built = inherit;
    }
    (*apps)[app.AppID] = built;
  }
  for (auto it = apps->begin(); it != apps->end();) {
    it = ids.count(it->first) ? std::next(it) : apps->erase(it);
  }
  p.perAppExec.Publish(apps);

  // 7. Per-route listeners: what is wanted is worked out before the lock.
  std::vector<pendingRoute> pending;
  std::set<std::string> wanted;
  for (const auto& app : b.Apps) {
    if (app.ListenPort <= 0) continue;
    auto route = newAppRoute(app, p.options().clients);
    if (!route.ok()) {
      base::Log("[per-route proxy] skipping app " + app.AppID + " in bundle: " + base::RedactedURL(route.error().message()));
      continue;
    }
    std::string addr = listenAddress(app.ListenHost, app.ListenPort);
    wanted.insert(addr);
    pending.push_back({addr, *route});
  }
  std::vector<std::shared_ptr<perRouteProxy>> dropped;
  {
    std::lock_guard lock(p.routeMu);
    for (auto it = p.perRoutes.begin(); it != p.perRoutes.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      base::Log("[per-route proxy] removing listener " + it->first);
      // No new connection from here on: our descriptor and the one kept
      // for a graceful upgrade close now; the server's own closes as its
      // drain starts.
      it->second->ln.Close();
      listenerClosed(it->first);
      dropped.push_back(std::move(it->second));
      it = p.perRoutes.erase(it);
    }
    for (auto& pr : pending) {
      if (auto it = p.perRoutes.find(pr.addr); it != p.perRoutes.end()) {
        const std::string upstream = pr.route->upstream;
        it->second->route.Publish(std::move(pr.route));
        base::Log("[per-route proxy] updated route for " + pr.addr + " \xE2\x86\x92 " + base::RedactedURL(upstream));
        continue;
      }
      if (base::Error e = p.openPerRouteListener(pr.addr, pr.route); !e.ok()) {
        base::Log("[per-route proxy] listen " + pr.addr + " failed: " + e.message());
      }
    }
  }

  // The dropped listeners' requests in flight finish (or are cut at the
  // bound) in the background, all at once: neither this bundle nor the
  // next one, nor the control stream that applies them, waits for them.
  if (!dropped.empty()) p.drainInBackground(std::move(dropped), drainBound);

  // 8. The host route table, rebuilt; only its default route carries over.
  auto table = std::make_shared<appTable>();
  table->generation = b.Generation;
  if (auto current = p.routes.Load()) table->defaultRoute = current->defaultRoute;
  for (const auto& app : b.Apps) {
    if (app.ListenPort > 0) continue;
    auto route = newAppRoute(app, p.options().clients);
    if (!route.ok()) {
      base::Log("[inline-proxy] skipping app in bundle: " + base::RedactedURL(route.error().message()));
      continue;
    }
    if (!(*route)->host.empty()) table->byHost[(*route)->host] = *route;
    for (const auto& alias : (*route)->aliases) {
      if (!alias.empty()) table->byHost[alias] = *route;
    }
  }
  p.routes.Publish(table);

  // 9. Ready once, after the first bundle.
  runtime::SignalReady();
}

void registerBundleObserver(const std::shared_ptr<inlineProxy>& p) {
  std::weak_ptr<inlineProxy> weak = p;
  bundle::registerBundleObserver([weak](const bundle::Bundle& b) {
    if (auto proxy = weak.lock()) applyBundle(*proxy, b);
  });
}

}  // namespace quarn::agent::proxy
