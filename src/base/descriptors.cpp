/*
 * Derives the descriptor ceiling from the soft RLIMIT_NOFILE limit and probes room below it by
 * opening pipes and closing them again.
 */
#include "base/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace tarnwick::base {

int DescriptorCeiling() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return INT_MAX;
  // A limit of 1024 keeps 256 back, giving 768; a limit of 400 keeps only 400/4 = 100 back, giving
  // 300.
  rlim_t free_for_clients = lim.rlim_cur - std::min(kReservedDescriptors, lim.rlim_cur / 4);
  return static_cast<int>(std::min<rlim_t>(free_for_clients, INT_MAX));
}

bool RoomBelowCeiling(int n) {
  const int ceiling = DescriptorCeiling();
  std::vector<int> taken;
  bool room = true;
  while (room && static_cast<int>(taken.size()) < n) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      room = false;
      break;
    }
    taken.push_back(fds[0]);
    taken.push_back(fds[1]);
    room = fds[0] < ceiling && fds[1] < ceiling;
  }
  for (int fd : taken) ::close(fd);
  return room;
}

}  // namespace tarnwick::base
