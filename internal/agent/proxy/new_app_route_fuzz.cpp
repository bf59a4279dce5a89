// Fuzz target: route building on arbitrary upstream texts. Either a route
// with a client and an http upstream URL, a FastCGI route with its pool, or
// one of the route errors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/agent/proxy/route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarn::agent::proxy::BundleApp app;
  app.AppID = "fuzz";
  app.Upstream.assign(reinterpret_cast<const char*>(data), size);
  auto r = quarn::agent::proxy::newAppRoute(app);
  if (r.ok()) {
    const auto& route = **r;
    if (route.fcgi) {
      if (route.client || route.upstreamURL.scheme != "fcgi") __builtin_trap();
    } else {
      if (!route.client) __builtin_trap();
      if (route.upstreamURL.scheme != "http" && route.upstreamURL.scheme != "https") __builtin_trap();
    }
  } else if (r.error().message().rfind("app \"fuzz\": ", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
