#include "internal/agent/gate/reputation/published.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Releases the thread's slots when the thread ends.
struct threadOwner {
  threadState state{claimSlot(), 0, asymmetricFences()};
  ~threadOwner() {
    state.slots->inUse.store(false, std::memory_order_release);
    t_state = nullptr;
  }
};

bool registerMembarrier() {
  // Both commands must be there: registration alone proves the second.
  const long cmds = ::syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace

threadState* registerThread() {
  thread_local threadOwner owner;
  t_state = &owner.state;
  return t_state;
}

bool asymmetricFences() {
  static const bool on = registerMembarrier();
  return on;
}

void heavyFence() {
  if (asymmetricFences() && ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
  // Once registered, the kernel does not refuse the command; if it ever
  // did, readers that fence only against the compiler could not be told
  // apart, so stop rather than free a state that may be in use.
  if (asymmetricFences()) std::abort();
  std::atomic_thread_fence(std::memory_order_seq_cst);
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
