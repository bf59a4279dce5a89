/*
 * Finds the running executable's path through /proc and strips the kernel's mark for a replaced
 * file.
 */
#include "internal/updater/executable.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace quarn::updater {

base::Result<std::string> RunningExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // readlink adds no terminating null, so its count sets the length. "/opt/q (deleted)" then loses
  // its last 10 characters.
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && std::string_view(buf).substr(buf.size() - kDeleted.size()) == kDeleted) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

}  // namespace quarn::updater
