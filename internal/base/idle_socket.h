// Whether a kept-alive client connection that sits idle may carry the next
// request: the peer has sent nothing since the last answer ended and has
// not closed or reset its end. Bytes that arrive unasked (a body after an
// answer that cannot have one, more than the declared length, a late
// close) would otherwise be read as the next request's answer.
// Never blocks; thread-safe.
#pragma once

namespace quarn::base {

// False when the socket has bytes to read, its peer closed or reset it, or
// it is in error; true when it is quiet.
bool IdleSocketIsQuiet(int fd);

}  // namespace quarn::base
