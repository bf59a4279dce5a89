// A request context handed down the analysis to outside calls. It carries only
// cancellation; the analysis itself never cancels one.
#pragma once

#include <atomic>
#include <memory>

namespace quarn::base {

class Context {
 public:
  // A background context: never cancelled.
  Context() = default;

  static Context WithCancel() {
    Context c;
    c.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }
  void Cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool Cancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace quarn::base
