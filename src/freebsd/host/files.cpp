// The seam's files on FreeBSD: the calls every system serves alike from
// platform::PosixFiles, and confined opens: openat(2) and fstatat(2) as
// they are, the seam's flag values being FreeBSD's own. O_RESOLVE_BENEATH
// refuses a lookup that leaves the directory with ENOTCAPABLE, which is
// given to the callers as the seam's EXDEV.
#include <sys/types.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "freebsd/host/host.h"

namespace tarnwick::freebsd {
namespace {

static_assert(platform::FB_O_RDONLY == O_RDONLY && platform::FB_O_WRONLY == O_WRONLY &&
              platform::FB_O_RDWR == O_RDWR && platform::FB_O_NONBLOCK == O_NONBLOCK &&
              platform::FB_O_NOFOLLOW == O_NOFOLLOW && platform::FB_O_NOCTTY == O_NOCTTY &&
              platform::FB_O_DIRECTORY == O_DIRECTORY && platform::FB_O_CLOEXEC == O_CLOEXEC &&
              platform::FB_O_PATH == O_PATH && platform::FB_O_RESOLVE_BENEATH == O_RESOLVE_BENEATH &&
              platform::FB_O_EMPTY_PATH == O_EMPTY_PATH);
static_assert(platform::FB_AT_FDCWD == AT_FDCWD && platform::FB_AT_SYMLINK_NOFOLLOW == AT_SYMLINK_NOFOLLOW &&
              platform::FB_AT_RESOLVE_BENEATH == AT_RESOLVE_BENEATH &&
              platform::FB_AT_EMPTY_PATH == AT_EMPTY_PATH);

constexpr int kOpenFlags = O_RDONLY | O_WRONLY | O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_DIRECTORY |
                           O_CLOEXEC | O_PATH | O_RESOLVE_BENEATH | O_EMPTY_PATH;
constexpr int kAtFlags = AT_SYMLINK_NOFOLLOW | AT_RESOLVE_BENEATH | AT_EMPTY_PATH;

int Confined(int rc) {
  if (rc < 0 && errno == ENOTCAPABLE) errno = EXDEV;
  return rc;
}

class FreeBsdFiles : public platform::PosixFiles {
 public:
  int openat(int fd, const char* path, int flags) override {
    if (!path || (flags & ~kOpenFlags) != 0 || (flags & O_ACCMODE) == O_ACCMODE) {
      errno = EINVAL;
      return -1;
    }
    return Confined(::openat(fd, path, flags));
  }
  int fstatat(int fd, const char* path, struct stat* sb, int flags) override {
    if (!path || !sb || (flags & ~kAtFlags) != 0) {
      errno = EINVAL;
      return -1;
    }
    return Confined(::fstatat(fd, path, sb, flags));
  }
};

}  // namespace

std::unique_ptr<platform::Files> NewFiles() { return std::make_unique<FreeBsdFiles>(); }

}  // namespace tarnwick::freebsd
