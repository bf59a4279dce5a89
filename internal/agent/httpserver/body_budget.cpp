/*
 * Reservations charge one shared atomic counter through take and give; GrowTo pays only the
 * difference, and Release returns what is held.
 */
#include "internal/agent/httpserver/body_budget.h"

#include <unistd.h>

#include <algorithm>

namespace quarn::agent::httpserver {

BodyBudget::Reservation& BodyBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // The bytes held so far go back to the old budget before its pointer is replaced.
    Release();
    budget_ = std::move(o.budget_);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

bool BodyBudget::Reservation::GrowTo(std::uint64_t total) {
  if (total <= bytes_) return true;
  if (!budget_) {
    bytes_ = total;
    return true;
  }
  if (!budget_->take(total - bytes_)) return false;
  bytes_ = total;
  return true;
}

void BodyBudget::Reservation::Release() {
  if (budget_ && bytes_ > 0) budget_->give(bytes_);
  bytes_ = 0;
}

BodyBudget::Reservation BodyBudget::Open() {
  Reservation r;
  r.budget_ = shared_from_this();
  return r;
}

bool BodyBudget::take(std::uint64_t n) {
  std::uint64_t cur = used_.load(std::memory_order_relaxed);
  do {
    // Testing n first keeps limit_ - n from wrapping; with limit 100 and 70 used, 40 is refused
    // since 70 > 60.
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

std::uint64_t BodyBudget::DefaultLimit() {
  constexpr std::uint64_t kFloor = std::uint64_t{64} << 20;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kFloor;
  // 8 GiB of memory gives 1 GiB; 256 MiB gives 32 MiB, raised to the floor.
  return std::max(kFloor, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 8);
}

}  // namespace quarn::agent::httpserver
