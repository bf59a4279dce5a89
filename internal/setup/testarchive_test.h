// Fixtures of the fetcher tests: gzip streams by zlib and tar archives by
// libarchive, built in memory at test time.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quarn::setup::testing {

// Compresses in a single deflate call, which works because the output buffer is sized by
// deflateBound for the whole input.
inline std::string Gzip(std::string_view s) {
  z_stream zs{};
  // 16 added to the window bits selects the gzip wrapper, the only one Gunzip accepts.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, s.size()) + 64, '\0');
  // zlib's next_in is not const in its default declaration, though deflate does not write to the
  // input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A tar archive (pax), gzip-compressed unless told otherwise.
class TarBuilder {
 public:
  // Passing false gives a plain tar, which TarReader can read without a Gunzip in between.
  explicit TarBuilder(bool gzip = true) {
    a_ = archive_write_new();
    archive_write_set_format_pax_restricted(a_);
    if (gzip) archive_write_add_filter_gzip(a_);
    // A last block of 1 byte switches off the padding of the output to a full block.
    archive_write_set_bytes_in_last_block(a_, 1);
    // The archive keeps the address of out_, so the builder must stay where it was constructed.
    archive_write_open(a_, &out_, nullptr, &TarBuilder::onWrite, nullptr);
  }
  ~TarBuilder() {
    // For a builder dropped without Finish. Freeing may still flush through onWrite, which is fine
    // because out_ is destroyed only after this body.
    if (a_ != nullptr) archive_write_free(a_);
  }
  TarBuilder& File(const std::string& name, std::string_view content) {
    return add(name, AE_IFREG, 0644, content, nullptr, nullptr);
  }
  TarBuilder& Dir(const std::string& name) { return add(name, AE_IFDIR, 0755, {}, nullptr, nullptr); }
  TarBuilder& Symlink(const std::string& name, const std::string& target) {
    return add(name, AE_IFLNK, 0777, {}, target.c_str(), nullptr);
  }
  TarBuilder& Hardlink(const std::string& name, const std::string& target) {
    // A hard link is written as a regular entry without content that names its target, which is
    // the case isFile has to tell apart.
    return add(name, AE_IFREG, 0644, {}, nullptr, target.c_str());
  }
  // Every file under dir as prefix + its relative name; the bytes added.
  int64_t Tree(const std::filesystem::path& dir, const std::string& prefix) {
    int64_t total = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      // The prefix is joined as it is, so it must bring its own slash: "pkg/" and "a/b" give
      // "pkg/a/b".
      const std::string rel = prefix + std::filesystem::relative(e.path(), dir).string();
      if (e.is_directory()) {
        Dir(rel);
      } else if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        File(rel, ss.str());
        // Counts file contents only; directories and tar headers add nothing.
        total += static_cast<int64_t>(ss.str().size());
      }
    }
    return total;
  }
  std::string Finish() {
    // Closing writes the end of the archive and the gzip trailer into out_, so it has to come
    // before out_ is returned. No entry can be added afterwards.
    archive_write_close(a_);
    archive_write_free(a_);
    a_ = nullptr;
    return out_;
  }

 private:
  static la_ssize_t onWrite(archive*, void* user, const void* buf, size_t n) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    // Returning the full count tells libarchive that the whole block was taken.
    return static_cast<la_ssize_t>(n);
  }
  TarBuilder& add(const std::string& name, int type, int mode, std::string_view content, const char* symlink,
                  const char* hardlink) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, static_cast<unsigned>(type));
    archive_entry_set_perm(e, static_cast<mode_t>(mode));
    // The size stands in the header, ahead of the data, so it must be known before
    // archive_write_header; it is 0 for directories and links.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    if (symlink != nullptr) archive_entry_set_symlink(e, symlink);
    if (hardlink != nullptr) archive_entry_set_hardlink(e, hardlink);
    archive_write_header(a_, e);
    if (!content.empty()) archive_write_data(a_, content.data(), content.size());
    archive_entry_free(e);
    return *this;
  }
  archive* a_ = nullptr;
  std::string out_;
};

}  // namespace quarn::setup::testing
