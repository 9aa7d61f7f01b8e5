// File operations for tests: the system's calls, with every flush recorded
// by the path of the descriptor flushed, and the flush of one chosen path
// failing with EIO.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"

namespace tarnwick::testutil {

// The path an open descriptor names, as the kernel reports it.
inline std::string PathOfFd(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

struct SyncLog {
  std::vector<std::string> synced;  // in order
  std::string fail;                 // a flush of this path fails
};

// Shares `log` with the returned operations, which may outlive the caller's
// scope (a sink keeps its copy).
inline base::FileOps RecordingFileOps(std::shared_ptr<SyncLog> log) {
  base::FileOps ops = base::SystemFileOps();
  ops.fsync = [log, real = ops.fsync](int fd) {
    std::string path = PathOfFd(fd);
    log->synced.push_back(path);
    if (!log->fail.empty() && path == log->fail) {
      errno = EIO;
      return -1;
    }
    return real(fd);
  };
  return ops;
}

}  // namespace tarnwick::testutil
