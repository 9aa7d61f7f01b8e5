// The seam's jail calls over libjail and the jail system calls. libjail
// keeps one error buffer for the whole process and its calls are not made
// for threads, so one lock is held around every libjail call and its text
// copied into the calling thread's jail_errmsg before the lock goes.
// libjail's own parameter records are made per call from the seam's (the
// seam's hold a name, a value and the seam's type code) and freed before it
// returns, so the callers above keep the seam's records and ownership rules.
#include <sys/param.h>
#include <sys/jail.h>
#include <sys/sysctl.h>
#include <sys/uio.h>

#include <jail.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "freebsd/host/host.h"
#include "freebsd/jail_params.h"

namespace tarnwick::freebsd {
namespace {

static_assert(platform::FB_JAIL_CREATE == JAIL_CREATE && platform::FB_JAIL_UPDATE == JAIL_UPDATE &&
              platform::FB_JAIL_ATTACH == JAIL_ATTACH && platform::FB_JAIL_DYING == JAIL_DYING);
static_assert(platform::FB_JAIL_ERRMSGLEN == JAIL_ERRMSGLEN);
static_assert(platform::FB_JP_RAWVALUE == JP_RAWVALUE && platform::FB_JP_BOOL == JP_BOOL &&
              platform::FB_JP_NOBOOL == JP_NOBOOL && platform::FB_JP_JAILSYS == JP_JAILSYS);
static_assert(platform::FB_JAIL_SYS_DISABLE == JAIL_SYS_DISABLE && platform::FB_JAIL_SYS_NEW == JAIL_SYS_NEW &&
              platform::FB_JAIL_SYS_INHERIT == JAIL_SYS_INHERIT);
static_assert(kCtlTypeMask == CTLTYPE && kCtlTypeInt == CTLTYPE_INT && kCtlTypeString == CTLTYPE_STRING &&
              kCtlTypeStruct == CTLTYPE_STRUCT && kCtlTypeUInt == CTLTYPE_UINT && kCtlTypeS32 == CTLTYPE_S32 &&
              kCtlTypeU32 == CTLTYPE_U32);

std::mutex libjail_mu;

// libjail's records for one call, freed when it ends (lent values are
// left to their owners, as libjail's jailparam_free does).
class LibjailRecords {
 public:
  explicit LibjailRecords(unsigned n) : jp_(n) {}
  ~LibjailRecords() { ::jailparam_free(jp_.data(), made_); }
  LibjailRecords(const LibjailRecords&) = delete;
  LibjailRecords& operator=(const LibjailRecords&) = delete;

  // jailparam_init of the next record.
  int Init(const char* name) {
    if (::jailparam_init(&jp_[made_], name) != 0) return -1;
    ++made_;
    return 0;
  }
  struct ::jailparam& operator[](unsigned i) { return jp_[i]; }
  struct ::jailparam* data() { return jp_.data(); }

 private:
  std::vector<struct ::jailparam> jp_;
  unsigned made_ = 0;
};

// Ends a failed call: libjail's text into the thread's buffer, errno kept.
int Failed() {
  int err = errno;
  CopyErrmsg(::jail_errmsg);
  errno = err;
  return -1;
}

// libjail's records of the seam's `jp`, each named as the seam's is and
// given the seam's value where HandsValue says so.
int Convert(const platform::jailparam* jp, unsigned njp, int key, LibjailRecords& out) {
  for (unsigned i = 0; i < njp; ++i) {
    if (out.Init(jp[i].jp_name) != 0) return -1;
    if (HandsValue(jp[i], static_cast<int>(i) == key) &&
        ::jailparam_import_raw(&out[i], jp[i].jp_value, jp[i].jp_valuelen) != 0) {
      return -1;
    }
  }
  return 0;
}

class FreeBsdJails : public platform::Jails {
 public:
  int jailparam_init(platform::jailparam* jp, const char* name) override {
    if (!jp || !name) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard lock(libjail_mu);
    LibjailRecords lj(1);
    if (lj.Init(name) != 0) return Failed();
    int type = SeamType(lj[0].jp_ctltype, lj[0].jp_structtype, lj[0].jp_flags);
    if (type == 0) {
      CopyErrmsg((std::string(name) + ": parameter type not supported").c_str());
      errno = EINVAL;
      return -1;
    }
    return StartRecord(*jp, name, type, lj[0].jp_elemlen, lj[0].jp_flags);
  }

  int jailparam_import(platform::jailparam* jp, const char* value) override {
    if (!jp || !jp->jp_name) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard lock(libjail_mu);
    LibjailRecords lj(1);
    if (lj.Init(jp->jp_name) != 0 || ::jailparam_import(&lj[0], value) != 0) return Failed();
    return OwnValue(*jp, lj[0].jp_value, lj[0].jp_valuelen);
  }

  int jailparam_import_raw(platform::jailparam* jp, void* value, size_t valuelen) override {
    if (!jp) {
      errno = EINVAL;
      return -1;
    }
    FreeOwned(*jp);
    jp->jp_value = value;
    jp->jp_valuelen = valuelen;
    jp->jp_flags |= platform::FB_JP_RAWVALUE;
    return 0;
  }

  int jailparam_set(platform::jailparam* jp, unsigned njp, int flags) override {
    std::lock_guard lock(libjail_mu);
    LibjailRecords lj(njp);
    for (unsigned i = 0; i < njp; ++i) {
      if (lj.Init(jp[i].jp_name) != 0) return Failed();
      if (jp[i].jp_value && ::jailparam_import_raw(&lj[i], jp[i].jp_value, jp[i].jp_valuelen) != 0) return Failed();
    }
    int jid = ::jailparam_set(lj.data(), njp, flags);
    return jid < 0 ? Failed() : jid;
  }

  int jailparam_get(platform::jailparam* jp, unsigned njp, int flags) override {
    const int key = KeyIndex(jp, njp);
    std::lock_guard lock(libjail_mu);
    LibjailRecords lj(njp);
    if (Convert(jp, njp, key, lj) != 0) return Failed();
    int jid = ::jailparam_get(lj.data(), njp, flags);
    if (jid < 0) return Failed();
    for (unsigned i = 0; i < njp; ++i) {
      if (static_cast<int>(i) == key) continue;
      if (jp[i].jp_flags & platform::FB_JP_RAWVALUE) {
        // libjail filled the caller's buffer; an address list says how much.
        jp[i].jp_valuelen = lj[i].jp_valuelen;
      } else if (OwnValue(jp[i], lj[i].jp_value, lj[i].jp_valuelen) != 0) {
        CopyErrmsg("jailparam_get: out of memory");
        return -1;
      }
    }
    return jid;
  }

  void jailparam_free(platform::jailparam* jp, unsigned njp) override { FreeRecords(jp, njp); }

  int jail_getid(const char* name) override {
    std::lock_guard lock(libjail_mu);
    int jid = ::jail_getid(name);
    return jid < 0 ? Failed() : jid;
  }

  int jail_get(struct iovec* iov, unsigned niov, int flags) override { return ::jail_get(iov, niov, flags); }
  int jail_remove(int jid) override { return ::jail_remove(jid); }
  int jail_attach(int jid) override { return ::jail_attach(jid); }

 private:
  static void FreeOwned(platform::jailparam& jp) {
    if (!(jp.jp_flags & platform::FB_JP_RAWVALUE)) std::free(jp.jp_value);
    jp.jp_value = nullptr;
    jp.jp_valuelen = 0;
  }
};

}  // namespace

std::unique_ptr<platform::Jails> NewJails() { return std::make_unique<FreeBsdJails>(); }

}  // namespace tarnwick::freebsd
