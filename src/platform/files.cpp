/*
 * Hands the portable file calls straight to the system. Only readlinkat maps the layer's
 * FB_AT_FDCWD to the system's AT_FDCWD, so callers can pass FB_AT_FDCWD wherever the two values
 * differ.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick::platform {

ssize_t PosixFiles::readlinkat(int fd, const char* path, char* buf, size_t size) {
  return ::readlinkat(fd == FB_AT_FDCWD ? AT_FDCWD : fd, path, buf, size);
}

ssize_t PosixFiles::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

int PosixFiles::fsync(int fd) { return ::fsync(fd); }

int PosixFiles::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int PosixFiles::realpath(const char* path, std::string& resolved) {
  // With a null buffer realpath returns a buffer from malloc, so the result is copied into
  // `resolved` and then freed.
  char* got = ::realpath(path, nullptr);
  if (got == nullptr) return -1;
  resolved = got;
  std::free(got);
  return 0;
}

}  // namespace tarnwick::platform
