// A budget of bytes for request bodies that servers are reading or that
// their handlers still hold, shared by every server of a process that is
// given it. A request reserves its declared length once its head is read,
// before any of its body, and a chunked one reserves as its body grows; the
// reservation lasts until the exchange is gone (answered and released by
// the handler). What does not fit is refused with 503, so the sum of bodies
// in flight stays under the budget however many clients send at once.
// Safe for concurrent use; reserving and releasing are lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quarn::agent::httpserver {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}

  // Bytes held by one request; released when destroyed. Move-only.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }
    Reservation& operator=(Reservation&& o) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }

    // Raises the reservation to `total` bytes; false (unchanged) when that
    // does not fit. A reservation without a budget takes anything.
    bool GrowTo(std::uint64_t total);
    void Release();
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  // An empty reservation on this budget (GrowTo reserves).
  Reservation Open();

  std::uint64_t limit() const { return limit_; }
  std::uint64_t inUse() const { return used_.load(std::memory_order_relaxed); }

  // The process's default: an eighth of the machine's physical memory, at
  // least 64 MiB (a body costs about twice its size while it is analysed:
  // the body and the rule engine's copy).
  static std::uint64_t DefaultLimit();

 private:
  bool take(std::uint64_t n);
  void give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace quarn::agent::httpserver
