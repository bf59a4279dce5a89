// Self-update: fetch a new executable, verify it against the SHA-256 the
// control plane sent, put it in place of the running one and ask the process
// to stop so that the service manager starts the new file.
//
// The download goes through the project's download layer with bounds of its
// own (http and https only, redirects included; body, time and low-speed
// limits below). The digest is the only check: an update carries no
// signature, so the digest must come over an authenticated channel (the
// control stream) and is compared exactly.
//
// One update at a time per process: callers take the UpdateLock around
// Download and InstallAndSignal. Once an installation succeeded the lock is
// held until the process ends, so no second update starts in the delay
// before the stop signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::updater {

struct DownloadOptions {
  int64_t maxBytes = int64_t{512} << 20;
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
  // Aborted when slower than lowSpeedBytes per second for lowSpeedTime.
  long lowSpeedBytes = 1024;
  std::chrono::seconds lowSpeedTime{60};
  // A PEM CA bundle in place of the system's trust store (tests).
  std::string caFile;
  base::Context ctx;
};

// Fetches url into a new file "quarn-update-XXXXXX" in TMPDIR (else /tmp),
// hashing it in the same pass, and returns the file's path once its SHA-256
// in lower-case hex equals expectedSHA256 byte for byte and its mode is 0755.
// Every failure removes the file. Errors cite the URL with its password
// redacted: "download %s: %w", "download returned %d for %s",
// "create temp: %w", "write temp: %w", "sha256 mismatch: got %s, want %s",
// "chmod: %w".
base::Result<std::string> Download(std::string_view url, std::string_view expectedSHA256,
                                   const DownloadOptions& options = {});

// Sends the stop signal; the default sends SIGTERM to this process.
using SignalSender = std::function<void()>;

// Puts the downloaded file in place of target and starts a detached task
// that calls send after delay. On one file system the download is renamed
// over target; otherwise it is copied into a fresh file beside target
// (created here exclusively, never through a symbolic link, mode 0755),
// synced and renamed over target. A failed copy ("install binary: %w") or
// final rename ("replace binary: %w") leaves target as it was and removes
// the fresh file. Returns at once on success, and marks the process's
// update lock as taken for good.
base::Error InstallAndSignal(const std::string& downloaded, const std::string& target,
                             std::chrono::milliseconds delay, SignalSender send = {});

// Copies every byte of src into the open descriptor dst (dstName names it
// in errors). Errors of opening src, reading or writing.
base::Error copyFile(const std::string& src, int dst, const std::string& dstName);

// The process-wide update lock, held while alive.
class UpdateLock {
 public:
  // The lock, or "self-update already in progress" while another update
  // runs or after an installation succeeded.
  static base::Result<UpdateLock> TryAcquire();
  UpdateLock(UpdateLock&& o) noexcept : held_(o.held_) { o.held_ = false; }
  UpdateLock& operator=(UpdateLock&&) = delete;
  UpdateLock(const UpdateLock&) = delete;
  ~UpdateLock();

  // Tests only: forgets a completed installation so the next test can update.
  static void ResetForTest();

 private:
  UpdateLock() = default;
  bool held_ = false;
};

}  // namespace quarn::updater
