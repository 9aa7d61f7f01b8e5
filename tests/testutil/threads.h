// How many threads this process has, for tests that check a design holds no
// thread per waiting call or idle connection.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace tarnwick::testutil {

// The entries of /proc/self/task; 0 when it cannot be read.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace tarnwick::testutil
