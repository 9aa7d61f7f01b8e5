// Files for tests that make writes, flushes and cuts fail: the host's own,
// with those three calls replaceable, and a kind that records every flush by
// the path of the descriptor flushed, failing the flush of one chosen path
// with EIO. A store or sink keeps a reference: declare the files first.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testutil/host_files.h"

namespace tarnwick::testutil {

// The path an open descriptor names, as the kernel reports it.
inline std::string PathOfFd(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The host's files with write, fsync and ftruncate going through hooks that
// start as the host's own calls; a test wraps a hook to make it fail.
struct HookedFiles : ForwardingFiles {
  std::function<ssize_t(int fd, const void* data, size_t size)> on_write =
      [](int fd, const void* data, size_t size) { return HostFiles().write(fd, data, size); };
  std::function<int(int fd)> on_fsync = [](int fd) { return HostFiles().fsync(fd); };
  std::function<int(int fd, off_t length)> on_ftruncate = [](int fd, off_t length) {
    return HostFiles().ftruncate(fd, length);
  };

  HookedFiles() : ForwardingFiles(HostFiles()) {}
  ssize_t write(int fd, const void* data, size_t size) override { return on_write(fd, data, size); }
  int fsync(int fd) override { return on_fsync(fd); }
  int ftruncate(int fd, off_t length) override { return on_ftruncate(fd, length); }
};

struct SyncLog {
  std::vector<std::string> synced;  // in order
  std::string fail;                 // a flush of this path fails
};

// Records every flush in `log`, which the test keeps to read and to arm.
struct RecordingFiles : HookedFiles {
  explicit RecordingFiles(std::shared_ptr<SyncLog> log) {
    on_fsync = [log, real = on_fsync](int fd) {
      std::string path = PathOfFd(fd);
      log->synced.push_back(path);
      if (!log->fail.empty() && path == log->fail) {
        errno = EIO;
        return -1;
      }
      return real(fd);
    };
  }
};

}  // namespace tarnwick::testutil
