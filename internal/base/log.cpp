/*
 * Stamps a message with the local date and time, then hands the line to the installed sink or,
 * when there is none, writes it with a newline to standard error.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

namespace quarn::base {
namespace {
std::atomic<LogSink> g_sink{nullptr};
}

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  // With a four-digit year the stamp takes 20 characters, so it fits the buffer.
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(std::chrono::system_clock::now(), message);
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(line);
    return;
  }
  line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    // A short write continues from off; an error drops the rest.
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

void SetLogSinkForTest(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace quarn::base
