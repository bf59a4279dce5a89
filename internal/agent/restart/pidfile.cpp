/*
 * Guards a PID file with flock so that a second agent is refused. LockPIDFile locks the file found
 * at the path; WritePIDFile puts a new file, already locked, in its place. A lock lasts as long as
 * its descriptor stays open, so whoever owns the descriptor keeps the claim.
 */
#include "internal/agent/restart/pidfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/agent/restart/facility.h"
#include "internal/base/freshfile.h"
#include "internal/base/quote.h"
#include "internal/base/syserror.h"

namespace quarn::agent::restart {
namespace {

// The process id written in the file, or empty.
std::string pidIn(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string out;
  // Stops at the first non-digit, so "4711\n" gives "4711"; a failed read makes n -1 and the
  // result empty.
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) out.push_back(buf[i]);
  return out;
}

}  // namespace

PIDFileLock::~PIDFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<PIDFileLock>> LockPIDFile(const std::string& path) {
  std::unique_ptr<PIDFileLock> none(new PIDFileLock(-1));
  // A new copy in a hand-over takes no lock here, since its waiting parent may still hold it.
  if (path.empty() || StartedByHandOver()) return none;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ELOOP) return none;
  if (fd < 0) return base::Error("pid file " + base::Quote(path) + ": " + base::ErrnoText(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because reading and closing may change errno.
    int err = errno;
    std::string pid = pidIn(fd);
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return base::Error("another agent (pid " + (pid.empty() ? std::string("unknown") : pid) +
                         ") is running with PID file " + base::Quote(path));
    }
    return base::Error("pid file " + base::Quote(path) + ": lock: " + base::ErrnoText(err));
  }
  return std::unique_ptr<PIDFileLock>(new PIDFileLock(fd));
}

base::Result<int> WritePIDFile(const std::string& path) {
  auto fail = [&](const std::string& cause) { return base::Error("write pid file " + path + ": " + cause); };
  auto fresh = base::CreateFreshFile(path + ".tmp-", 0644);
  if (!fresh.ok()) return fail(fresh.error().message());
  const int fd = fresh->fd;
  const std::string text = std::to_string(::getpid()) + "\n";
  std::string cause;
  // The lock comes before the rename, so the new file is never at the path unlocked; fsync comes
  // before it too, so the text is on disk first.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    cause = "lock: " + base::ErrnoText(errno);
  } else if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    cause = base::ErrnoText(errno);
  } else if (::fsync(fd) != 0) {
    cause = "fsync: " + base::ErrnoText(errno);
  } else if (::rename(fresh->path.c_str(), path.c_str()) != 0) {
    cause = base::ErrnoText(errno);
  }
  if (!cause.empty()) {
    ::close(fd);
    ::unlink(fresh->path.c_str());
    return fail(cause);
  }
  // The caller owns the descriptor, and closing it gives up the lock.
  return fd;
}

}  // namespace quarn::agent::restart
