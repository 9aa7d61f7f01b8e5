// The seam's sysctl(3): the process table and the boot time read as they
// are. The code above reads the process records at fixed offsets and the
// boot time as two 64-bit numbers; these checks hold both to FreeBSD's
// struct kinfo_proc and struct timeval field by field, at compile time.
#include <sys/param.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/user.h>

#include <cstddef>

#include "freebsd/host/host.h"

namespace tarnwick::freebsd {
namespace {

static_assert(platform::FB_CTL_KERN == CTL_KERN && platform::FB_KERN_PROC == KERN_PROC &&
              platform::FB_KERN_PROC_PROC == KERN_PROC_PROC);
static_assert(sizeof(struct kinfo_proc) == platform::FB_KINFO_PROC_SIZE &&
              KINFO_PROC_SIZE == platform::FB_KINFO_PROC_SIZE);
static_assert(offsetof(struct kinfo_proc, ki_structsize) == platform::KI_STRUCTSIZE_OFFSET &&
              sizeof(kinfo_proc::ki_structsize) == 4);
static_assert(offsetof(struct kinfo_proc, ki_pid) == platform::KI_PID_OFFSET && sizeof(kinfo_proc::ki_pid) == 4);
static_assert(offsetof(struct kinfo_proc, ki_jid) == platform::KI_JID_OFFSET && sizeof(kinfo_proc::ki_jid) == 4);
static_assert(platform::FB_KERN_BOOTTIME == KERN_BOOTTIME && sizeof(struct timeval) == sizeof(platform::FbTimeval) &&
              offsetof(struct timeval, tv_sec) == offsetof(platform::FbTimeval, tv_sec) &&
              offsetof(struct timeval, tv_usec) == offsetof(platform::FbTimeval, tv_usec) &&
              sizeof(timeval::tv_sec) == 8 && sizeof(timeval::tv_usec) == 8);

class FreeBsdSysctl : public platform::Sysctl {
 public:
  int sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp,
             size_t newlen) override {
    return ::sysctl(name, namelen, oldp, oldlenp, newp, newlen);
  }
};

}  // namespace

std::unique_ptr<platform::Sysctl> NewSysctl() { return std::make_unique<FreeBsdSysctl>(); }

}  // namespace tarnwick::freebsd
