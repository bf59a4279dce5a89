// Pull mode of the download layer: the body of one GET read on demand, for
// consumers that pull their input (a decompressor, an archive reader).
//
// Open starts the transfer on a thread of its own, which hands the body into
// a bounded buffer; Read takes from it. The transfer waits while the buffer
// is full, so memory stays at the buffer's size whatever the body's length.
// All limits and the cancellation of Options apply as for Fetch. Destroying
// the reader aborts a transfer that is still running and joins its thread
// (within about a second, the layer's progress interval).
//
// One reader is used by one thread at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/result.h"
#include "internal/httpget/httpget.h"

namespace quarn::httpget {

class BodyReader {
 public:
  // Starts the request and waits until the final answer's status is known
  // (its first body byte or its end). A failure before that (connection,
  // protocol, limits, cancellation) is the result's error.
  static base::Result<std::unique_ptr<BodyReader>> Open(std::string_view url, Options options,
                                                        size_t bufferBytes = 1 << 20);
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // The final answer's status code.
  long status() const { return status_; }

  // Up to n bytes of the body into buf: 0 at the body's end; the transfer's
  // error when it failed (also after bytes were read: a body cut short by
  // the peer, a limit or a cancellation is never an end).
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  BodyReader(size_t bufferBytes);
  void Run(std::string url, Options options);

  std::thread worker_;
  base::Context abort_;  // cancelled by the destructor

  std::mutex mu_;
  std::condition_variable cv_;
  std::string ring_;  // capacity bytes; [head_, head_+size_) in use, wrapping
  size_t head_ = 0, size_ = 0;
  bool statusKnown_ = false;
  bool done_ = false;    // the transfer returned
  bool closed_ = false;  // the reader is going away
  base::Error err_;      // the transfer's failure once done_
  long status_ = 0;
};

}  // namespace quarn::httpget
