#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quarn::base {

struct Context::State {
  std::stop_source source;
  // Set before the stop request when a deadline (its own or a parent's)
  // ended the context. Shared with the links of its children.
  std::shared_ptr<std::atomic<bool>> deadlineExceeded = std::make_shared<std::atomic<bool>>(false);
  // Links this state to its parent's cancellation; reset first on destruction.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
};

namespace {

// One thread for every deadline of the process: a time-ordered map of weak
// references. It starts on the first WithTimeout and lives until exit; a
// context that goes away before its deadline leaves only an expired entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Leaked on purpose: the thread may still wait at static destruction.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void Add(std::chrono::steady_clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> lock(mu_);
    bool first = due_.empty() || when < due_.begin()->first;
    due_.emplace(when, std::move(s));
    if (first) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = due_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto s = due_.begin()->second.lock();
      due_.erase(due_.begin());
      if (!s) continue;
      lock.unlock();
      if (!s->source.stop_requested()) {
        s->deadlineExceeded->store(true);
        s->source.request_stop();
      }
      s.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Context::State>> due_;
};

std::shared_ptr<Context::State> childOf(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent) {
    // The link holds only the child's stop state and flags, never the child
    // itself; the child's destruction unregisters it.
    auto source = s->source;
    auto flag = s->deadlineExceeded;
    auto parentFlag = parent->deadlineExceeded;
    s->parentLink.emplace(parent->source.get_token(), std::function<void()>([source, flag, parentFlag]() mutable {
                            if (parentFlag->load()) flag->store(true);
                            source.request_stop();
                          }));
  }
  return s;
}

}  // namespace

Context Context::WithCancel() { return Context(childOf(nullptr)); }

Context Context::WithCancelChild() const { return Context(childOf(state_)); }

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  auto s = childOf(state_);
  if (d <= std::chrono::nanoseconds::zero()) {
    if (!s->source.stop_requested()) {
      s->deadlineExceeded->store(true);
      s->source.request_stop();
    }
  } else {
    DeadlineTimer::instance().Add(std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                                  s);
  }
  return Context(std::move(s));
}

void Context::Cancel() const {
  if (state_) state_->source.request_stop();
}

bool Context::Cancelled() const { return state_ && state_->source.stop_requested(); }

Error Context::Err() const {
  if (!Cancelled()) return {};
  if (state_->deadlineExceeded->load()) return Error("context deadline exceeded");
  return Error("context canceled");
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!state_) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  auto token = state_->source.get_token();
  // wait_for with a stop token returns the predicate: stop requested.
  return !cv.wait_for(lock, token, d, [&] { return token.stop_requested(); });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  auto token = state_->source.get_token();
  cv.wait(lock, token, [&] { return token.stop_requested(); });
}

Context::StopCallback Context::OnCancel(std::function<void()> fn) const {
  StopCallback h;
  if (state_) h.cb_ = std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn));
  return h;
}

std::stop_token Context::Token() const {
  if (!state_) return std::stop_token();
  return state_->source.get_token();
}

}  // namespace quarn::base
