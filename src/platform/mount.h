// Mounts: nmount(2), unmount(2) and statfs(2) in FreeBSD's shapes, -1 and
// errno on failure. The flag names carry an FB_ prefix because Linux's own
// headers define MNT_FORCE and friends with other values.
//
// nmount takes name/value pairs in an iovec array: each name with its
// terminating NUL counted in iov_len, each value likewise, and an option
// without a value as a null pointer with length 0. Options read: "fstype",
// "fspath", "target" or "from" (the source of a nullfs mount), "ro", and
// "errmsg" (a buffer that receives the kernel's text on failure).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace tarnwick::platform {

inline constexpr int FB_MNT_RDONLY = 0x00000001;
inline constexpr int FB_MNT_FORCE = 0x00080000;
inline constexpr int FB_MNT_BYFSID = 0x08000000;  // unmount "FSID:%d:%d"

inline constexpr size_t FB_MFSNAMELEN = 16;   // file-system type name field
inline constexpr size_t FB_MNAMELEN = 1024;   // mounted-from and mounted-on fields

struct Fsid {
  int32_t val[2] = {0, 0};

  friend bool operator==(const Fsid&, const Fsid&) = default;
};

// The fields of FreeBSD's struct statfs that the system reads.
struct StatFs {
  uint64_t f_flags = 0;                 // FB_MNT_RDONLY, ...
  char f_fstypename[FB_MFSNAMELEN] = {};   // "zfs", "nullfs", "devfs", "ufs", ...
  char f_mntfromname[FB_MNAMELEN] = {};    // dataset, source directory, "devfs"
  char f_mntonname[FB_MNAMELEN] = {};      // the mount point
  Fsid f_fsid;
};

class Mounts {
 public:
  virtual ~Mounts() = default;

  // Mounts a file system. 0, or -1 with errno: EINVAL (no "fstype" or
  // "fspath", or a malformed vector), ENODEV (unknown type), ENOENT or
  // ENOTDIR (mount point or nullfs source missing or not a directory).
  virtual int nmount(struct iovec* iov, unsigned niov, int flags) = 0;

  // Unmounts the file system mounted on `path` (the topmost one when
  // several are stacked), or with FB_MNT_BYFSID the one whose id `path`
  // names as "FSID:%d:%d". 0, or -1 with errno: EINVAL (not a mount
  // point, a path that does not exist included: the kernel cannot tell the
  // two apart; or a malformed "FSID:" text), ENOENT (no file system with
  // that fsid), EBUSY (in use; FB_MNT_FORCE overrides, except for file
  // systems mounted beneath it or stacked on top of it).
  virtual int unmount(const char* path, int flags) = 0;

  // Fills `buf` for the file system holding `path` (links followed): the
  // deepest mount whose mount point contains it. 0, or -1 with errno
  // (ENOENT, ENOTDIR, EACCES, ...).
  virtual int statfs(const char* path, StatFs* buf) = 0;
};

}  // namespace tarnwick::platform
