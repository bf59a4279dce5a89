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
bool lockInstalled = false;

}  // namespace

base::Result<std::string> Download(std::string_view url, std::string_view expectedSHA256,
                                   const DownloadOptions& options) {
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
      badStatus = status;
      return base::Error("unexpected status");
    }
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    tmpl += "/quarn-update-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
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
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    return base::Error();
  };
  auto r = httpget::Fetch(url, o, onBody, onStatus);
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
  if (got != expectedSHA256) {
    return base::Error("sha256 mismatch: got " + got + ", want " + std::string(expectedSHA256));
  }
  if (::fchmod(tmp.fd, 0755) != 0) return base::Wrap("chmod", errnoError("chmod", tmp.path, errno));
  ::close(tmp.fd);
  tmp.fd = -1;
  tmp.keep = true;
  return tmp.path;
}

base::Error copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("open", src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errnoError("open", dst, e);
  }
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
    if (!writeAll(out, buf.get(), static_cast<size_t>(n))) {
      err = errnoError("write", dst, errno);
      break;
    }
  }
  ::close(in);
  ::close(out);
  return err;
}

base::Error InstallAndSignal(const std::string& downloaded, const std::string& target,
                             std::chrono::milliseconds delay, SignalSender send) {
  const std::string staging = target + ".new";
  if (::rename(downloaded.c_str(), staging.c_str()) != 0) {
    if (base::Error e = copyFile(downloaded, staging); !e.ok()) return base::Wrap("install binary", e);
  }
  // The new content reaches the disk before the name points at it.
  int fd = ::open(staging.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Wrap("install binary", errnoError("open", staging, errno));
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::Wrap("install binary", errnoError("fsync", staging, e));
  }
  ::close(fd);
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    return base::Wrap("replace binary", errnoError("rename " + staging, target, errno));
  }
  {
    std::lock_guard lock(lockMu);
    lockInstalled = true;
  }
  if (!send) send = [] { ::kill(::getpid(), SIGTERM); };
  std::thread([delay, send = std::move(send)] {
    std::this_thread::sleep_for(delay);
    send();
  }).detach();
  return {};
}

base::Result<UpdateLock> UpdateLock::TryAcquire() {
  std::lock_guard lock(lockMu);
  if (lockBusy || lockInstalled) return base::Error("self-update already in progress");
  lockBusy = true;
  UpdateLock l;
  l.held_ = true;
  return l;
}

UpdateLock::~UpdateLock() {
  if (!held_) return;
  std::lock_guard lock(lockMu);
  lockBusy = false;
}

void UpdateLock::ResetForTest() {
  std::lock_guard lock(lockMu);
  lockInstalled = false;
}

}  // namespace quarn::updater
