/*
 * Formats wall-clock times as RFC 3339 text with a trimmed nanosecond fraction, and durations as
 * hour, minute and second text. It also builds the production TimeSource from the system and
 * steady clocks. FmtFrac serves FormatDuration only: it takes a fixed number of low decimal digits
 * off an integer, writes them as a trimmed fraction and returns the integer part.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace tarnwick::base {
namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the
// point when it is zero) and returns v / 10^prec.
std::uint64_t FmtFrac(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Digits come off the low end, so trailing zeros are met first and skipped until the first
  // nonzero digit; each later digit is prepended. Example: v=1500 and prec=3 write ".5" and return
  // 1.
  for (int i = 0; i < prec; ++i) {
    const std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

}  // namespace

TimeSource SystemTime() {
  return {[] { return std::chrono::system_clock::now(); }, [] { return std::chrono::steady_clock::now(); }};
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rather than truncation keeps nanos in [0, 1e9) for times before the epoch, so the
  // seconds field rounds down and the fraction counts forward.
  const auto secs = floor<seconds>(since);
  const std::int64_t nanos = (since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    // Cuts the zero padding off the right, so "123000000" becomes "123".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const long offset = utc ? 0 : tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The offset is in seconds east of UTC. Its sign is written on its own and its size is split
    // into hours and minutes, so -19800 gives "-05:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // Through unsigned arithmetic, so the most negative duration is safe too.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (neg) u = 0 - u;
  std::string body;
  // Below one second the unit is the largest that fits, and prec is how many low digits of u
  // become the fraction: 1500 ns gives "1.5µs".
  if (u < 1000000000) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    u = FmtFrac(frac, u, prec);
    body = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    // Here the fraction holds the nanoseconds within the second and u becomes whole seconds. For
    // example, 90.5e9 ns gives "30.5s", then one minute, then "1m30.5s". Hours are never split
    // further.
    u = FmtFrac(frac, u, 9);
    body = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      body = std::to_string(u % 60) + "m" + body;
      u /= 60;
      if (u > 0) body = std::to_string(u) + "h" + body;
    }
  }
  return neg ? "-" + body : body;
}

}  // namespace tarnwick::base
