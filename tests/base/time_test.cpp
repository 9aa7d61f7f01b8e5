#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace tarnwick::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

system_clock::time_point at(std::int64_t unix_seconds, std::int64_t nanos) {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(Time, FormatRFC3339NanoUTC) {
  const struct {
    std::int64_t secs, nanos;
    const char* want;
  } cases[] = {
      {1797098645, 123456789, "2026-12-12T18:04:05.123456789Z"},
      {1797098645, 0, "2026-12-12T18:04:05Z"},
      {1797098645, 500000000, "2026-12-12T18:04:05.5Z"},
      {1797098645, 1000, "2026-12-12T18:04:05.000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(at(c.secs, c.nanos), true), c.want);
  EXPECT_EQ(FormatRFC3339Nano(at(0, 0)), "1970-01-01T00:00:00Z");  // UTC unless asked otherwise
}

TEST(Time, FormatRFC3339NanoLocalOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"EST5", "2026-12-12T13:04:05.25-05:00"},
      {"IST-5:30", "2026-12-12T23:34:05.25+05:30"},
      {"UTC0", "2026-12-12T18:04:05.25Z"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatRFC3339Nano(at(1797098645, 250000000), false), c.want) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Time, FormatDuration) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {5s, "5s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {3h + 2min + 1s + 1ns, "3h2m1.000000001s"},
      {-1500ms, "-1.5s"},
      {-2min, "-2m0s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace tarnwick::base
