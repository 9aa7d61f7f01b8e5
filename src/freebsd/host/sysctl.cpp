// The seam's sysctl(3): the process table read as it is. The code above
// reads its records at fixed offsets; these checks hold those offsets to
// FreeBSD's struct kinfo_proc field by field, at compile time.
#include <sys/param.h>
#include <sys/sysctl.h>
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
