/*
 * Passes bundles to the registered observer one at a time and remembers the latest that is not
 * management-only. Apply runs the observer on the calling thread, while registration starts a
 * thread that replays the remembered bundle. Both hold applyMu_ during the call, so an observer
 * must not call Apply itself: it would wait for a lock its own thread holds.
 */
#include "internal/agent/bundle/intake.h"

#include <string>

#include "internal/base/log.h"

namespace quarn::agent::bundle {
namespace {

std::string summary(const Bundle& b) {
  return std::to_string(b.Apps.size()) + " apps, sensitivity=" + std::to_string(b.Sensitivity) +
         ", rules=" + std::to_string(b.RulesJSON.size()) + "B";
}

}  // namespace

Intake::~Intake() {
  std::vector<std::thread> replays;
  {
    // The threads are moved out under the lock and joined after it is released.
    std::lock_guard lock(tasksMu_);
    replays.swap(replays_);
  }
  for (auto& t : replays) t.join();
}

void Intake::Apply(Bundle b) {
  auto shared = std::make_shared<const Bundle>(std::move(b));
  std::lock_guard apply(applyMu_);
  if (!shared->ManagementOnly) {
    std::unique_lock lock(bundleMu_);
    last_ = shared;
  }
  std::shared_ptr<const Observer> observer;
  {
    // Only the pointer is copied under this lock. The observer can then be replaced while it runs,
    // and the copy keeps it alive until it returns.
    std::lock_guard lock(observerMu_);
    observer = observer_;
  }
  if (observer) {
    (*observer)(*shared);
    if (!shared->ManagementOnly) {
      base::Log("[waf-bundle] applied generation " + std::to_string(shared->Generation) + " — " +
                summary(*shared));
    }
    return;
  }
  if (!shared->ManagementOnly) {
    base::Log("[waf-bundle] received generation " + std::to_string(shared->Generation) + " (" + summary(*shared) +
              ") — no observer registered yet");
  }
}

void Intake::RegisterObserver(Observer f) {
  auto observer = std::make_shared<const Observer>(std::move(f));
  {
    std::lock_guard lock(observerMu_);
    observer_ = observer;
  }
  if (!Last()) return;
  std::lock_guard tasks(tasksMu_);
  // A bundle applied between registration and this thread's turn may reach the observer twice,
  // first from Apply and then from the replay.
  replays_.emplace_back([this, observer] {
    std::lock_guard apply(applyMu_);
    auto last = Last();
    if (last) (*observer)(*last);
  });
}

std::shared_ptr<const Bundle> Intake::Last() const {
  std::shared_lock lock(bundleMu_);
  return last_;
}

Intake& ProcessIntake() {
  // Lives for the whole process: observers and replays may run until exit.
  static Intake* intake = new Intake();
  return *intake;
}

void applyBundle(Bundle b) { ProcessIntake().Apply(std::move(b)); }
void registerBundleObserver(Observer f) { ProcessIntake().RegisterObserver(std::move(f)); }
std::shared_ptr<const Bundle> LastBundle() { return ProcessIntake().Last(); }

}  // namespace quarn::agent::bundle
