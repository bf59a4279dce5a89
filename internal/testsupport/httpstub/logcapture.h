// Captures the process log (base::Log) while alive, for tests that check
// log lines. One capture at a time per process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quarn::testsupport::httpstub {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without the time stamp.
  std::vector<std::string> Lines() const;
  // The messages that contain part.
  std::vector<std::string> Matching(const std::string& part) const;
  void Clear();
  // Blocks until a message containing part has been logged (true), or 30 s
  // have passed (false).
  bool WaitFor(const std::string& part) const;
};

}  // namespace quarn::testsupport::httpstub
