// The native layer (the unnamed namespace) keeps FreeBSD's call shapes:
// plain values out, texts of failures in libjail's jail_errmsg, every
// allocation owned by a container so it is released on every path. The two
// readers above it turn its results into records and errors.
#include "host/kern/kern.h"


#include <cerrno>
#include <cstring>
#include <new>

#include "base/text.h"

namespace tarnwick::host::kern {
namespace {

// The walk's parameter set, by index.
enum : unsigned { kLastJid, kJid, kName, kPath, kHostname, kDying, kIP4, kParamCount };

constexpr const char* kParamNames[kParamCount] = {"lastjid", "jid", "name", "path", "host.hostname", "dying",
                                                  "ip4.addr"};

// The parameter records of one walk; frees what was initialised.
struct ParamSet {
  platform::Jails& jails;
  std::vector<platform::jailparam> jp;
  unsigned count = 0;

  explicit ParamSet(platform::Jails& j) : jails(j) {}
  ~ParamSet() { jails.jailparam_free(jp.data(), count); }
  ParamSet(const ParamSet&) = delete;
  ParamSet& operator=(const ParamSet&) = delete;
};

// The C library's text of `code` into libjail's error text, as libjail
// itself writes it.
void SetErrmsg(int code) {
  std::snprintf(platform::jail_errmsg, platform::FB_JAIL_ERRMSGLEN, "%s", base::StrError(code).c_str());
}

// Initialises the seven records (six on a kernel that does not know
// ip4.addr). false with jail_errmsg set on failure.
bool OpenParams(ParamSet& set) {
  try {
    set.jp.resize(kParamCount);
  } catch (const std::bad_alloc&) {
    SetErrmsg(ENOMEM);
    return false;
  }
  for (unsigned i = 0; i < kParamCount; ++i) {
    if (set.jails.jailparam_init(&set.jp[i], kParamNames[i]) == 0) {
      set.count = i + 1;
      continue;
    }
    // A kernel without IPv4 jails does not know the parameter: walk without.
    return i == kIP4 && errno == ENOENT;
  }
  return true;
}

// jail_get of the first prison after `lastjid`, dying ones included. The
// jail id, or -1 with errno.
int NextPrison(ParamSet& set, int lastjid) {
  int32_t key = lastjid;
  platform::jailparam& first = set.jp[kLastJid];
  if (set.jails.jailparam_import_raw(&first, &key, sizeof key) != 0) return -1;
  int rc = set.jails.jailparam_get(set.jp.data(), set.count, platform::FB_JAIL_DYING);
  int saved = errno;
  // The value pointed at this call's own copy of lastjid.
  first.jp_value = nullptr;
  first.jp_valuelen = 0;
  errno = saved;
  return rc;
}

std::span<const char> ParamValue(const ParamSet& set, unsigned index) {
  const platform::jailparam& p = set.jp[index];
  if (p.jp_value == nullptr) return {};
  return {static_cast<const char*>(p.jp_value), p.jp_valuelen};
}

int ParamInt(const ParamSet& set, unsigned index) {
  std::span<const char> v = ParamValue(set, index);
  if (v.size() < 4) return 0;
  int32_t out;
  std::memcpy(&out, v.data(), sizeof out);
  return out;
}

// The jail id of every process. 0, an errno value, or -1 when the records
// are not the size of kinfo_proc.
int ProcessJids(platform::Sysctl& sysctl, std::vector<int32_t>& jids) {
  static constexpr int kMib[] = {platform::FB_CTL_KERN, platform::FB_KERN_PROC, platform::FB_KERN_PROC_PROC};
  static constexpr int kAttempts = 8;
  // Room for 16 more records than the size query promised, plus a quarter.
  static constexpr size_t kSlack = 16 * platform::FB_KINFO_PROC_SIZE;
  std::vector<char> buf;
  size_t len = 0;
  bool fetched = false;
  for (int attempt = 0; attempt < kAttempts && !fetched; ++attempt) {
    size_t size = 0;
    if (sysctl.sysctl(kMib, 3, nullptr, &size, nullptr, 0) != 0) return errno;
    try {
      buf.assign(size + size / 4 + kSlack, 0);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    len = buf.size();
    if (sysctl.sysctl(kMib, 3, buf.data(), &len, nullptr, 0) == 0) {
      fetched = true;
    } else if (errno != ENOMEM) {
      return errno;
    }
  }
  if (!fetched) return ENOMEM;
  if (len > buf.size() || len % platform::FB_KINFO_PROC_SIZE != 0) return -1;
  if (len != 0) {
    int32_t structsize;
    std::memcpy(&structsize, buf.data() + platform::KI_STRUCTSIZE_OFFSET, sizeof structsize);
    if (structsize != static_cast<int32_t>(platform::FB_KINFO_PROC_SIZE)) return -1;
  }
  size_t n = len / platform::FB_KINFO_PROC_SIZE;
  try {
    jids.resize(n);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(&jids[i], buf.data() + i * platform::FB_KINFO_PROC_SIZE + platform::KI_JID_OFFSET, sizeof(int32_t));
  }
  return 0;
}

}  // namespace

namespace detail {

base::Error ErrnoError(std::string_view op, int code) {
  return base::Wrapf(base::Error::FromErrno(code), "{}", op);
}

std::string CString(std::span<const char> bytes) { return base::UntilNUL({bytes.data(), bytes.size()}); }

ProcessCountMap CountByJID(std::span<const int32_t> jids) {
  ProcessCountMap out;
  for (int32_t jid : jids) ++out[jid];
  return out;
}

}  // namespace detail

base::Result<std::vector<model::KernelJail>> Prisons(platform::Jails& jails) {
  ParamSet set(jails);
  if (!OpenParams(set)) return base::Errorf("libjail: {}", platform::jail_errmsg);
  std::vector<model::KernelJail> out;
  int lastjid = 0;
  for (;;) {
    int jid = NextPrison(set, lastjid);
    if (jid < 0) {
      if (errno == ENOENT) return out;
      return base::Errorf("jail_get: {}", platform::jail_errmsg);
    }
    if (jid <= lastjid) {
      return base::Errorf("jail_get answered jid {} after {}: the list would not end", jid, lastjid);
    }
    lastjid = jid;
    model::KernelJail k;
    k.jid = jid;
    k.name = detail::CString(ParamValue(set, kName));
    k.path = detail::CString(ParamValue(set, kPath));
    k.hostname = detail::CString(ParamValue(set, kHostname));
    k.dying = ParamInt(set, kDying) != 0;
    if (set.count == kParamCount) {
      std::span<const char> raw = ParamValue(set, kIP4);
      k.ip4 = platform::IP4Addrs({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
    }
    out.push_back(std::move(k));
  }
}

base::Result<ProcessCountMap> ProcessCounts(platform::Sysctl& sysctl) {
  std::vector<int32_t> jids;
  int rc = ProcessJids(sysctl, jids);
  if (rc == -1) {
    return base::Error::New(
        "sysctl kern.proc.proc: the kernel's kinfo_proc is not the size this agent was built against; rebuild the "
        "agent on this FreeBSD version");
  }
  if (rc != 0) return detail::ErrnoError("sysctl kern.proc.proc", rc);
  return detail::CountByJID(jids);
}

base::Result<platform::FbTimeval> BootTime(platform::Sysctl& sysctl) {
  static constexpr int kMib[] = {platform::FB_CTL_KERN, platform::FB_KERN_BOOTTIME};
  platform::FbTimeval tv;
  size_t len = sizeof tv;
  if (sysctl.sysctl(kMib, 2, &tv, &len, nullptr, 0) != 0) return detail::ErrnoError("sysctl kern.boottime", errno);
  if (len != sizeof tv) return detail::ErrnoError("sysctl kern.boottime", EINVAL);
  return tv;
}

}  // namespace tarnwick::host::kern
