#include "internal/agent/gate/reputation/published.h"

namespace quarn::agent::gate::reputation::published_detail {

namespace {

// Every slot ever made, newest first. Slots are never freed: a thread that
// ends gives its slot back for the next new thread, so the list grows only
// to the largest number of threads that read at once.
std::atomic<hazardSlots*> registry{nullptr};

hazardSlots* claimSlot() {
  for (hazardSlots* s = registry.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool expected = false;
    if (!s->inUse.load(std::memory_order_relaxed) &&
        s->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return s;
    }
  }
  auto* s = new hazardSlots;
  s->inUse.store(true, std::memory_order_relaxed);
  hazardSlots* head = registry.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!registry.compare_exchange_weak(head, s, std::memory_order_acq_rel));
  return s;
}

struct threadState {
  hazardSlots* slots = claimSlot();
  int depth = 0;
  ~threadState() { slots->inUse.store(false, std::memory_order_release); }
};

}  // namespace

threadSlots currentThreadSlots() {
  thread_local threadState state;
  return {state.slots, &state.depth};
}

bool anySlotHolds(const void* p) {
  for (hazardSlots* s = registry.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    for (const auto& slot : s->ptr) {
      if (slot.load(std::memory_order_seq_cst) == p) return true;
    }
  }
  return false;
}

}  // namespace quarn::agent::gate::reputation::published_detail
