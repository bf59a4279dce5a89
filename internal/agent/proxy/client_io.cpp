#include "internal/agent/proxy/client_io.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace quarn::agent::proxy {

boost::asio::io_context& clientIOContext() {
  // Leaked on purpose: upstream work may still be posted while the process
  // exits, and the threads must never be joined from a static destructor.
  struct Loop {
    boost::asio::io_context ioc{2};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
  };
  static Loop* loop = [] {
    auto* l = new Loop;
    for (int i = 0; i < 2; ++i) std::thread([l] { l->ioc.run(); }).detach();
    return l;
  }();
  return loop->ioc;
}

}  // namespace quarn::agent::proxy
