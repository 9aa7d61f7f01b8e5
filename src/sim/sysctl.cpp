// The simulated host's sysctl variables: its boot time (kern.boottime, a
// new one at each `jailsim reset`), and the process table as kern.proc.proc
// gives it: one 1088-byte record per process, the host's own processes
// under jail id 0 (process ids 1 to N), then every recorded jail process.
// `jailsim grow` adds short-lived host processes to the next reads (not to
// size queries), as a busy host's table grows between the size query and
// the fetch.
#include <cerrno>
#include <cstring>
#include <string>

#include "sim/host.h"

namespace tarnwick::sim {
namespace {

void PutInt(char* rec, size_t off, int32_t v) { std::memcpy(rec + off, &v, 4); }

// Records a size query adds to the processes there are.
constexpr size_t kSizeSlack = 5;

}  // namespace

int SimSysctl::sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp,
                      const void* newp, size_t newlen) {
  if (!name || !oldlenp) {
    errno = EFAULT;
    return -1;
  }
  if (namelen == 2 && name[0] == platform::FB_CTL_KERN && name[1] == platform::FB_KERN_BOOTTIME) {
    return BootTime(oldp, oldlenp, newp, newlen);
  }
  if (namelen != 3 || name[0] != platform::FB_CTL_KERN || name[1] != platform::FB_KERN_PROC ||
      name[2] != platform::FB_KERN_PROC_PROC) {
    errno = ENOENT;
    return -1;
  }
  if (newp || newlen) {
    errno = EPERM;
    return -1;
  }
  if (int injected = Injected(store_, "sysctl", oldp ? "read" : "size")) {
    errno = injected;
    return -1;
  }
  std::vector<std::pair<int, int>> procs;  // pid, jid
  auto list = [&](const State& s, int extra) {
    procs.clear();
    for (int pid = 1; pid <= s.host_procs + extra; ++pid) procs.emplace_back(pid, 0);
    for (const ProcRec& p : s.procs) procs.emplace_back(p.pid, p.jid);
  };
  // A read, unless `jailsim grow` armed a growing table, which a read uses up.
  bool grows = false;
  base::Error e = store_.Read([&](const State& s) {
    grows = oldp && s.grow_times > 0;
    list(s, 0);
  });
  if (!e && grows) {
    e = store_.Update([&](State& s) {
      int extra = 0;
      if (s.grow_times > 0) {
        extra = s.grow_by;
        --s.grow_times;
      }
      list(s, extra);
    });
  }
  if (e) return StoreFailure(e, false);
  if (!oldp) {
    // As the kernel answers: room for every process and five more.
    *oldlenp = (procs.size() + kSizeSlack) * platform::FB_KINFO_PROC_SIZE;
    return 0;
  }
  size_t fit = std::min(procs.size(), *oldlenp / platform::FB_KINFO_PROC_SIZE);
  char* out = static_cast<char*>(oldp);
  std::memset(out, 0, fit * platform::FB_KINFO_PROC_SIZE);
  for (size_t i = 0; i < fit; ++i) {
    char* rec = out + i * platform::FB_KINFO_PROC_SIZE;
    PutInt(rec, platform::KI_STRUCTSIZE_OFFSET, static_cast<int32_t>(platform::FB_KINFO_PROC_SIZE));
    PutInt(rec, platform::KI_PID_OFFSET, procs[i].first);
    PutInt(rec, platform::KI_JID_OFFSET, procs[i].second);
  }
  *oldlenp = fit * platform::FB_KINFO_PROC_SIZE;
  if (fit < procs.size()) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int SimSysctl::BootTime(void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
  if (newp || newlen) {
    errno = EPERM;
    return -1;
  }
  if (int injected = Injected(store_, "sysctl", "boottime")) {
    errno = injected;
    return -1;
  }
  platform::FbTimeval tv;
  base::Error e = store_.Read([&](const State& s) {
    tv.tv_sec = s.boot_sec;
    tv.tv_usec = s.boot_usec;
  });
  if (e) return StoreFailure(e, false);
  if (!oldp) {
    *oldlenp = sizeof tv;
    return 0;
  }
  if (*oldlenp < sizeof tv) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(oldp, &tv, sizeof tv);
  *oldlenp = sizeof tv;
  return 0;
}

}  // namespace tarnwick::sim
