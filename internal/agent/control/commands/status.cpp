// The security-data status report: what is on disk under the directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "internal/agent/control/commands/commands.h"
#include "internal/base/json.h"
#include "internal/base/path.h"

namespace quarn::agent::controlcommands {
namespace {

// Keys in sorted order, as the document lists them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kComponents = {{
    {"crs", "crs/coreruleset"},
    {"firehol-level1", "firehol/firehol_level1.netset"},
    {"firehol-level2", "firehol/firehol_level2.netset"},
    {"geoip-asn", "geoip/asn.mmdb"},
    {"geoip-city", "geoip/city.mmdb"},
    {"geoip-country", "geoip/country.mmdb"},
    {"ja3", "ja3/ja3.txt"},
    {"ua", "user-agents/bot.txt"},
}};

// Joins onto the working directory and cleans the result, without touching the target, so a
// missing component still gets a full path. If the working directory cannot be read, the input
// comes back as it was.
std::string absolute(const std::string& joined) {
  if (!joined.empty() && joined.front() == '/') return joined;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return joined;
  // The buffer is 4096 NULs; cut it at the terminator, or the padding would sit between the
  // directory and the appended "/".
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return base::CleanPath(cwd + "/" + joined);
}

// Saturates: with total at INT64_MAX - 1 and size 5 the sum overflows, and total becomes INT64_MAX
// instead of wrapping to a negative number.
void add(int64_t& total, int64_t size) {
  if (__builtin_add_overflow(total, size, &total)) total = INT64_MAX;
}

// Sizes of every non-directory entry below root. Directories are entered
// only as directories (never through a link), so the walk cannot loop;
// what cannot be opened or looked up is skipped. Iterative: one directory
// open at a time, however deep the tree.
int64_t treeSize(const std::string& root) {
  int64_t total = 0;
  std::vector<std::string> pending{root};
  bool first = true;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    // The root itself may be a link, as componentInfo's stat follows one. Below it O_NOFOLLOW
    // covers an entry swapped for a link between the fstatat and this open.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW));
    first = false;
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    // On success the DIR owns fd and closedir closes it; the explicit close is for failure alone.
    if (d == nullptr) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Looked up relative to the open directory, and a link counts with its own size, not its
      // target's.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(dir + "/" + std::string(name));
      } else {
        add(total, static_cast<int64_t>(st.st_size));
      }
    }
    ::closedir(d);
  }
  return total;
}

}  // namespace

agentComponentInfo componentInfo(const std::string& path, bool walkDirectories) {
  agentComponentInfo info;
  // Set before the stat, so the early return still tells where the component was looked for.
  info.Path = absolute(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return info;
  info.Exists = true;
  // Without the walk, a directory reports the size of its own inode, not of its contents.
  info.SizeBytes = S_ISDIR(st.st_mode) && walkDirectories ? treeSize(path) : static_cast<int64_t>(st.st_size);
  std::chrono::system_clock::time_point mtime{std::chrono::seconds(st.st_mtim.tv_sec)};
  info.ModifiedAt = base::FormatRFC3339Nano(mtime);
  return info;
}

void AppendComponentInfoJSON(std::string& out, const agentComponentInfo& c) {
  out += "{\"exists\":";
  out += c.Exists ? "true" : "false";
  out += ",\"size_bytes\":" + std::to_string(c.SizeBytes) + ",\"modified_at\":";
  base::AppendJSONString(out, c.ModifiedAt);
  out += ",\"path\":";
  base::AppendJSONString(out, c.Path);
  out += '}';
}

std::string securityDataStatusJSON(const std::string& dir) {
  std::string out = "{";
  for (const auto& [key, rel] : kComponents) {
    agentComponentInfo c = componentInfo(base::CleanPath(dir + "/" + std::string(rel)));
    // A size above 1 means an entry already follows the opening brace.
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, key);
    out += ':';
    AppendComponentInfoJSON(out, c);
  }
  out += '}';
  return out;
}

}  // namespace quarn::agent::controlcommands
