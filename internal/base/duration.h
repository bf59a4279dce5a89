// Duration texts as messages and log lines print them: "0s", "850ms",
// "1.5µs", "1m2.5s", "2h0m0s". Pure and thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace quarn::base {

// Below one second: the largest of the units ns, µs (U+00B5) and ms that
// keeps the integer part non-zero, with the fraction's trailing zeros
// dropped. From one second on: hours and minutes when non-zero (minutes
// always once hours are shown), then seconds with a trimmed fraction.
// Negative durations get a leading "-"; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quarn::base
