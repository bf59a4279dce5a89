/*
 * Asks a CAPTCHA service whether a client's token is good, and runs such blocking calls on a fixed
 * set of threads. siteverify posts the form, gathers the answer in memory and reduces every
 * outcome to one bool, so a caller cannot tell a refusal from a failure. Submit queues a job with
 * an absolute deadline, and run turns that into the milliseconds left just before the job starts.
 * The queue and the stop flag are shared under mu_.
 */
#include "internal/agent/gate/challengegate/siteverify.h"

#include "internal/base/json.h"
#include "internal/httpget/httpget.h"

namespace quarn::agent::gate::challengegate {

bool siteverify(std::string_view url, std::string_view token, std::string_view secret, std::string_view clientIP,
                std::chrono::milliseconds limit, const std::string& caFile) {
  // A job that waited past its deadline may pass on zero or less, which ends here without touching
  // the network.
  if (token.empty() || secret.empty() || limit.count() <= 0) return false;
  httpget::Options o;
  o.timeout = limit;
  o.maxBodyBytes = kSiteverifyMaxBody;
  o.caFile = caFile;
  std::string body;
  auto r = httpget::PostForm(url,
                             {{"remoteip", std::string(clientIP)},
                              {"response", std::string(token)},
                              {"secret", std::string(secret)}},
                             std::move(o), [&body](std::string_view chunk) {
                               body.append(chunk);
                               return base::Error();
                             });
  if (!r.ok()) return false;
  auto doc = base::ParseJSON(body);
  if (!doc.ok() || !doc->is_object()) return false;
  // Starts false, so a read that succeeds without setting it still fails the check.
  bool success = false;
  if (!base::ReadField(*doc, "success", success).ok()) return false;
  return success;
}

SiteverifyPool::SiteverifyPool(size_t threads, size_t maxQueued) : maxQueued_(maxQueued) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

SiteverifyPool::~SiteverifyPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A thread returns only once the queue is empty, so joining also waits for the jobs still
  // queued.
  for (auto& t : threads_) t.join();
}

bool SiteverifyPool::Submit(std::chrono::steady_clock::time_point deadline, Job job) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= maxQueued_) return false;
    queue_.push_back({deadline, std::move(job)});
  }
  cv_.notify_one();
  return true;
}

void SiteverifyPool::run() {
  for (;;) {
    queued q;
    bool stop;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Jobs still queued at the end run with no time left: they fail
      // closed at once instead of being dropped unanswered.
      if (queue_.empty()) return;
      q = std::move(queue_.front());
      queue_.pop_front();
      stop = stopping_;
    }
    // Runs outside the lock, so a slow job holds up neither Submit nor the other threads. With a
    // 10 s deadline and 3 s spent queued, the job gets about 7000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(q.deadline - std::chrono::steady_clock::now());
    if (stop) left = std::chrono::milliseconds(0);
    q.job(left);
  }
}

SiteverifyPool& SiteverifyPool::Shared() {
  // Sized for a handful of services stalling at once; each call ends
  // within its bound.
  static SiteverifyPool* pool = new SiteverifyPool(8);
  return *pool;
}

}  // namespace quarn::agent::gate::challengegate
