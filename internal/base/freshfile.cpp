/*
 * Creates a file under a random name, trying up to 100 names while the one drawn is taken. Any
 * other failure ends the search at once, and on success the open descriptor passes to the caller.
 */
#include "internal/base/freshfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/syserror.h"

namespace quarn::base {

Result<FreshFile> CreateFreshFile(const std::string& prefix, mode_t mode) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      return Error("create " + prefix + "XXXXXX: " + ErrnoText(errno));
    }
    path = prefix;
    // Subtracting 1 leaves out the terminating NUL, so the index runs from 0 to 61.
    for (unsigned char c : r) path.push_back(kChars[c % (sizeof kChars - 1)]);
    // O_EXCL with O_CREAT refuses any existing name, a symbolic link
    // included; O_NOFOLLOW says so once more.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error("create " + path + ": " + ErrnoText(errno));
    }
    if (::fchmod(fd, mode) != 0) {
      // Saved first, since close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Error("create " + path + ": " + ErrnoText(err));
    }
    return FreshFile{path, fd};
  }
  // Reached only when all 100 names existed; path holds the last one tried.
  return Error("create " + path + ": " + ErrnoText(EEXIST));
}

}  // namespace quarn::base
