#include "internal/agent/proxy/client_io.h"

#include "internal/agent/httpserver/asio_access.h"

namespace quarn::agent::proxy {

// The upstream sockets share the I/O threads of the HTTP servers: the
// process-wide pool, which is never stopped.
boost::asio::io_context& clientIOContext() {
  static boost::asio::io_context& ioc = httpserver::IOContextOf(*httpserver::IOPool::Shared());
  return ioc;
}

}  // namespace quarn::agent::proxy
