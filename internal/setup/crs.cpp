// The Core Rule Set: a release's source archive unpacked into a staging
// directory and swapped in whole.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"
#include "internal/setup/fetch_internal.h"
#include "internal/setup/stream.h"

namespace quarn::setup {

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a dangling symbolic link counts as existing: its name is still taken.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void removeTree(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

int renameExchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

base::Error renameError(const std::string& from, const std::string& to, int err) {
  return base::Error("rename " + from + " " + to + ": " + std::strerror(err));
}

// Puts staging in target's place: one atomic exchange when the file system
// has it, else the previous tree moved aside to ".old" first. The previous
// tree is removed afterwards.
base::Error swapIn(const run& r, const std::string& staging, const std::string& target) {
  // An exchange needs both names to exist, so a first install is a plain rename.
  if (!exists(target)) {
    if (::rename(staging.c_str(), target.c_str()) != 0) return renameError(staging, target, errno);
    return {};
  }
  auto exchange = r.cfg.Exchange ? r.cfg.Exchange : renameExchange;
  if (exchange(staging, target) == 0) {
    removeTree(staging);  // now the previous tree
    return {};
  }
  const std::string old = target + ".old";
  // A directory can't be renamed onto one that has entries, so a leftover ".old" has to go first.
  removeTree(old);
  if (::rename(target.c_str(), old.c_str()) != 0) return renameError(target, old, errno);
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    // Saved before the rename that puts the previous tree back, which may overwrite errno.
    int e = errno;
    ::rename(old.c_str(), target.c_str());
    return renameError(staging, target, e);
  }
  removeTree(old);
  return {};
}

// A ".old" tree left by a run that stopped inside the fallback swap: put
// back when the target is missing, else removed.
void recoverOld(const std::string& target) {
  const std::string old = target + ".old";
  if (!exists(old)) return;
  if (!exists(target) && ::rename(old.c_str(), target.c_str()) == 0) return;
  removeTree(old);
}

void copySetup(const run& r, const std::string& target) {
  const std::string setup = target + "/crs-setup.conf";
  // A crs-setup.conf already in the tree, for example one from the archive, is left as it is.
  if (exists(setup)) return;
  int in = ::open((setup + ".example").c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  int out = ::open(setup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  char buf[16384];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A short write counts as a failure, like an error.
    ok = ::write(out, buf, static_cast<size_t>(n)) == n;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too.
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (!ok) {
    // A partial file must not stay: the check at the top would take it for a finished one.
    if (out >= 0) ::unlink(setup.c_str());
    return;
  }
  r.log("  ✓ crs-setup.conf created from .example");
}

}  // namespace

// Drops the archive's top folder and filters the rest: "top/rules/a.conf" gives "rules/a.conf",
// while "top", "top/" and "top/util/x" give none.
std::optional<std::string> crsEntryPath(std::string_view name) {
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash + 1 == name.size()) return std::nullopt;
  const std::string_view rest = name.substr(slash + 1);
  if (base::HasPrefix(rest, "util/") || base::HasPrefix(rest, "tests/") || base::HasPrefix(rest, ".")) {
    return std::nullopt;
  }
  std::string clean = base::CleanPath(rest);
  // Cleaning moves any surplus ".." to the front, so testing the start is enough: "top/a/../../x"
  // cleans to "../x" and is dropped.
  if (clean == ".." || base::HasPrefix(clean, "../")) return std::nullopt;
  // A remainder that began with "/" cleans to a rooted path ("top//etc/x"):
  // it is joined under the staging directory as text, never as a root.
  size_t lead = clean.find_first_not_of('/');
  // Only slashes were left, as for "top//", so no name remains.
  if (lead == std::string::npos) return std::nullopt;
  clean.erase(0, lead);
  if (clean == ".") return std::nullopt;
  return clean;
}

// Repairs an interrupted swap, decides whether to skip, then downloads and unpacks into a staging
// directory. The target is not replaced until the archive has been read to its end, so a failed
// download or a broken archive leaves the previous rules in place.
FetchResult fetchCRS(const run& r) {
  FetchResult res;
  res.Component = "crs";
  res.Path = r.path("crs/coreruleset");
  const std::string& target = res.Path;
  // Must come before the skip test, so that a tree put back from ".old" is found and kept.
  recoverOld(target);
  if (!r.cfg.Force && exists(target + "/crs-setup.conf.example")) {
    res.Skipped = true;
    r.log("  ✓ coreruleset/ — already exists (use --force to re-download)");
    return res;
  }
  const std::string tag = r.cfg.CRSVersion.empty() ? "v4.9.0" : r.cfg.CRSVersion;
  r.log("  ↓ coreruleset " + tag + " from GitHub...");
  // Logs the plain error but stores the one wrapped with the failing stage, such as "gzip" or
  // "tar".
  auto fail = [&](base::Error shown, base::Error err) {
    r.log("  ✗ CRS: " + shown.message());
    res.Err = std::move(err);
    return res;
  };
  auto body = r.httpGet(expand(r.cfg.URLs.crs, "tag", tag));
  if (!body.ok()) return fail(body.error(), body.error());
  // Open succeeds for any status, so an answer such as 404 for an unknown tag has to be caught
  // here, before its body is unpacked.
  if ((*body)->status() != 200) {
    base::Error e("HTTP " + std::to_string((*body)->status()) + " (unknown version " + base::Quote(tag) + "?)");
    return fail(e, e);
  }

  // A sibling of the target, so that both normally share a file system, which rename requires.
  const std::string staging = target + ".tmp";
  // Files left by an earlier run would otherwise be swapped in along with the new ones.
  removeTree(staging);
  mkdirAll(r.path("crs"));
  mkdirAll(staging);
  HTTPBody src(**body);
  Gunzip gz(src);
  if (base::Error e = gz.Prime(); !e.ok()) {
    removeTree(staging);
    return fail(e, base::Wrap("gzip", e));
  }
  TarReader tar(gz);
  int64_t files = 0, total = 0;
  for (;;) {
    auto more = tar.Next();
    if (!more.ok()) {
      removeTree(staging);
      return fail(more.error(), base::Wrap("tar", more.error()));
    }
    if (!*more) break;
    auto rel = crsEntryPath(tar.name());
    if (!rel) continue;
    const std::string dest = staging + "/" + *rel;
    // Entries that are neither directories nor regular files, such as links, are passed over.
    if (tar.isDir()) {
      mkdirAll(dest);
    } else if (tar.isFile()) {
      // Creates the parent here, since an archive need not list a directory before its files. The
      // "/" after staging guarantees that rfind finds one.
      mkdirAll(dest.substr(0, dest.rfind('/')));
      auto n = writeFromReader(dest, tar.data());
      if (n.ok()) {
        files++;
        total += *n;
      } else if (!tar.dataError().ok()) {
        removeTree(staging);
        return fail(tar.dataError(), base::Wrap("tar", tar.dataError()));
      }
    }
  }
  if (base::Error e = swapIn(r, staging, target); !e.ok()) {
    removeTree(staging);
    return fail(e, e);
  }
  res.Size = total;
  r.log("  ✓ coreruleset/ → " + target + " (" + std::to_string(files) + " files, " + fmtSize(total) + ")");
  // Runs after the swap and cannot fail the fetch: the rules are already in place.
  copySetup(r, target);
  return res;
}

}  // namespace quarn::setup
