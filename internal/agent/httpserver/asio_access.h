// The Asio side of IOPool, for code that runs its own Beast/Asio sockets on
// the same loops (the proxy's upstream client). Include it only in the
// translation units that use Asio: it pulls in Asio.
#pragma once

#include <boost/asio/io_context.hpp>

#include "internal/agent/httpserver/io_pool.h"

namespace quarn::agent::httpserver {

// Loop i of the pool (0 <= i < threads()).
boost::asio::io_context& LoopOf(IOPool& pool, int i);
// The next loop of the pool, round-robin: where a new connection goes.
boost::asio::io_context& NextLoop(IOPool& pool);
// The loop the calling thread runs, or null when it runs none (a worker, a
// test's thread).
boost::asio::io_context* CurrentLoop();
// The calling thread's loop when it runs one, else the pool's next loop.
boost::asio::io_context& CurrentOrNextLoop(IOPool& pool);

// Compatibility for code that needs one loop of the pool and does not care
// which: the next one.
inline boost::asio::io_context& IOContextOf(IOPool& pool) { return NextLoop(pool); }

}  // namespace quarn::agent::httpserver
