#include "base/time.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

using namespace std::chrono;

TEST(Time, RFC3339NanoTrimsTheFraction) {
  system_clock::time_point t{seconds{1765432800}};
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-12-11T06:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t + milliseconds{120}), "2025-12-11T06:00:00.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds{123456789}), "2025-12-11T06:00:00.123456789Z");
}

TEST(Time, DurationTexts) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {seconds{5}, "5s"}, {minutes{2}, "2m0s"}, {seconds{90}, "1m30s"}, {milliseconds{300}, "300ms"},
           {hours{1}, "1h0m0s"}, {milliseconds{1500}, "1.5s"}, {nanoseconds{0}, "0s"},
           {microseconds{1500}, "1.5ms"}, {seconds{-5}, "-5s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

}  // namespace
}  // namespace tarnwick::base
