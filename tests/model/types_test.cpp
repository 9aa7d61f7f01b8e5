/*
 * Pins the layout of NewULIDLike ids: the epoch milliseconds as lower-case hex padded to twelve
 * digits, followed by sixteen hex digits made from eight bytes of the random source. Counting
 * yields bytes that rise from a chosen first byte, so each layout can be checked exactly. The last
 * test uses the system source and checks only the shape of the ids.
 */
#include "model/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace tarnwick::model {
namespace {

bool LowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns n bytes counting up from first_byte. For example, 0x01 with n of eight gives the bytes
// 01 through 08.
base::RandomSource Counting(uint8_t first_byte) {
  return [first_byte](size_t n) -> base::Result<std::string> {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first_byte + i);
    return out;
  };
}

TEST(ULIDLike, LayoutFromClockAndRandomSource) {
  struct Case {
    EpochMs ms;
    uint8_t first_byte;
    std::string want;
  } cases[] = {
      {0x18c2e5b7a3f, 0x01, "018c2e5b7a3f0102030405060708"},
      {0, 0xf8, "000000000000f8f9fafbfcfdfeff"},
      // Past 16^12 ms (year 10889) the time takes a 13th digit.
      {0x1000000000000, 0xa0, "1000000000000a0a1a2a3a4a5a6a7"},
  };
  for (const Case& c : cases) EXPECT_EQ(NewULIDLike(c.ms, Counting(c.first_byte)), c.want);
}

TEST(ULIDLike, LaterTimeSortsAfter) {
  // Time 0xfff with the highest random bytes still sorts before 0x1000 with the lowest ones,
  // because the padded time field comes first and has a fixed width.
  EXPECT_LT(NewULIDLike(0xfff, Counting(0xff)), NewULIDLike(0x1000, Counting(0x00)));
}

TEST(EpochMsOf, DropsTheSubMillisecondPart) {
  using namespace std::chrono;
  // 1765000000123999 microseconds truncates to 1765000000123 ms rather than rounding up.
  EXPECT_EQ(EpochMsOf(system_clock::time_point(microseconds(1765000000123999))), 1765000000123);
  EXPECT_EQ(EpochMsOf(system_clock::time_point(milliseconds(0))), 0);
}

TEST(ULIDLike, SystemRandomSource) {
  const EpochMs now = EpochMsOf(std::chrono::system_clock::now());
  std::string a = NewULIDLike(now, base::RandomBytes);
  std::string b = NewULIDLike(now, base::RandomBytes);
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 28u) << id;
    EXPECT_TRUE(LowerHex(id)) << id;
    EXPECT_EQ(id[0], '0') << id;
    // The first twelve digits parse back to the time that was passed in. The leading digit is 0
    // because present-day times fit in eleven hex digits.
    EXPECT_EQ(std::stoll(id.substr(0, 12), nullptr, 16), now) << id;
  }
}

}  // namespace
}  // namespace tarnwick::model
