// The host's files on Linux. Writes, flushes and cuts are the system's own
// (platform::PosixFiles).
// Confined opens: FreeBSD's flags translated to Linux's, beneath
// resolution through openat2(2) with RESOLVE_BENEATH, and O_EMPTY_PATH as a
// reopen of the descriptor through /proc/self/fd (which reopens the very
// file the descriptor names, not whatever its path names now).
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "linux/files.h"

namespace tarnwick::linux {
namespace {

constexpr int kOpenFlags = platform::FB_O_RDONLY | platform::FB_O_WRONLY | platform::FB_O_RDWR |
                           platform::FB_O_NONBLOCK | platform::FB_O_NOFOLLOW | platform::FB_O_NOCTTY |
                           platform::FB_O_DIRECTORY | platform::FB_O_CLOEXEC | platform::FB_O_PATH |
                           platform::FB_O_RESOLVE_BENEATH | platform::FB_O_EMPTY_PATH;
constexpr int kAtFlags =
    platform::FB_AT_SYMLINK_NOFOLLOW | platform::FB_AT_RESOLVE_BENEATH | platform::FB_AT_EMPTY_PATH;

int Translate(int flags) {
  int os = 0;
  switch (flags & 3) {
    case platform::FB_O_WRONLY: os |= O_WRONLY; break;
    case platform::FB_O_RDWR: os |= O_RDWR; break;
    default: os |= O_RDONLY; break;
  }
  if (flags & platform::FB_O_NONBLOCK) os |= O_NONBLOCK;
  if (flags & platform::FB_O_NOFOLLOW) os |= O_NOFOLLOW;
  if (flags & platform::FB_O_NOCTTY) os |= O_NOCTTY;
  if (flags & platform::FB_O_DIRECTORY) os |= O_DIRECTORY;
  if (flags & platform::FB_O_CLOEXEC) os |= O_CLOEXEC;
  if (flags & platform::FB_O_PATH) os |= O_PATH;
  return os;
}

int Dirfd(int fd) { return fd == platform::FB_AT_FDCWD ? AT_FDCWD : fd; }

// The kernel answers EAGAIN when a rename somewhere on the host ran during
// a lookup with "..", as it cannot then vouch that the lookup stayed
// beneath; a retry usually goes through. The retries are bounded, so a tree
// renamed without pause fails the open instead of holding it forever.
constexpr int kBeneathTries = 64;

int OpenBeneath(int dirfd, const char* path, int os_flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(os_flags);
  how.resolve = RESOLVE_BENEATH;
  long fd = -1;
  for (int i = 0; i < kBeneathTries; ++i) {
    fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return static_cast<int>(fd);
}

class LinuxFiles : public platform::PosixFiles {
 public:
  int openat(int fd, const char* path, int flags) override {
    if (!path || (flags & ~kOpenFlags) != 0 || (flags & 3) == 3) {
      errno = EINVAL;
      return -1;
    }
    int os = Translate(flags);
    if ((flags & platform::FB_O_EMPTY_PATH) && path[0] == '\0') {
      if (fd == platform::FB_AT_FDCWD) return ::open(".", os);
      // The magic link is itself a link: following it is the point.
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      return ::open(self.c_str(), os & ~O_NOFOLLOW);
    }
    int result = (flags & platform::FB_O_RESOLVE_BENEATH) ? OpenBeneath(Dirfd(fd), path, os)
                                                          : ::openat(Dirfd(fd), path, os);
    if (result < 0 && (errno == ELOOP || errno == ENOTDIR) && (flags & platform::FB_O_NOFOLLOW) &&
        !(flags & platform::FB_O_PATH)) {
      // FreeBSD refuses a final link under O_NOFOLLOW with EMLINK (also
      // with O_DIRECTORY); Linux says ELOOP, or ENOTDIR with O_DIRECTORY.
      int err = errno;
      struct stat sb {};
      if (::fstatat(Dirfd(fd), path, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode)) {
        err = EMLINK;
      }
      errno = err;
    }
    return result;
  }

  int fstatat(int fd, const char* path, struct stat* sb, int flags) override {
    if (!path || !sb || (flags & ~kAtFlags) != 0) {
      errno = EINVAL;
      return -1;
    }
    if (flags & platform::FB_AT_RESOLVE_BENEATH) {
      int os = O_PATH | O_CLOEXEC | ((flags & platform::FB_AT_SYMLINK_NOFOLLOW) ? O_NOFOLLOW : 0);
      int pfd = OpenBeneath(Dirfd(fd), path, os);
      if (pfd < 0) return -1;
      int rc = ::fstat(pfd, sb);
      int err = errno;
      ::close(pfd);
      errno = err;
      return rc;
    }
    int os = 0;
    if (flags & platform::FB_AT_SYMLINK_NOFOLLOW) os |= AT_SYMLINK_NOFOLLOW;
    if (flags & platform::FB_AT_EMPTY_PATH) os |= AT_EMPTY_PATH;
    return ::fstatat(Dirfd(fd), path, sb, os);
  }
};

}  // namespace

std::unique_ptr<platform::Files> NewFiles() { return std::make_unique<LinuxFiles>(); }

}  // namespace tarnwick::linux
