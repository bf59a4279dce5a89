/*
 * Finds, reads and caches the two default lists. An accessor enters LoadOnce, which builds the
 * candidate paths, lets LoadBotList read the first file that opens, and stores the result in a
 * static vector that is not changed afterwards. LoadBotList assembles lines from fixed-size reads
 * and hands each to TakeLine, which trims, filters and removes duplicates. Failures end in an
 * empty or shorter list, not in an error.
 */
#include "internal/engine/bot/default_lists.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "internal/base/text.h"

namespace quarn::engine {

namespace {

constexpr std::string_view kUAEnv = "QUARN_UA_BAD_BOT_FILE";
constexpr std::string_view kJA3Env = "QUARN_JA3_BLACKLIST_FILE";
constexpr std::string_view kUARelative = "security-data/user-agents/bot.txt";
constexpr std::string_view kJA3Relative = "security-data/ja3/ja3.txt";
constexpr size_t kUAMaxLine = 4 << 20;
constexpr size_t kJA3MaxLine = 512 << 10;

// Returns an empty string when the link cannot be read, and BotListCandidates then leaves out the
// candidate beside the executable.
std::string ExecutableDir() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the returned count sets the length.
  buf.resize(static_cast<size_t>(n));
  size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return {};
  // A program directly under the root has its only slash at index 0; cutting there would give an
  // empty path, so "/" is passed instead.
  return CleanPath(slash == 0 ? std::string_view("/") : std::string_view(buf).substr(0, slash));
}

// Adds one line of the file to the list (see LoadBotList).
void TakeLine(std::string_view line, BotListKind kind, std::vector<std::string>& out,
              std::unordered_set<std::string>& seen) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.front() == '#') return;
  std::string entry;
  if (kind == BotListKind::kJA3) {
    size_t cut = t.find_first_of(" \t");
    if (cut != std::string_view::npos) t = t.substr(0, cut);
    entry = std::string(base::TrimSpace(base::ToLower(t)));
    if (entry.empty()) return;
  } else {
    entry = std::string(t);
  }
  // insert copies the entry into the set, so the original is still intact to be moved into the
  // list. The set only detects repeats; the vector keeps file order.
  if (seen.insert(entry).second) out.push_back(std::move(entry));
}

const std::vector<std::string>& LoadOnce(std::once_flag& once, std::vector<std::string>& list, std::string_view env,
                                         std::string_view relative, BotListKind kind) {
  // If loading throws, for example for lack of memory, call_once leaves the flag unset and the
  // next caller tries again.
  std::call_once(once, [&] {
    const char* v = std::getenv(std::string(env).c_str());
    // getenv returns null for an unset variable, and a string_view must not be built from null.
    // Unset and empty are thus treated alike.
    list = LoadBotList(BotListCandidates(v ? v : "", relative, ExecutableDir()), kind);
  });
  return list;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." that was itself kept cannot be cancelled, so "../../a" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::vector<std::string> BotListCandidates(std::string_view envValue, std::string_view relative,
                                           std::string_view exeDir) {
  std::vector<std::string> out;
  if (!envValue.empty()) out.push_back(CleanPath(envValue));
  out.push_back(CleanPath(relative));
  // Cleaning also removes the doubled slash that arises when exeDir is "/".
  if (!exeDir.empty()) out.push_back(CleanPath(std::string(exeDir) + "/" + std::string(relative)));
  return out;
}

std::vector<std::string> LoadBotList(const std::vector<std::string>& candidates, BotListKind kind) {
  int fd = -1;
  for (const auto& p : candidates) {
    fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    // The first file that opens decides; later candidates are not tried even if it is empty or
    // reading it fails.
    if (fd >= 0) break;
  }
  std::vector<std::string> out;
  if (fd < 0) return out;
  const size_t maxLine = kind == BotListKind::kUserAgent ? kUAMaxLine : kJA3MaxLine;
  std::unordered_set<std::string> seen;
  // Holds the unfinished line between reads, since a line may span several chunks.
  std::string line;
  std::string chunk(64 << 10, '\0');
  bool tooLong = false;
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error: keep what was read
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t lf = data.find('\n');
      std::string_view piece = data.substr(0, lf);
      // A line (CR included, LF excluded) must stay below the limit.
      if (line.size() + piece.size() >= maxLine) {
        tooLong = true;
        break;
      }
      line.append(piece);
      if (lf == std::string_view::npos) break;
      data.remove_prefix(lf + 1);
      // Tested on the assembled line because the CR may have come in an earlier chunk than its LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      TakeLine(line, kind, out, seen);
      line.clear();
    }
    if (tooLong) break;
  }
  // Takes a last line without a line feed. After an overlong line the buffer may hold only its
  // beginning, which must not become an entry.
  if (!tooLong && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    TakeLine(line, kind, out, seen);
  }
  close(fd);
  return out;
}

const std::vector<std::string>& DefaultBadBotUABlocklist() {
  // The flag and the list belong to this accessor alone, so using one list does not load the
  // other.
  static std::once_flag once;
  static std::vector<std::string> list;
  return LoadOnce(once, list, kUAEnv, kUARelative, BotListKind::kUserAgent);
}

const std::vector<std::string>& DefaultJA3Blocklist() {
  static std::once_flag once;
  static std::vector<std::string> list;
  return LoadOnce(once, list, kJA3Env, kJA3Relative, BotListKind::kJA3);
}

}  // namespace quarn::engine
