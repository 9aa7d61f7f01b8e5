// The seam's mount calls: nmount(2) with the caller's option pairs (the
// seam's iovec layout is the system's, so an "errmsg" pair the caller adds
// receives the kernel's explanation as it stands), unmount(2) and
// statfs(2), whose record is turned into the seam's.
#include <sys/param.h>
#include <sys/mount.h>
#include <sys/uio.h>

#include "freebsd/host/host.h"
#include "freebsd/records.h"

namespace tarnwick::freebsd {
namespace {

static_assert(platform::FB_MNT_RDONLY == MNT_RDONLY && platform::FB_MNT_FORCE == MNT_FORCE &&
              platform::FB_MNT_BYFSID == MNT_BYFSID);
static_assert(platform::FB_MFSNAMELEN == MFSNAMELEN && platform::FB_MNAMELEN == MNAMELEN);

class FreeBsdMounts : public platform::Mounts {
 public:
  int nmount(struct iovec* iov, unsigned niov, int flags) override { return ::nmount(iov, niov, flags); }
  int unmount(const char* path, int flags) override { return ::unmount(path, flags); }
  int statfs(const char* path, platform::StatFs* buf) override {
    struct ::statfs st;
    if (::statfs(path, &st) != 0) return -1;
    *buf = ToStatFs(st, MNT_RDONLY);
    return 0;
  }
};

}  // namespace

std::unique_ptr<platform::Mounts> NewMounts() { return std::make_unique<FreeBsdMounts>(); }

}  // namespace tarnwick::freebsd
