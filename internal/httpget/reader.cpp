/*
 * Turns a pushed download into one that is pulled: a worker thread runs Fetch, whose callbacks
 * copy the body into a ring buffer, and Read copies it out on the caller's thread. One mutex and
 * one condition variable serve both sides, so each change to the ring or the flags notifies all
 * waiters. The destructor must join the worker before the members it uses go away.
 */
#include "internal/httpget/reader.h"

#include <algorithm>
#include <cstring>

namespace quarn::httpget {

// The floor of 4096 also keeps the modulo by the ring's size from dividing by zero.
BodyReader::BodyReader(size_t bufferBytes) : ring_(std::max<size_t>(bufferBytes, 4096), '\0') {}

base::Result<std::unique_ptr<BodyReader>> BodyReader::Open(std::string_view url, Options options,
                                                           size_t bufferBytes) {
  std::unique_ptr<BodyReader> r(new BodyReader(bufferBytes));
  r->abort_ = options.ctx.WithCancelChild();
  options.ctx = r->abort_;
  r->worker_ = std::thread(&BodyReader::Run, r.get(), std::string(url), std::move(options));
  std::unique_lock lock(r->mu_);
  r->cv_.wait(lock, [&] { return r->statusKnown_ || r->done_; });
  if (!r->statusKnown_) {
    base::Error e = r->err_;
    lock.unlock();
    return e;  // the destructor joins the finished thread
  }
  return r;
}

BodyReader::~BodyReader() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // The notify above frees a worker waiting on a full ring; the cancel ends one waiting on the
  // network. The join needs both.
  abort_.Cancel();
  if (worker_.joinable()) worker_.join();
}

void BodyReader::Run(std::string url, Options options) {
  auto onStatus = [this](long status) {
    {
      std::lock_guard lock(mu_);
      status_ = status;
      statusKnown_ = true;
    }
    cv_.notify_all();
    return base::Error();
  };
  auto onBody = [this](std::string_view chunk) {
    while (!chunk.empty()) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || size_ < ring_.size(); });
      if (closed_) return base::Error("reader closed");
      const size_t cap = ring_.size();
      const size_t tail = (head_ + size_) % cap;
      // With cap 4096, head_ 4000 and size_ 50, tail is 4050 and room 46; the rest of the chunk
      // goes to offset 0 in the next round.
      const size_t room = std::min(cap - size_, cap - tail);  // contiguous free bytes at tail
      const size_t n = std::min(room, chunk.size());
      std::memcpy(ring_.data() + tail, chunk.data(), n);
      size_ += n;
      chunk.remove_prefix(n);
      lock.unlock();
      cv_.notify_all();
    }
    return base::Error();
  };
  auto r = Fetch(url, options, onBody, onStatus);
  {
    // Error and flag change under one lock, so a Read that sees done_ also sees the error.
    std::lock_guard lock(mu_);
    if (!r.ok()) err_ = r.error();
    done_ = true;
  }
  cv_.notify_all();
}

base::Result<size_t> BodyReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return size_ > 0 || done_; });
  // Buffered bytes are handed out before the error, which shows only once the ring is empty.
  if (size_ == 0) {
    if (!err_.ok()) return err_;
    return size_t{0};
  }
  const size_t cap = ring_.size();
  // With head_ 4000, size_ 200, cap 4096 and n 150, this takes 96 bytes up to the ring's edge and
  // the second copy 54 from its start.
  const size_t first = std::min({n, size_, cap - head_});
  std::memcpy(buf, ring_.data() + head_, first);
  head_ = (head_ + first) % cap;
  size_ -= first;
  size_t got = first;
  if (got < n && size_ > 0) {  // the wrapped part
    const size_t second = std::min(n - got, size_);
    std::memcpy(buf + got, ring_.data() + head_, second);
    head_ = (head_ + second) % cap;
    size_ -= second;
    got += second;
  }
  if (size_ == 0) head_ = 0;
  lock.unlock();
  cv_.notify_all();
  return got;
}

}  // namespace quarn::httpget
