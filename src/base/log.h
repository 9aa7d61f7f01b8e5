// The process logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written with one write call
// so lines from concurrent threads never interleave. Tests replace the output
// and the clock through the seams below. Safe for concurrent use.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"

namespace tarnwick::base {

// Receives each finished line, prefix and final line feed included.
using LogSink = std::function<void(std::string_view line)>;

// Writes one line: the local date and time, a blank, `message`, and a line
// feed unless `message` already ends with one.
void Log(std::string_view message);

// Log of a formatted message: Logf("listening on {}", addr).
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// The line Log would write for `message` at `when`.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Replaces where lines go and returns the previous sink; an empty sink
// restores standard error. The sink is called under the logger's lock, so it
// must not log itself.
LogSink SetLogSink(LogSink sink);

// Replaces the logger's clock and returns the previous one; an empty clock
// restores the system clock.
Clock SetLogClock(Clock clock);

}  // namespace tarnwick::base
