// The host's real file calls, as the entry point makes them, one for the
// whole test program; and a base for fakes that change a few of the calls
// and pass the rest on.
#pragma once

#include <memory>
#include <string>

#include "linux/files.h"
#include "platform/files.h"

namespace tarnwick::testutil {

inline platform::Files& HostFiles() {
  static const std::unique_ptr<platform::Files> files = linux::NewFiles();
  return *files;
}

// Every call passed on to `inner`; a fake overrides the ones it changes.
struct ForwardingFiles : platform::Files {
  platform::Files& inner;
  explicit ForwardingFiles(platform::Files& f) : inner(f) {}
  int openat(int fd, const char* path, int flags) override { return inner.openat(fd, path, flags); }
  int fstatat(int fd, const char* path, struct stat* sb, int flags) override {
    return inner.fstatat(fd, path, sb, flags);
  }
  ssize_t readlinkat(int fd, const char* path, char* buf, size_t size) override {
    return inner.readlinkat(fd, path, buf, size);
  }
  ssize_t write(int fd, const void* data, size_t size) override { return inner.write(fd, data, size); }
  int fsync(int fd) override { return inner.fsync(fd); }
  int ftruncate(int fd, off_t length) override { return inner.ftruncate(fd, length); }
  int realpath(const char* path, std::string& resolved) override { return inner.realpath(path, resolved); }
};

}  // namespace tarnwick::testutil
