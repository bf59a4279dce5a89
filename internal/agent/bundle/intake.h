// The single entry point of bundles: keeps the last bundle and hands every
// bundle to the one registered observer (the inline proxy).
//
// Observer calls never overlap: each runs under the apply lock, and the replay
// that registration starts takes the same lock and reads the last bundle only
// once it holds it, so it never applies a bundle older than one already applied.
// Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/agent/bundle/bundle.h"

namespace quarn::agent::bundle {

using Observer = std::function<void(const Bundle&)>;

class Intake {
 public:
  Intake() = default;
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  // Waits for replays still running.
  ~Intake();

  // Keeps the bundle as the last one (unless it is management-only) and runs
  // the observer with it, waiting for it to return.
  void Apply(Bundle b);
  // Makes f the observer, replacing any earlier one, and replays the last
  // bundle to it on a task of its own; returns without waiting.
  void RegisterObserver(Observer f);
  // The last bundle that was not management-only, or null.
  std::shared_ptr<const Bundle> Last() const;

 private:
  mutable std::shared_mutex bundleMu_;
  std::shared_ptr<const Bundle> last_;
  mutable std::mutex observerMu_;
  std::shared_ptr<const Observer> observer_;
  std::mutex applyMu_;
  std::mutex tasksMu_;
  std::vector<std::thread> replays_;
};

// The process-wide intake and its three calls.
Intake& ProcessIntake();
void applyBundle(Bundle b);
void registerBundleObserver(Observer f);
std::shared_ptr<const Bundle> LastBundle();

}  // namespace quarn::agent::bundle
