#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "internal/agent/httpserver/asio_access.h"

namespace quarn::agent::httpserver {

struct IOPool::Impl {
  explicit Impl(int n) : work(boost::asio::make_work_guard(ioc)) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this] { run(); });
      ::pthread_setname_np(threads.back().native_handle(), "quarn-io");
    }
  }
  void run() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        // A handler must not throw; one that does loses its own work only.
      }
    }
  }
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

IOPool::IOPool(int threads) : impl_(std::make_unique<Impl>(threads < 1 ? 1 : threads)) {}

IOPool::~IOPool() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (!t.joinable()) continue;
    // Dropped by a handler on one of its own threads: that thread ends by itself.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

std::shared_ptr<IOPool> IOPool::Create(int threads) { return std::shared_ptr<IOPool>(new IOPool(threads)); }

std::shared_ptr<IOPool> IOPool::Shared() {
  // Made once and never destroyed: servers and clients of any lifetime may use it.
  static auto* pool = new std::shared_ptr<IOPool>(Create(kDefaultIOThreads));
  return *pool;
}

int IOPool::threads() const { return static_cast<int>(impl_->threads.size()); }

boost::asio::io_context& IOContextOf(IOPool& pool) { return pool.impl().ioc; }

}  // namespace quarn::agent::httpserver
