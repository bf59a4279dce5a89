/*
 * Builds the remote pool, the HTTP API and the framed socket from the api layer, while Run sees
 * only the abstract UpstreamPool and FramedSocket. Private adapters hold the api objects by shared
 * pointer and forward calls to them. The pool that buildUpstreamPool wraps comes back inside
 * ServeParams, where poolOf unwraps it, so the HTTP handlers and the framed server can draw on the
 * same connections.
 */
#include "internal/agent/service/seams.h"

#include "internal/agent/api/serve.h"
#include "internal/ebpf/api/dataplane_api.h"
#include "internal/ebpf/api/sse.h"
#include "internal/ebpf/api/trace_api.h"
#include "internal/base/text.h"

namespace quarn::agent::service {

namespace {

// The remote-analysis pool as Run holds it.
class apiPool final : public UpstreamPool {
 public:
  explicit apiPool(std::shared_ptr<api::UpstreamPool> p) : pool(std::move(p)) {}
  std::string Addr() const override { return pool->Addr(); }
  void Close() override { pool->Close(); }
  std::shared_ptr<api::UpstreamPool> pool;
};

// The cast gives null both for a null p and for an UpstreamPool that is not an apiPool, so callers
// cannot tell the two apart and pass on a null pool.
std::shared_ptr<api::UpstreamPool> poolOf(const std::shared_ptr<UpstreamPool>& p) {
  auto* a = dynamic_cast<apiPool*>(p.get());
  return a ? a->pool : nullptr;
}

class apiFramed final : public FramedSocket {
 public:
  explicit apiFramed(std::shared_ptr<api::FramedServer> s) : server(std::move(s)) {}
  void RemoveSocketFile() override { server->RemoveSocketFile(); }
  void Close() override { server->Close(); }
  std::shared_ptr<api::FramedServer> server;
};

}  // namespace

base::Result<std::shared_ptr<UpstreamPool>> buildUpstreamPool(const runtime::Config& cfg) {
  auto up = api::buildUpstreamConfig(cfg);
  if (!up.ok()) return up.error();
  auto pool = std::make_shared<api::UpstreamPool>(std::move(up.value()), cfg.MaxPayloadBytes, cfg.ConnectTimeout,
                                                  cfg.RWTimeout, static_cast<size_t>(cfg.PoolSize));
  return std::shared_ptr<UpstreamPool>(std::make_shared<apiPool>(std::move(pool)));
}

base::Error serveAgentAPI(const ServeParams& p, const std::vector<httpListener>& listeners) {
  api::HandlerParams hp;
  hp.exec = p.exec;
  hp.pool = poolOf(p.pool);
  hp.mode = p.mode;
  hp.failOpen = p.failOpen;
  // The host-API routers: the dataplane and trace routes beside their
  // running managers, the event stream always. Each router shares the host
  // components, so requests and streams still running after Run returns
  // keep the managers alive.
  ebpf::Manager* dp = p.host ? p.host->Dataplane() : nullptr;
  ebpf::trace::TraceManager* tr = p.host ? p.host->Tracer() : nullptr;
  if (dp && dp->IsRunning()) hp.routers.dataplane = std::make_shared<ebpf::api::APIHandler>(dp, p.host);
  if (tr && tr->Status().running) hp.routers.trace = std::make_shared<ebpf::api::TraceAPIHandler>(tr, p.host);
  // Takes dp and tr unfiltered, so either may be null or point to a manager that is not running,
  // unlike the two routers above.
  hp.routers.sse = std::make_shared<ebpf::api::SSEHandler>(dp, tr, p.host);
  std::vector<api::APIListener> fds;
  for (const auto& l : listeners) fds.push_back({l.ln.fd(), l.endpoint});
  api::StartAgentAPI(p.ctx, std::move(hp), fds, p.errors);
  // A listener that fails later is reported through p.errors, not through the return value, which
  // is success in every case.
  return {};
}

base::Result<std::shared_ptr<FramedSocket>> startFramedSocket(const ServeParams& p, const runtime::Config& cfg) {
  api::BinaryParams bp;
  bp.exec = p.exec;
  bp.pool = poolOf(p.pool);
  bp.mode = p.mode;
  bp.failOpen = p.failOpen;
  auto s = api::StartFramedServer(p.ctx, std::string(base::TrimSpace(cfg.BinarySocketPath)), std::move(bp), p.errors);
  if (!s.ok()) return s.error();
  return std::shared_ptr<FramedSocket>(std::make_shared<apiFramed>(std::move(s.value())));
}

}  // namespace quarn::agent::service
