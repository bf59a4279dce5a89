/*
 * Moves bytes by pull: the file writer or the line reader asks its source for more, and a gzip or
 * tar layer asks the one beneath it, until a read of 0 bytes marks the end. A layer refers to its
 * source without owning it, so the source must be declared first and outlive it. Priming the gzip
 * layer before reading separates a bad header from later damage, and the output it produced is
 * handed out first. A tar reader has to be moved to an entry before its name or data are used.
 */
#include "internal/setup/stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::setup {

namespace {

// Size of the compressed input buffer, the priming buffer, the tar block and the write buffer; a
// source is asked for at most this much at a time in those places.
constexpr size_t kChunk = 256 * 1024;

// Takes the error number as an argument so that it is read at the failing call, before the
// cleanup's close and unlink can overwrite errno.
base::Error errnoError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

// Consumes the view from the front; once it is empty, n becomes 0, which is the end mark.
base::Result<size_t> TextSource::Read(char* buf, size_t n) {
  n = std::min(n, s_.size());
  std::memcpy(buf, s_.data(), n);
  s_.remove_prefix(n);
  return n;
}

// ---- gzip

Gunzip::Gunzip(ByteSource& in) : in_(in), inBuf_(kChunk, '\0') {
  // 16 + window bits: a gzip wrapper and nothing else.
  ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK && inflateGetHeader(&zs_, &hdr_) == Z_OK;
}

Gunzip::~Gunzip() { inflateEnd(&zs_); }

base::Error Gunzip::refill() {
  // zlib's next_in points into inBuf_, so the buffer may be overwritten only when avail_in is 0.
  // After the end has been seen the source is not asked again.
  if (zs_.avail_in != 0 || inEOF_) return {};
  auto got = in_.Read(inBuf_.data(), inBuf_.size());
  if (!got.ok()) return got.error();
  if (*got == 0) {
    inEOF_ = true;
  } else {
    zs_.next_in = reinterpret_cast<Bytef*>(inBuf_.data());
    zs_.avail_in = static_cast<uInt>(*got);
  }
  return {};
}

base::Result<size_t> Gunzip::inflateInto(char* buf, size_t n) {
  if (!ready_) return base::Error("cannot set up inflation");
  for (;;) {
    if (ended_) return size_t{0};
    if (base::Error e = refill(); !e.ok()) return e;
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is a 32-bit count on common platforms, so a larger request is capped at 1 GiB;
    // produced below must use the same cap.
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = std::min<size_t>(n, 1u << 30) - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow (concatenated gzip files are one stream).
      if (base::Error e = refill(); !e.ok()) return e;
      if (zs_.avail_in == 0) {
        ended_ = true;
        return produced;
      }
      // The reset keeps next_in and avail_in, so the next member starts at the bytes left over.
      // Output already produced is returned first, and an error in that member shows on the
      // following call.
      inflateReset(&zs_);
      if (produced > 0) return produced;
      continue;
    }
    // Z_BUF_ERROR is not listed because it only says that no progress was possible; the loop then
    // fetches more input.
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      return base::Error(zs_.msg != nullptr ? zs_.msg : "invalid compressed data");
    }
    if (produced > 0) return produced;
    // The source is finished but the stream has not reached its end mark: the data was truncated.
    // An entirely empty input ends here too.
    if (inEOF_ && zs_.avail_in == 0) return base::Error("unexpected EOF");
  }
}

base::Error Gunzip::Prime() {
  pending_.assign(kChunk, '\0');
  size_t have = 0;
  // zlib sets done to 1 once the header is complete. inflateInto returns only with output, at the
  // end or with an error, so a valid empty stream leaves this loop through ended_ with nothing
  // pending.
  while (hdr_.done != 1 && have == 0 && !ended_) {
    auto got = inflateInto(pending_.data(), pending_.size());
    if (!got.ok()) return got.error();
    have = *got;
  }
  pending_.resize(have);
  pendingPos_ = 0;
  return {};
}

base::Result<size_t> Gunzip::Read(char* buf, size_t n) {
  // Primed output goes out before new data is inflated; a call returns bytes from one of the two,
  // not a mix.
  if (pendingPos_ < pending_.size()) {
    size_t k = std::min(n, pending_.size() - pendingPos_);
    std::memcpy(buf, pending_.data() + pendingPos_, k);
    pendingPos_ += k;
    return k;
  }
  return inflateInto(buf, n);
}

// ---- files

void mkdirAll(const std::string& dir) {
  if (dir.empty()) return;
  // Starting at 1 skips the root slash of an absolute path. "a/b/c" creates "a", "a/b" and "a/b/c"
  // in turn; for a directory that exists mkdir fails, and that is ignored.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      ::mkdir(part.c_str(), 0755);
    }
  }
}

base::Result<int64_t> writeFromReader(const std::string& target, ByteSource& src) {
  // Being in the target's directory keeps both names on one file system, which rename needs to
  // replace the target in one step.
  const std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errnoError("open", tmp, errno);
  auto fail = [&](base::Error e) -> base::Result<int64_t> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n.ok()) return fail(n.error());
    if (*n == 0) break;
    const char* p = buf.data();
    size_t left = *n;
    while (left > 0) {
      // write may take fewer bytes than offered, so the loop goes on with the rest.
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("write", tmp, errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    total += static_cast<int64_t>(*n);
  }
  int rc = ::close(fd);
  // Marks the descriptor as closed, so that fail does not close it a second time, when the number
  // could already belong to another file.
  fd = -1;
  // Some file systems report a delayed write error only at close, so this is checked before the
  // rename makes the file visible.
  if (rc != 0) return fail(errnoError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errnoError("rename " + tmp, target, errno));
  return total;
}

// ---- lines

bool LineReader::Next(std::string_view& line) {
  if (stopped_) return false;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (nl - pos_ > kMaxLine) break;
      line = std::string_view(buf_).substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    // Checked before reading on, which bounds the buffer: at most 65536 unread bytes plus a
    // 16384-byte read, 81920 in all.
    if (buf_.size() - pos_ > kMaxLine) break;
    if (eof_) {
      // The last line may lack its "\n": "a\nb" yields "a" and then "b", while "a\n" yields only
      // "a".
      if (pos_ == buf_.size()) break;
      line = std::string_view(buf_).substr(pos_);
      pos_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    // Drops the lines already handed out. They were views into buf_, so a caller's line is valid
    // only until the next call of Next.
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t old = buf_.size();
    buf_.resize(old + 16 * 1024);
    auto n = in_.Read(buf_.data() + old, 16 * 1024);
    // Cuts the buffer back to the bytes that really arrived; otherwise the zero padding would be
    // read as text.
    buf_.resize(old + (n.ok() ? *n : 0));
    if (!n.ok()) {
      err_ = n.error();
      break;
    }
    if (*n == 0) eof_ = true;
  }
  stopped_ = true;
  return false;
}

// ---- tar

TarReader::TarReader(ByteSource& in) : in_(in), block_(kChunk, '\0') {
  data_.t = this;
  a_ = archive_read_new();
  if (a_ == nullptr) {
    openErr_ = base::Error("cannot set up the archive reader");
    return;
  }
  archive_read_support_format_tar(a_);
  // A constructor cannot return the failure, so it is kept and reported by the first Next.
  if (archive_read_open(a_, this, nullptr, &TarReader::onRead, nullptr) != ARCHIVE_OK) openErr_ = archiveError();
}

TarReader::~TarReader() {
  if (a_ != nullptr) archive_read_free(a_);
}

ssize_t TarReader::onRead(archive* a, void* self, const void** out) {
  auto* t = static_cast<TarReader*>(self);
  auto n = t->in_.Read(t->block_.data(), t->block_.size());
  if (!n.ok()) {
    // Stores the source's own message in the archive, from where archiveError picks it up, so a
    // gzip or network cause survives the way through libarchive.
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  *out = t->block_.data();
  return static_cast<ssize_t>(*n);
}

base::Error TarReader::archiveError() const {
  const char* s = a_ != nullptr ? archive_error_string(a_) : nullptr;
  return base::Error(s != nullptr ? s : "archive read failed");
}

base::Result<bool> TarReader::Next() {
  if (!openErr_.ok()) return openErr_;
  if (!data_.err.ok()) return data_.err;
  // libarchive skips what is left unread of the current entry, so callers may pass over entries
  // without draining them. A warning still leaves a usable entry.
  int rc = archive_read_next_header(a_, &entry_);
  if (rc == ARCHIVE_EOF) return false;
  if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) return true;
  return archiveError();
}

std::string TarReader::name() const {
  const char* p = entry_ != nullptr ? archive_entry_pathname(entry_) : nullptr;
  return p != nullptr ? p : "";
}

bool TarReader::isDir() const { return entry_ != nullptr && archive_entry_filetype(entry_) == AE_IFDIR; }

bool TarReader::isFile() const {
  return entry_ != nullptr && archive_entry_filetype(entry_) == AE_IFREG && archive_entry_hardlink(entry_) == nullptr;
}

base::Result<size_t> TarReader::entryData::Read(char* buf, size_t n) {
  // The error sticks: further reads repeat it, and Next returns it instead of moving on.
  if (!err.ok()) return err;
  la_ssize_t got = archive_read_data(t->a_, buf, n);
  if (got < 0) {
    err = t->archiveError();
    return err;
  }
  return static_cast<size_t>(got);
}

}  // namespace quarn::setup
