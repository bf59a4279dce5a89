// The Asio side of IOPool, for code that runs its own Beast/Asio sockets on
// the same I/O threads (the proxy's upstream client). Include it only in the
// translation units that use Asio: it pulls in Asio.
#pragma once

#include <boost/asio/io_context.hpp>

#include "internal/agent/httpserver/io_pool.h"

namespace quarn::agent::httpserver {

boost::asio::io_context& IOContextOf(IOPool& pool);

}  // namespace quarn::agent::httpserver
