// sysctl(3) by numeric name, in FreeBSD's shape. The system reads two
// variables this way:
// - the process table, kern.proc.proc: one record of FB_KINFO_PROC_SIZE
//   bytes per process (not per thread). Of each record the system reads the
//   record size (a 32-bit int at offset 0) and the jail id (a signed 32-bit
//   int at offset 592); the simulated host also writes the process id at
//   offset 72 and leaves every other byte 0.
// - the host's boot time, kern.boottime: a struct timeval (amd64: a 64-bit
//   tv_sec, then a 64-bit tv_usec), which tells one boot of the host from
//   the next.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::platform {

inline constexpr int FB_CTL_KERN = 1;
inline constexpr int FB_KERN_PROC = 14;
inline constexpr int FB_KERN_PROC_PROC = 8;
inline constexpr int FB_KERN_BOOTTIME = 21;

inline constexpr size_t FB_KINFO_PROC_SIZE = 1088;       // struct kinfo_proc, amd64
inline constexpr size_t KI_STRUCTSIZE_OFFSET = 0;     // int ki_structsize
inline constexpr size_t KI_PID_OFFSET = 72;           // int ki_pid
inline constexpr size_t KI_JID_OFFSET = 592;          // int ki_jid

// struct timeval as kern.boottime gives it.
struct FbTimeval {
  int64_t tv_sec = 0;
  int64_t tv_usec = 0;
};

class Sysctl {
 public:
  virtual ~Sysctl() = default;

  // Reads the variable `name` (`namelen` numbers) into `oldp`, whose size
  // `*oldlenp` gives; sets `*oldlenp` to the bytes written. With `oldp`
  // null, only sets `*oldlenp` to the size needed now. A buffer too small
  // for the whole table is filled with the records that fit and the call
  // fails with ENOMEM (the table may grow between a size query and the
  // read). Writing (`newp`) is refused with EPERM; an unknown name fails
  // with ENOENT. 0, or -1 with errno.
  virtual int sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp,
                     const void* newp, size_t newlen) = 0;
};

}  // namespace tarnwick::platform
