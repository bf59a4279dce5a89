// A context carries cancellation down to the calls a task makes: a run loop,
// a request, an outside call. Built on std::stop_source.
//
// A Context is a cheap handle (one shared pointer); copies share one state.
// The background context (default-constructed) is never cancelled. A child
// (WithCancelChild, WithTimeout) is cancelled when its parent is, when its
// own Cancel is called, or when its time is up; cancelling a child never
// touches the parent. Every method is safe to call from any thread.
// The analysis itself never cancels a context; it only hands it on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "internal/base/result.h"

namespace quarn::base {

class Context {
 public:
  // Runs a function once when the context is cancelled, on the thread that
  // cancels it (at once, on the registering thread, when it already is).
  // Destroying the handle unregisters the function; after the destructor
  // returns the function is not running and will not run. Empty for the
  // background context, which never runs it.
  class StopCallback {
   public:
    StopCallback() = default;
    StopCallback(StopCallback&&) noexcept = default;
    StopCallback& operator=(StopCallback&&) noexcept = default;
    ~StopCallback() = default;
    void Reset() { cb_.reset(); }

   private:
    friend class Context;
    std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
  };

  // The background context: never cancelled, no deadline.
  Context() = default;

  // A new root context that only Cancel ends.
  static Context WithCancel();
  // A child of this context that its own Cancel also ends.
  Context WithCancelChild() const;
  // A child of this context that ends by itself once d has passed (at once
  // when d is 0 or less).
  Context WithTimeout(std::chrono::nanoseconds d) const;

  // Ends this context and every child of it. Idempotent; a no-op on the
  // background context.
  void Cancel() const;
  bool Cancelled() const;
  // Empty while the context runs; "context canceled" after Cancel (or a
  // parent's end), "context deadline exceeded" when its time ran out.
  Error Err() const;

  // Sleeps for d; returns true when the time passed, false as soon as the
  // context is cancelled (also when it already was).
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context is cancelled. Never returns for the background context.
  void Wait() const;

  [[nodiscard]] StopCallback OnCancel(std::function<void()> fn) const;

  // For std::jthread and std::condition_variable_any; a token that can never
  // stop for the background context.
  std::stop_token Token() const;

  struct State;  // defined in context.cpp

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quarn::base
