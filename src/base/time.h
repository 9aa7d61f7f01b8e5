// Time texts: RFC 3339 with nanoseconds and durations in the "1m30s" form,
// and the clock seam that components take so tests control the time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarnwick::base {

// The source of the current wall-clock time; std::chrono::system_clock::now
// in production.
using Clock = std::function<std::chrono::system_clock::time_point()>;
// The source of the current steady (monotonic) time, for deadlines.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The process's one clock, made by the entry point and handed down with the
// platform: the wall time for what is stamped and shown, the steady time for
// deadlines and time limits. Tests hand in clocks they move themselves.
struct TimeSource {
  Clock wall;
  SteadyClock steady;
};

// The system's own clocks. The entry point calls it; a layer never does, it
// is handed a TimeSource.
TimeSource SystemTime();

// "2026-12-12T18:04:05.123456789Z": up to nine fraction digits with trailing
// zeros removed, no fraction when it is zero. With `utc` the time is written
// in UTC with "Z"; otherwise in the host's local time zone with "+hh:mm" or
// "-hh:mm" ("Z" when the local offset is zero).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc = true);

// A duration as "5s", "2m0s", "1m30s", "1h0m0s", "1.5s", "300ms", "2µs",
// "10ns", "0s"; negative durations start with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tarnwick::base
