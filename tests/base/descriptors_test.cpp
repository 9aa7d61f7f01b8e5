#include "base/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tarnwick::base {
namespace {

// The highest number the probe for `n` descriptors takes now: it takes
// pipes (two numbers each), the lowest free numbers, as this does.
int ProbeTop(int n) {
  std::vector<int> taken;
  while (static_cast<int>(taken.size()) < n) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) break;
    taken.push_back(fds[0]);
    taken.push_back(fds[1]);
  }
  int top = taken.empty() ? -1 : *std::max_element(taken.begin(), taken.end());
  for (int fd : taken) ::close(fd);
  return top;
}

// Sets the soft limit on open descriptors so that the ceiling is exactly
// `ceiling` (a low limit: the limit less a quarter); false when no limit
// gives it.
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

// Room for n descriptors means all the numbers they take below the
// ceiling, the highest included: with the ceiling just above it there is
// room, with the ceiling at it there is none. What the probe takes it
// gives back.
TEST(Descriptors, RoomBelowCeilingCountsUpToTheCeiling) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int n : {1, 2, 3, 8}) {
    const int top = ProbeTop(n);
    ASSERT_GT(top, 0);
    for (bool room : {true, false}) {
      SCOPED_TRACE(testing::Message() << n << " descriptors, ceiling " << (room ? "above" : "at") << " the last");
      ASSERT_TRUE(SetCeiling(room ? top + 1 : top));
      EXPECT_EQ(RoomBelowCeiling(n), room);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
      EXPECT_EQ(ProbeTop(n), top);
    }
  }
}

}  // namespace
}  // namespace tarnwick::base
