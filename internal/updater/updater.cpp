/*
 * Fetches an update into a temporary file, checks its SHA-256, puts it in the target's place and
 * signals the process after a delay. Download hands the path of a verified, executable file to its
 * caller, and InstallAndSignal takes such a path. The two flags behind UpdateLock are shared by
 * the process under lockMu: one marks an update in progress, the other an installed one.
 * InstallAndSignal sets the second itself and does not check that the caller holds the lock.
 */
#include "internal/updater/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/freshfile.h"
#include "internal/base/url.h"
#include "internal/httpget/httpget.h"

namespace quarn::updater {

namespace {

base::Error errnoError(std::string_view what, const std::string& path, int err) {
  std::string m(what);
  m += ' ';
  m += path;
  m += ": ";
  m += std::strerror(err);
  return base::Error(std::move(m));
}

// Writes all of data to fd; false with errno set on failure.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string lowerHex(const unsigned char* d, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; i++) {
    // High half first: the byte 0xaf gives 10 and 15, so "af".
    out.push_back(kDigits[d[i] >> 4]);
    out.push_back(kDigits[d[i] & 15]);
  }
  return out;
}

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The temporary file of one download: removed on destruction unless kept.
struct tempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~tempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

std::mutex lockMu;
bool lockBusy = false;
// Outlives the UpdateLock that covered the installation, so no further update starts while the
// process waits for its signal.
bool lockInstalled = false;

}  // namespace

base::Result<std::string> Download(std::string_view url, std::string_view expectedSHA256,
                                   const DownloadOptions& options) {
  // Error texts use this redacted form, while the fetch itself gets the full url.
  const std::string shown = base::RedactedURL(url);
  httpget::Options o;
  o.timeout = options.timeout;
  o.maxBodyBytes = options.maxBytes;
  o.lowSpeedBytes = options.lowSpeedBytes;
  o.lowSpeedTime = options.lowSpeedTime;
  o.protocols = "http,https";
  o.caFile = options.caFile;
  o.ctx = options.ctx;

  std::unique_ptr<EVP_MD_CTX, mdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("download " + shown + ": cannot set up SHA-256");
  }
  tempFile tmp;
  long badStatus = 0;
  base::Error ownErr;  // "create temp" or "write temp": already in its final form
  auto onStatus = [&](long status) {
    if (status != 200) {
      // Kept outside the callback so that the final error can name the status.
      badStatus = status;
      return base::Error("unexpected status");
    }
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    tmpl += "/quarn-update-XXXXXX";
    // mkostemp replaces the X's in tmpl itself, so tmpl then holds the real path. The file starts
    // readable and writable by its owner only; the mode is widened after the digest matches.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      ownErr = base::Wrap("create temp", errnoError("open", tmpl, errno));
      return ownErr;
    }
    tmp.fd = fd;
    tmp.path = tmpl;
    return base::Error();
  };
  auto onBody = [&](std::string_view chunk) {
    if (!writeAll(tmp.fd, chunk.data(), chunk.size())) {
      ownErr = base::Wrap("write temp", errnoError("write", tmp.path, errno));
      return ownErr;
    }
    // Hashes the same bytes that were just written, so the digest describes the file without
    // reading it again.
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    return base::Error();
  };
  auto r = httpget::Fetch(url, o, onBody, onStatus);
  // The causes noted by the callbacks come before r, so the error names the bad status or the
  // temporary file.
  if (badStatus != 0) return base::Error("download returned " + std::to_string(badStatus) + " for " + shown);
  if (!ownErr.ok()) return ownErr;
  if (!r.ok()) {
    // A failure while the body was being copied is the copy's failure.
    if (tmp.fd >= 0) return base::Wrap("write temp", r.error());
    return base::Wrap("download " + shown, r.error());
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string got = lowerHex(digest, len);
  // The comparison is exact, so expectedSHA256 has to be 64 lowercase hex digits; uppercase ones
  // count as a mismatch. On this return tmp deletes the file.
  if (got != expectedSHA256) {
    return base::Error("sha256 mismatch: got " + got + ", want " + std::string(expectedSHA256));
  }
  if (::fchmod(tmp.fd, 0755) != 0) return base::Wrap("chmod", errnoError("chmod", tmp.path, errno));
  // On disk before an installation gives it the executable's name.
  if (::fsync(tmp.fd) != 0) return base::Wrap("write temp", errnoError("fsync", tmp.path, errno));
  ::close(tmp.fd);
  // Stops the destructor from closing a number that may by then belong to another file. With keep
  // set, the file passes to the caller.
  tmp.fd = -1;
  tmp.keep = true;
  return tmp.path;
}

// Copies from the current offset of dst and leaves dst open; the caller syncs and closes it, and
// removes the file on failure.
base::Error copyFile(const std::string& src, int dst, const std::string& dstName) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("open", src, errno);
  base::Error err;
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), 1 << 16);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errnoError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (!writeAll(dst, buf.get(), static_cast<size_t>(n))) {
      err = errnoError("write", dstName, errno);
      break;
    }
  }
  ::close(in);
  return err;
}

base::Error InstallAndSignal(const std::string& downloaded, const std::string& target,
                             std::chrono::milliseconds delay, SignalSender send) {
  // The download is our own file (mode 0755, synced): on one file system it
  // simply takes the target's name.
  if (::rename(downloaded.c_str(), target.c_str()) != 0) {
    // Otherwise its bytes go into a file created here for them, beside the
    // target: never an existing file or one a symbolic link points at (a
    // stale or planted staging file keeps neither its mode nor its
    // target), synced before the name points at it.
    auto fresh = base::CreateFreshFile(target + ".new-", 0755);
    if (!fresh.ok()) return base::Wrap("install binary", fresh.error());
    base::Error e = copyFile(downloaded, fresh->fd, fresh->path);
    if (e.ok() && ::fsync(fresh->fd) != 0) e = errnoError("fsync", fresh->path, errno);
    ::close(fresh->fd);
    if (!e.ok()) {
      ::unlink(fresh->path.c_str());
      return base::Wrap("install binary", e);
    }
    // The staging file lies beside the target, so this rename stays on one file system and swaps
    // the name in one step.
    if (::rename(fresh->path.c_str(), target.c_str()) != 0) {
      e = errnoError("rename " + fresh->path, target, errno);
      ::unlink(fresh->path.c_str());
      return base::Wrap("replace binary", e);
    }
  }
  {
    std::lock_guard lock(lockMu);
    // Reached only after a successful rename, so a failed installation leaves a later attempt
    // possible.
    lockInstalled = true;
  }
  if (!send) send = [] { ::kill(::getpid(), SIGTERM); };
  // Detached, so the call returns at once and send runs later on its own thread. Whatever send
  // refers to must live until then.
  std::thread([delay, send = std::move(send)] {
    std::this_thread::sleep_for(delay);
    send();
  }).detach();
  return {};
}

base::Result<UpdateLock> UpdateLock::TryAcquire() {
  std::lock_guard lock(lockMu);
  // Fails at once instead of waiting. Test and set happen under one lock, so two callers cannot
  // both succeed.
  if (lockBusy || lockInstalled) return base::Error("self-update already in progress");
  lockBusy = true;
  UpdateLock l;
  l.held_ = true;
  return l;
}

UpdateLock::~UpdateLock() {
  // Only an object that holds the lock clears lockBusy, so destroying another cannot free it.
  // lockInstalled is left as it is.
  if (!held_) return;
  std::lock_guard lock(lockMu);
  lockBusy = false;
}

void UpdateLock::ResetForTest() {
  std::lock_guard lock(lockMu);
  // Leaves lockBusy alone, so a lock still held keeps TryAcquire failing.
  lockInstalled = false;
}

}  // namespace quarn::updater
