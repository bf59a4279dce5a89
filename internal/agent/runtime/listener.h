// Listener: an owned listening socket (TCP or unix stream), handed to an HTTP
// server or the framed-socket server as a file descriptor. Move-only; the
// destructor closes it. Not safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::agent::runtime {

class Listener {
 public:
  Listener() = default;
  // Takes a listening descriptor (close-on-exec expected).
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(o.Release()) {}
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Gives the descriptor up; the listener is then empty.
  int Release();
  // Closes the socket; a second Close does nothing.
  base::Error Close();

  // The bound address: "127.0.0.1:8080", "[::1]:8080", or the unix path.
  std::string Addr() const;
  bool IsUnix() const;

 private:
  int fd_ = -1;
};

// A plain TCP listener on host:port (":port" and an empty host listen on
// every address; "[v6]:port"; port 0 picks a free one). Errors read
// "listen tcp <address>: <reason>".
base::Result<Listener> ListenTCPPlain(std::string_view address);

// A unix stream listener at path. Errors read "listen unix <path>: <reason>".
base::Result<Listener> ListenUnix(const std::string& path);

}  // namespace quarn::agent::runtime
