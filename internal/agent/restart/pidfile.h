// The PID file of a running agent. It is locked (flock) for as long as its
// process lives, so a second agent started with the same file finds the lock
// and refuses to run instead of taking the file over. The file is written
// through a fresh temporary file beside it (created exclusively, never
// through a symbolic link) that is locked before it is renamed into place:
// the lock moves with the name, so the new copy of a hand-over takes it over
// when it writes its own PID file.
#pragma once

#include <memory>
#include <string>

#include "internal/base/result.h"

namespace quarn::agent::restart {

class PIDFileLock {
 public:
  ~PIDFileLock();
  PIDFileLock(const PIDFileLock&) = delete;
  PIDFileLock& operator=(const PIDFileLock&) = delete;

 private:
  friend base::Result<std::unique_ptr<PIDFileLock>> LockPIDFile(const std::string& path);
  explicit PIDFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Locks the PID file at path for this process before it binds or dials
// anything; an empty file is created when there is none (a symbolic link is
// not followed: Ready replaces it). Nothing is locked for the new copy of a
// hand-over (its previous process holds the lock until the new copy writes
// the file) or for an empty path. Fails with "another agent (pid N) is
// running with PID file %q" while a live process holds the lock.
base::Result<std::unique_ptr<PIDFileLock>> LockPIDFile(const std::string& path);

// Writes this process's id to path through a fresh locked temporary file;
// returns the open descriptor that holds the lock (close-on-exec), which the
// caller keeps for the rest of the process. Errors: "write pid file %s: %s".
base::Result<int> WritePIDFile(const std::string& path);

}  // namespace quarn::agent::restart
