// Time texts as the system writes them: RFC 3339 with nanoseconds and
// durations in the compact "1m30s" form.
#pragma once

#include <chrono>
#include <string>

namespace tarnwick::base {

// "2026-12-12T18:04:05.123456789Z": up to nine fraction digits with trailing
// zeros removed, no fraction when it is zero. With `utc` false the local
// offset is written as "+hh:mm" or "-hh:mm" ("Z" when it is zero).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc = true);

// "5s", "2m0s", "1m30s", "300ms", "1h0m0s", "1.5s", "0s", as durations read
// in messages.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tarnwick::base
