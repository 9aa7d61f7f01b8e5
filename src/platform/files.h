// The host's files, the one way above the seam to reach them: confined
// opens, the resolution of a path's links, and the calls that decide whether written data is whole and durable
// (write, fsync, ftruncate), which tests replace to make a write, a flush or
// a cut fail. The durable writers built on them are in durable.h.
//
// Confined file opens: openat(2) and fstatat(2) with the FreeBSD flags the
// jail-root reader relies on (O_PATH, O_EMPTY_PATH, O_NOFOLLOW,
// O_DIRECTORY, O_RESOLVE_BENEATH). The flag values are this layer's own and
// carry an FB_ prefix, because Linux's headers define the bare names as
// macros with other values; only these flags are accepted (EINVAL
// otherwise). Results are plain descriptors and errno values.
//
// Meanings, as on FreeBSD 14:
//   FB_O_PATH          a descriptor that names the file without opening it
//                      for reading; fstat works on it. With FB_O_NOFOLLOW a
//                      final symbolic link is opened as the link itself.
//   FB_O_EMPTY_PATH    with path "": reopen `fd` itself (typically an
//                      FB_O_PATH descriptor) with the other flags given.
//   FB_O_NOFOLLOW      a final symbolic link is not followed: EMLINK (also
//                      with FB_O_DIRECTORY), or the link itself with FB_O_PATH.
//   FB_O_DIRECTORY     ENOTDIR unless the result is a directory.
//   FB_O_RESOLVE_BENEATH  every step of the lookup stays beneath `fd`: an
//                      absolute path, a ".." above it or a link leading out
//                      fails (EXDEV here, where FreeBSD says ENOTCAPABLE).
// On Linux FB_O_RESOLVE_BENEATH is openat2(2) with RESOLVE_BENEATH and
// FB_O_EMPTY_PATH is a reopen through /proc/self/fd.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace tarnwick::platform {

inline constexpr int FB_O_RDONLY = 0x0000;
inline constexpr int FB_O_WRONLY = 0x0001;
inline constexpr int FB_O_RDWR = 0x0002;
inline constexpr int FB_O_NONBLOCK = 0x0004;
inline constexpr int FB_O_NOFOLLOW = 0x0100;
inline constexpr int FB_O_NOCTTY = 0x8000;
inline constexpr int FB_O_DIRECTORY = 0x00020000;
inline constexpr int FB_O_CLOEXEC = 0x00100000;
inline constexpr int FB_O_PATH = 0x00400000;
inline constexpr int FB_O_RESOLVE_BENEATH = 0x00800000;
inline constexpr int FB_O_EMPTY_PATH = 0x02000000;

inline constexpr int FB_AT_FDCWD = -100;
inline constexpr int FB_AT_SYMLINK_NOFOLLOW = 0x0200;
inline constexpr int FB_AT_RESOLVE_BENEATH = 0x2000;
inline constexpr int FB_AT_EMPTY_PATH = 0x4000;

class Files {
 public:
  virtual ~Files() = default;

  // Opens `path` relative to the directory `fd` (FB_AT_FDCWD: the working
  // directory). Returns a descriptor or -1 with errno. Never creates files.
  virtual int openat(int fd, const char* path, int flags) = 0;

  // The status of `path` relative to `fd`; FB_AT_SYMLINK_NOFOLLOW: of a
  // final link itself; FB_AT_RESOLVE_BENEATH: as FB_O_RESOLVE_BENEATH;
  // FB_AT_EMPTY_PATH with "": of `fd` itself. 0, or -1 with errno.
  virtual int fstatat(int fd, const char* path, struct stat* sb, int flags) = 0;

  // As readlinkat(2): the target of the link `path` relative to `fd`, its
  // first `size` bytes placed in `buf` (no NUL added). The count placed, or
  // -1 with errno.
  virtual ssize_t readlinkat(int fd, const char* path, char* buf, size_t size) = 0;

  // As write(2), fsync(2) and ftruncate(2): the count written or 0, else -1
  // with errno.
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;

  // As realpath(3): `path` with every symbolic link, "." and ".." resolved,
  // placed in `resolved`. 0, or -1 with errno.
  virtual int realpath(const char* path, std::string& resolved) = 0;
};

// The calls every system serves as they are: readlinkat(2) (FB_AT_FDCWD
// given as the system's AT_FDCWD), write(2), fsync(2), ftruncate(2) and
// realpath(3). Each system's Files derives from it and adds its confined
// openat and fstatat (linux/files.cpp, freebsd/host/files.cpp).
class PosixFiles : public Files {
 public:
  ssize_t readlinkat(int fd, const char* path, char* buf, size_t size) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  int fsync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  int realpath(const char* path, std::string& resolved) override;
};

}  // namespace tarnwick::platform
