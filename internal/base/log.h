// Process log: one plain line per event on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "). Components put their bracketed
// tag at the front of the message themselves ("[waf-agent] ...").
// Safe to call from any thread; each line is written with one write call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quarn::base {

void Log(std::string_view message);

// The line as Log writes it, without the trailing newline.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Tests capture log lines by installing a sink; an empty function restores
// standard error. Not meant for production code.
using LogSink = void (*)(std::string_view line);
void SetLogSinkForTest(LogSink sink);

}  // namespace quarn::base
