// CAPTCHA verification against the services' siteverify endpoints, and the
// small pool of threads those calls run on.
//
// A call is one form POST (remoteip, response, secret) through the download
// layer; the JSON boolean "success" of the answer decides, whatever the
// status. The whole call, connecting included, is bounded (10 s by default),
// and so is the answer (64 KiB): the bound, a transport error, an answer
// that is not a JSON object or one over the cap all fail the check, so a
// service that stalls or talks nonsense fails closed.
//
// The pool keeps blocking calls off the server's I/O threads and off the
// analysis workers: a stalled service holds only these threads. Time spent
// waiting in its queue counts against the same bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn::agent::gate::challengegate {

inline constexpr std::string_view kTurnstileVerifyURL = "https://challenges.cloudflare.com/turnstile/v0/siteverify";
inline constexpr std::string_view kHCaptchaVerifyURL = "https://api.hcaptcha.com/siteverify";
inline constexpr int64_t kSiteverifyMaxBody = 64 * 1024;

struct SiteverifySettings {
  std::string turnstileURL{kTurnstileVerifyURL};
  std::string hcaptchaURL{kHCaptchaVerifyURL};
  // The whole call: queueing, connecting, sending and the answer.
  std::chrono::milliseconds limit{10000};
  // Tests: a PEM CA bundle that replaces the system's trust store.
  std::string caFile;
};

// One siteverify call, bounded by `limit`. False for an empty token or
// secret (no call is made) and for every failure.
bool siteverify(std::string_view url, std::string_view token, std::string_view secret, std::string_view clientIP,
                std::chrono::milliseconds limit, const std::string& caFile);

// A fixed set of threads running jobs in order. A job gets the time left
// until its deadline (zero or less when it waited past it). Submit never
// blocks; the queue holds at most maxQueued jobs (each holds a request and
// its body), and a job over that is refused. The process-wide pool is never
// destroyed.
class SiteverifyPool {
 public:
  using Job = std::function<void(std::chrono::milliseconds left)>;

  // The process-wide pool's queue bound: with 8 threads and calls bounded by
  // the siteverify limit, more waiting than this means the services are
  // stalled, and further clients are better told to come back.
  static constexpr size_t kDefaultMaxQueued = 256;

  explicit SiteverifyPool(size_t threads, size_t maxQueued = kDefaultMaxQueued);
  ~SiteverifyPool();
  SiteverifyPool(const SiteverifyPool&) = delete;
  SiteverifyPool& operator=(const SiteverifyPool&) = delete;

  // False, with the job dropped unrun, when the queue is full.
  [[nodiscard]] bool Submit(std::chrono::steady_clock::time_point deadline, Job job);

  static SiteverifyPool& Shared();

 private:
  struct queued {
    std::chrono::steady_clock::time_point deadline;
    Job job;
  };
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<queued> queue_;
  bool stopping_ = false;
  const size_t maxQueued_;
  std::vector<std::thread> threads_;
};

}  // namespace quarn::agent::gate::challengegate
