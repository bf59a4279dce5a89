// Connecting a stream socket to a unix-domain listener without waiting. A
// unix socket's connect completes at once or fails at once; with the
// listener's backlog full it fails with EAGAIN. An asynchronous connect
// (Asio's among them) takes EAGAIN for "in progress" and, the socket being
// writable, then reports it connected, leaving a socket that fails on its
// first write. This one reports the EAGAIN.
#pragma once

#include <string_view>

namespace quarn::base {

// Makes fd (an AF_UNIX stream socket, not yet connected) non-blocking and
// connects it to the socket at path (a name in the abstract namespace when
// it begins with a NUL). Returns 0, or the errno of the failure: EAGAIN for
// a full backlog, ENAMETOOLONG for a path longer than an address holds.
int ConnectUnixNow(int fd, std::string_view path);

}  // namespace quarn::base
