#include "internal/engine/ssrf/blocklist.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal/base/text.h"

namespace quarn::engine {
namespace {

// Loopback names, the two metadata addresses written as names, and the host
// names under which two cloud platforms serve instance metadata.
constexpr std::string_view kInternalHostnames[] = {
    "localhost",       "localhost.localdomain", "ip6-localhost",   "ip6-loopback",
    "169.254.169.254", "100.100.100.200",       "metadata",        "metadata.google",
    "metadata.google.internal", "instance-data",
};

constexpr std::string_view kInternalSuffixes[] = {
    ".local", ".localhost", ".internal", ".corp", ".lan", ".localdomain", ".home", ".host", ".invalid",
};

// A suffix matches names ending with it, and the bare name it is a suffix of
// (".svc" matches "svc").
bool matchesSuffix(std::string_view host, std::string_view suffix) {
  if (base::HasSuffix(host, suffix)) return true;
  return !suffix.empty() && suffix.front() == '.' && host == suffix.substr(1);
}

// One line of the list format.
void addLine(SSRFBlocklist& bl, std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.front() == '#') return;
  std::string entry = base::ToLower(t);
  if (entry.front() == '.') {
    bl.AddSuffix(entry);
  } else {
    bl.AddHost(entry);
  }
}

// The longest line (with a carriage return, without the line feed) the file
// reader holds.
constexpr size_t kMaxLine = 65535;

}  // namespace

void SSRFBlocklist::AddHost(std::string_view host) {
  std::string h = base::ToLower(base::TrimSpace(host));
  if (h.empty()) return;
  std::unique_lock lock(mu);
  Hosts[std::move(h)] = true;
}

void SSRFBlocklist::AddSuffix(std::string_view suffix) {
  std::string s = base::ToLower(base::TrimSpace(suffix));
  if (s.empty()) return;
  std::unique_lock lock(mu);
  for (const std::string& have : Suffixes) {
    if (have == s) return;
  }
  Suffixes.push_back(std::move(s));
}

std::pair<std::shared_ptr<SSRFBlocklist>, base::Error> LoadSSRFBlocklistFromFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return {nullptr, base::Error("open " + path + ": " + std::strerror(errno))};
  }
  auto bl = std::make_shared<SSRFBlocklist>();
  base::Error err;
  std::string line;
  char buf[16384];
  bool done = false;
  while (!done) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) {
      if (std::ferror(f)) {
        err = base::Error("read " + path + ": " + std::strerror(errno));
        break;
      }
      // End of file: a last line without a line feed still counts.
      if (!line.empty()) {
        if (line.back() == '\r') line.pop_back();
        addLine(*bl, line);
      }
      break;
    }
    size_t pos = 0;
    while (pos < n) {
      const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', n - pos));
      size_t end = nl ? static_cast<size_t>(nl - buf) : n;
      line.append(buf + pos, end - pos);
      if (line.size() > kMaxLine) {
        err = base::Error("read " + path + ": line longer than 65535 bytes");
        done = true;
        break;
      }
      if (!nl) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      addLine(*bl, line);
      line.clear();
      pos = end + 1;
    }
  }
  std::fclose(f);
  return {bl, err};
}

std::shared_ptr<SSRFBlocklist> BuildSSRFBlocklistFromLines(const std::vector<std::string>& lines) {
  auto bl = std::make_shared<SSRFBlocklist>();
  for (const std::string& l : lines) addLine(*bl, l);
  return bl;
}

bool isBlocklistedHostname(std::string_view host, const SSRFBlocklist* blocklist) {
  std::string h = base::ToLower(base::TrimSpace(host));
  if (h.empty()) return false;
  // A port goes, but not the colons inside an IPv6 literal.
  size_t colon = h.rfind(':');
  if (colon != std::string::npos) {
    size_t bracket = h.rfind(']');
    if (bracket == std::string::npos || bracket < colon) h.resize(colon);
  }
  if (!h.empty() && h.back() == ']') h.pop_back();
  if (!h.empty() && h.front() == '[') h.erase(0, 1);

  for (std::string_view name : kInternalHostnames) {
    if (h == name) return true;
  }
  for (std::string_view suffix : kInternalSuffixes) {
    if (matchesSuffix(h, suffix)) return true;
  }
  if (blocklist == nullptr) return false;
  std::shared_lock lock(blocklist->mu);
  if (blocklist->Hosts.count(h) != 0) return true;
  for (const std::string& suffix : blocklist->Suffixes) {
    if (matchesSuffix(h, suffix)) return true;
  }
  return false;
}

}  // namespace quarn::engine
