#include "base/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace tarnwick::base {
namespace {

// The lowest free descriptor number now.
int LowestFree() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// Sets the soft limit on open descriptors so that the ceiling is exactly
// `ceiling` (below the reserve's full size: the limit less a quarter);
// false when no limit gives it.
bool SetCeiling(int ceiling) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  for (rlim_t cur = static_cast<rlim_t>(ceiling); cur <= static_cast<rlim_t>(2 * ceiling + 4); ++cur) {
    if (cur - std::min(kReservedDescriptors, cur / 4) != static_cast<rlim_t>(ceiling)) continue;
    lim.rlim_cur = cur;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && DescriptorCeiling() == ceiling;
  }
  return false;
}

// Room for n descriptors means n of them below the ceiling, the last one
// included: asked with the lowest free number L, a ceiling of L + n has
// room for n and not for n + 1. What the probe takes it gives back.
TEST(Descriptors, RoomBelowCeilingCountsUpToTheCeiling) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int low = LowestFree();
  struct Case {
    int above_low;  // the ceiling, as the lowest free number plus this
    int n;
    bool room;
  } cases[] = {
      {2, 2, true},  {1, 2, false}, {2, 3, false}, {4, 3, true},
      {8, 8, true},  {7, 8, false}, {0, 1, false}, {2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ceiling low+" << c.above_low << ", n " << c.n);
    ASSERT_TRUE(SetCeiling(low + c.above_low));
    EXPECT_EQ(RoomBelowCeiling(c.n), c.room);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(LowestFree(), low);
  }
}

}  // namespace
}  // namespace tarnwick::base
