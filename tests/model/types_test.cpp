#include "model/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace tarnwick::model {
namespace {

bool LowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Sources Fixed(EpochMs ms, uint8_t first_byte) {
  return Sources{[ms] { return ms; },
                 [first_byte](size_t n) -> base::Result<std::string> {
                   std::string out(n, '\0');
                   for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first_byte + i);
                   return out;
                 }};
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
  for (const Case& c : cases) {
    ScopedSources scope(Fixed(c.ms, c.first_byte));
    EXPECT_EQ(NewULIDLike(), c.want);
    EXPECT_EQ(NowEpochMs(), c.ms);
  }
}

TEST(ULIDLike, LaterTimeSortsAfter) {
  std::string earlier, later;
  {
    ScopedSources scope(Fixed(0xfff, 0xff));
    earlier = NewULIDLike();
  }
  {
    ScopedSources scope(Fixed(0x1000, 0x00));
    later = NewULIDLike();
  }
  EXPECT_LT(earlier, later);
}

TEST(ULIDLike, SystemSources) {
  EpochMs before = NowEpochMs();
  std::string a = NewULIDLike();
  std::string b = NewULIDLike();
  EpochMs after = NowEpochMs();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_LE(after, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());

  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 28u) << id;
    EXPECT_TRUE(LowerHex(id)) << id;
    EXPECT_EQ(id[0], '0') << id;
    EpochMs ms = std::stoll(id.substr(0, 12), nullptr, 16);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
  }
}

}  // namespace
}  // namespace tarnwick::model
