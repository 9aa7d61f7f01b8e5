// Confined opens on FreeBSD: the flags of files.h are FreeBSD's own values,
// so they reach openat(2) and fstatat(2) as they are (the kernel does the
// beneath resolution, O_EMPTY_PATH and AT_EMPTY_PATH itself). Only the
// flags files.h names are let through. A lookup that would leave its
// directory fails with FreeBSD's ENOTCAPABLE.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.h"

namespace tarnwick::platform {
namespace {

static_assert(FB_O_RDONLY == O_RDONLY && FB_O_WRONLY == O_WRONLY && FB_O_RDWR == O_RDWR);
static_assert(FB_O_NONBLOCK == O_NONBLOCK && FB_O_NOFOLLOW == O_NOFOLLOW && FB_O_NOCTTY == O_NOCTTY);
static_assert(FB_O_DIRECTORY == O_DIRECTORY && FB_O_CLOEXEC == O_CLOEXEC && FB_O_PATH == O_PATH);
static_assert(FB_O_RESOLVE_BENEATH == O_RESOLVE_BENEATH && FB_O_EMPTY_PATH == O_EMPTY_PATH);
static_assert(FB_AT_FDCWD == AT_FDCWD && FB_AT_SYMLINK_NOFOLLOW == AT_SYMLINK_NOFOLLOW);
static_assert(FB_AT_RESOLVE_BENEATH == AT_RESOLVE_BENEATH && FB_AT_EMPTY_PATH == AT_EMPTY_PATH);

constexpr int kOpenFlags = FB_O_RDONLY | FB_O_WRONLY | FB_O_RDWR | FB_O_NONBLOCK | FB_O_NOFOLLOW |
                           FB_O_NOCTTY | FB_O_DIRECTORY | FB_O_CLOEXEC | FB_O_PATH |
                           FB_O_RESOLVE_BENEATH | FB_O_EMPTY_PATH;
constexpr int kAtFlags = FB_AT_SYMLINK_NOFOLLOW | FB_AT_RESOLVE_BENEATH | FB_AT_EMPTY_PATH;

class FreeBSDFiles : public Files {
 public:
  int openat(int fd, const char* path, int flags) override {
    if (!path || (flags & ~kOpenFlags) != 0 || (flags & 3) == 3) {
      errno = EINVAL;
      return -1;
    }
    return ::openat(fd, path, flags);
  }

  int fstatat(int fd, const char* path, struct stat* sb, int flags) override {
    if (!path || !sb || (flags & ~kAtFlags) != 0) {
      errno = EINVAL;
      return -1;
    }
    return ::fstatat(fd, path, sb, flags);
  }
};

}  // namespace

std::unique_ptr<Files> NewSystemFiles() { return std::make_unique<FreeBSDFiles>(); }

}  // namespace tarnwick::platform
