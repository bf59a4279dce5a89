// The I/O threads that run HTTP connections: one event loop shared by a few
// threads. Servers (and the Beast clients of the proxy, through
// asio_access.h) post their socket work to it. Everything posted to it is
// short and never blocks; long work goes to the worker pool.
//
// Thread-safe. A pool must outlive every server made on it and every exchange
// those servers handed out.
#pragma once

#include <memory>

namespace quarn::agent::httpserver {

// I/O threads of the shared pool. bench/httpserver_bench on loopback: small
// keep-alive requests gain ~30% from 1 to 2 threads and stay within ~15%
// from 2 to 4; 64 KiB bodies scale up to 4 (0.85 -> 1.3 GB/s), and the proxy
// moves every body twice (client and upstream).
inline constexpr int kDefaultIOThreads = 4;

class IOPool {
 public:
  // A pool of `threads` threads (at least 1), running until destroyed.
  static std::shared_ptr<IOPool> Create(int threads);
  // The process-wide pool of kDefaultIOThreads threads, made on first use and
  // never stopped.
  static std::shared_ptr<IOPool> Shared();

  // Stops the loop and joins the threads; must not run on one of them.
  ~IOPool();
  IOPool(const IOPool&) = delete;
  IOPool& operator=(const IOPool&) = delete;

  int threads() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit IOPool(int threads);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::agent::httpserver
