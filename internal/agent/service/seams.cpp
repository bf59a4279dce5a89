#include "internal/agent/service/seams.h"

namespace quarn::agent::service {

// Nothing of these pieces is built yet: each call starts nothing.

base::Result<std::shared_ptr<UpstreamPool>> buildUpstreamPool(const runtime::Config&) {
  return std::shared_ptr<UpstreamPool>();
}

std::shared_ptr<HostComponents> startHostComponents(const base::Context&, const runtime::Config&,
                                                    const std::shared_ptr<runtime::ErrorQueue>&) {
  return nullptr;
}

base::Error serveAgentAPI(const ServeParams&, const std::vector<httpListener>&) { return {}; }

base::Result<std::shared_ptr<FramedSocket>> startFramedSocket(const ServeParams&, const runtime::Config&) {
  return std::shared_ptr<FramedSocket>();
}

}  // namespace quarn::agent::service
