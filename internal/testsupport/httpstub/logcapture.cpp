/*
 * Stores log messages in a list at file scope, where the free function Sink can reach it.
 * Constructing a LogCapture empties the list before installing Sink, so messages of an earlier
 * capture do not show up.
 */
#include "internal/testsupport/httpstub/logcapture.h"

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "internal/base/log.h"

namespace quarn::testsupport::httpstub {

namespace {

std::mutex mu;
std::condition_variable cv;
std::vector<std::string> lines;

// "2006/01/02 15:04:05 " in front of every message.
constexpr size_t kStampLength = 20;

void Sink(std::string_view line) {
  std::lock_guard lock(mu);
  // "2006/01/02 15:04:05 ready" is stored as "ready"; a line shorter than the stamp is kept whole.
  lines.emplace_back(line.size() >= kStampLength ? line.substr(kStampLength) : line);
  cv.notify_all();
}

}  // namespace

LogCapture::LogCapture() {
  Clear();
  base::SetLogSinkForTest(Sink);
}

LogCapture::~LogCapture() { base::SetLogSinkForTest(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu);
  return lines;
}

std::vector<std::string> LogCapture::Matching(const std::string& part) const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

bool LogCapture::WaitFor(const std::string& part) const {
  std::unique_lock lock(mu);
  // Messages already stored are checked first, so one logged before the call counts.
  return cv.wait_for(lock, std::chrono::seconds(30), [&] {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

void LogCapture::Clear() {
  std::lock_guard lock(mu);
  lines.clear();
}

}  // namespace quarn::testsupport::httpstub
