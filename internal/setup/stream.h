// Streams of the fetcher: byte sources (an HTTP body, gzip inflation, a tar
// entry, a text), atomic file writing, line reading with a line cap and tar
// reading by libarchive. Each object is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <zlib.h>

#include "internal/base/result.h"
#include "internal/httpget/reader.h"

struct archive;
struct archive_entry;

namespace quarn::setup {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into buf; 0 at the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class HTTPBody final : public ByteSource {
 public:
  explicit HTTPBody(httpget::BodyReader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  httpget::BodyReader& r_;
};

class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view s_;
};

// Inflates a gzip stream (gzip only: a zlib or raw deflate stream is a bad
// header); concatenated members are read as one stream.
class Gunzip final : public ByteSource {
 public:
  explicit Gunzip(ByteSource& in);
  ~Gunzip() override;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  // Reads the header: its failure (and a failure to read that far) is the
  // stream's "bad header" error; callers prefix it with "gzip: ".
  base::Error Prime();
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Result<size_t> inflateInto(char* buf, size_t n);
  // More input when the last is used up and the source has not ended.
  base::Error refill();
  ByteSource& in_;
  z_stream zs_{};
  gz_header hdr_{};
  std::string inBuf_;
  std::string pending_;  // output produced while priming
  size_t pendingPos_ = 0;
  bool inEOF_ = false, ended_ = false, ready_ = false;
};

// Writes src into target + ".tmp" (created 0666 before the umask) and
// renames it over target; on any failure the temporary file is removed and
// target keeps its content. The bytes written.
base::Result<int64_t> writeFromReader(const std::string& target, ByteSource& src);

// Creates dir and its missing parents with mode 0755 (before the umask);
// failures show in the writes that follow.
void mkdirAll(const std::string& dir);

// Lines of a source without their "\n" (and a "\r" before it). Reading ends
// at the source's end, at its error (error() tells) or at a line longer than
// 64 KiB.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit LineReader(ByteSource& in) : in_(in) {}
  bool Next(std::string_view& line);
  const base::Error& error() const { return err_; }

 private:
  ByteSource& in_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false, stopped_ = false;
  base::Error err_;
};

// A tar archive (tar formats only, no compression) read from a source.
class TarReader {
 public:
  explicit TarReader(ByteSource& in);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Moves to the next entry: true, false at the archive's end, or the
  // archive's read error (callers prefix it with "tar: ").
  base::Result<bool> Next();
  std::string name() const;
  bool isDir() const;
  // A regular file (not a hard link to an earlier entry).
  bool isFile() const;
  // The current entry's data; a read error there is also the archive's.
  ByteSource& data() { return data_; }
  // The archive's error once a data read failed; empty otherwise.
  const base::Error& dataError() const { return data_.err; }

 private:
  struct entryData final : public ByteSource {
    TarReader* t = nullptr;
    base::Error err;
    base::Result<size_t> Read(char* buf, size_t n) override;
  };
  static ssize_t onRead(archive* a, void* self, const void** out);
  base::Error archiveError() const;

  ByteSource& in_;
  archive* a_ = nullptr;
  archive_entry* entry_ = nullptr;
  std::string block_;
  base::Error openErr_;
  entryData data_;
};

}  // namespace quarn::setup
