// The event loop the route clients run their upstream sockets on.
#pragma once

#include <boost/asio/io_context.hpp>

namespace quarn::agent::proxy {

// Process-wide, started on first use and never stopped.
boost::asio::io_context& clientIOContext();

}  // namespace quarn::agent::proxy
