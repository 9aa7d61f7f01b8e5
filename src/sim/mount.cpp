// nmount, unmount and statfs of the simulated host. Mounts are records in
// the state only: nothing is mounted on Linux, so a nullfs mount does not
// show its source's files at the mount point. Paths are checked and
// resolved on the real file system, as the kernel resolves them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "sim/host.h"
#include "sim/kernel.h"

namespace tarnwick::sim {
namespace {

// The file system that holds every path no recorded mount covers.
constexpr const char* kRootType = "ufs";
constexpr const char* kRootFrom = "/dev/ada0p2";
constexpr int32_t kRootFsid0 = static_cast<int32_t>(0x9e4b2c01u);

bool KnownType(const std::string& type) {
  for (const char* t : {"devfs", "nullfs", "tmpfs", "fdescfs", "procfs", "linprocfs", "linsysfs",
                        "zfs", "ufs"}) {
    if (type == t) return true;
  }
  return false;
}

int Errno(int err) {
  errno = err;
  return -1;
}

// The resolved directory at `path`, or the errno of resolving it.
int ResolveDir(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return errno;
  struct stat sb {};
  if (::stat(buf, &sb) != 0) return errno;
  if (!S_ISDIR(sb.st_mode)) return ENOTDIR;
  out = buf;
  return 0;
}

// The options every file system takes, and those devfs adds: the kernel's
// option filter refuses any other, "no" prefix or not, with its own text.
bool DevfsTakes(const std::string& name) {
  for (const char* o : {"errmsg", "fstype", "fspath", "ro", "rw", "nosuid", "noexec", "from", "export", "ruleset"}) {
    if (name == o || (name.starts_with("no") && name.substr(2) == o)) return true;
  }
  return false;
}

}  // namespace

int SimMounts::nmount(struct iovec* iov, unsigned niov, int flags) {
  if (!iov || niov % 2 != 0) return Errno(EINVAL);
  std::string fstype;
  std::string fspath;
  std::string from;
  bool have_type = false;
  bool have_path = false;
  bool rdonly = (flags & platform::FB_MNT_RDONLY) != 0;
  iovec* errbuf = nullptr;
  std::vector<std::string> names;
  for (unsigned i = 0; i < niov; i += 2) {
    const char* name = static_cast<const char*>(iov[i].iov_base);
    // A name is one terminated text that fills its buffer exactly.
    std::string key = name ? base::UntilNUL({name, iov[i].iov_len}) : std::string();
    if (!name || key.size() + 1 != iov[i].iov_len) return Errno(EINVAL);
    names.push_back(key);
    const char* value = static_cast<const char*>(iov[i + 1].iov_base);
    size_t vlen = iov[i + 1].iov_len;
    if (key == "errmsg") {
      errbuf = &iov[i + 1];
      continue;
    }
    std::string text;
    if (value) {
      if (vlen == 0 || value[vlen - 1] != '\0') return Errno(EINVAL);
      text = base::UntilNUL({value, vlen});
    }
    if (key == "fstype") {
      fstype = text;
      have_type = value != nullptr;
    } else if (key == "fspath") {
      fspath = text;
      have_path = value != nullptr;
    } else if (key == "target" || key == "from") {
      from = text;
    } else if (key == "ro") {
      rdonly = true;
    } else if (key == "rw") {
      rdonly = false;
    }
  }
  auto fail = [&](int err, const std::string& text) {
    if (errbuf && errbuf->iov_base) CopyOut(static_cast<char*>(errbuf->iov_base), errbuf->iov_len, text);
    return Errno(err);
  };
  // The kernel explains only what its own option handling refuses (the
  // texts below are vfs_mount.c's); a path that is missing or of the wrong
  // type, and nullfs's own refusals, come back as a bare errno, as there.
  if (!have_type) return fail(EINVAL, "Invalid fstype");
  if (!have_path) return fail(EINVAL, "Invalid fspath");
  if (fspath.empty()) return fail(ENOENT, "");
  if (int err = Injected(store_, "nmount", fspath)) return fail(err, "");
  if (!KnownType(fstype)) return fail(ENODEV, "");
  std::string on;
  if (int err = ResolveDir(fspath, on)) return fail(err, "");
  if (fstype == "devfs") {
    for (const std::string& n : names) {
      if (!DevfsTakes(n)) return fail(EINVAL, "mount option <" + n + "> is unknown");
    }
  }
  if (fstype == "nullfs") {
    // The source must be of the mount point's type, a directory (a file
    // is EINVAL, as 14's nullfs checks that both are of the same type), but
    // "mounted from" is the option's text as given (nullfs's
    // vfs_mountedfrom of its target), links and all; only "mounted on" is
    // the resolved path.
    if (from.empty()) return fail(EINVAL, "");
    char src[PATH_MAX];
    struct stat sb {};
    if (!::realpath(from.c_str(), src) || ::stat(src, &sb) != 0) return fail(errno, "");
    if (!S_ISDIR(sb.st_mode)) return fail(EINVAL, "");
  } else if (fstype == "devfs" || from.empty()) {
    from = fstype;
  }
  base::Error e = store_.UpdateMounts([&](const State& s, MountTable& t) {
    t.Mount(s.hostuuid, fstype, from, on, rdonly);
  });
  if (e) return StoreFailure(e, false);
  return 0;
}

int SimMounts::unmount(const char* path, int flags) {
  if (!path) return Errno(EINVAL);
  if (int err = Injected(store_, "unmount", path)) return Errno(err);
  std::string target;
  bool by_fsid = (flags & platform::FB_MNT_BYFSID) != 0;
  int32_t id0 = 0;
  int32_t id1 = 0;
  if (by_fsid) {
    if (std::sscanf(path, "FSID:%d:%d", &id0, &id1) != 2) return Errno(EINVAL);
  } else {
    // The kernel compares the resolved path with the mounted-on names, or
    // the path as given when it cannot be resolved: a path that does not
    // exist is simply not a mount point (EINVAL, not ENOENT).
    char buf[PATH_MAX];
    target = ::realpath(path, buf) ? buf : path;
  }
  int err = 0;
  base::Error e = store_.UpdateMounts([&](const State&, MountTable& t) {
    // The topmost mount that matches.
    const MountRec* m = by_fsid ? t.ByFsid(id0, id1) : t.Topmost(target);
    if (!m) {
      err = by_fsid ? ENOENT : EINVAL;
      return;
    }
    // A file system with others mounted beneath it, or stacked on top of it
    // at the same point, cannot go, forced or not.
    if (t.Covered(*m)) {
      err = EBUSY;
      return;
    }
    if (m->busy && !(flags & platform::FB_MNT_FORCE)) {
      err = EBUSY;
      return;
    }
    // A ZFS dataset unmounted stays a dataset; it is only no longer mounted.
    t.Unmount(m->fsid0, m->fsid1);
  });
  if (e) return StoreFailure(e, false);
  if (err) return Errno(err);
  return 0;
}

int SimMounts::statfs(const char* path, platform::StatFs* buf) {
  if (!path || !buf) return Errno(EFAULT);
  if (int err = Injected(store_, "statfs", path)) return Errno(err);
  char resolved[PATH_MAX];
  if (!::realpath(path, resolved)) return -1;
  std::string target = resolved;
  MountRec best;
  best.fsid0 = kRootFsid0;
  best.fsid1 = FsTypeNumber(kRootType);
  best.type = kRootType;
  best.from = kRootFrom;
  best.on.assign(1, '/');
  base::Error e = store_.ReadMounts([&](const MountTable& t) {
    // The deepest mount point containing the path; of equal ones the last
    // mounted, which lies on top.
    if (const MountRec* m = t.Holding(target)) best = *m;
  });
  if (e) return StoreFailure(e, false);
  *buf = platform::StatFs{};
  buf->f_flags = best.rdonly ? static_cast<uint64_t>(platform::FB_MNT_RDONLY) : 0;
  CopyOut(buf->f_fstypename, sizeof buf->f_fstypename, best.type);
  CopyOut(buf->f_mntfromname, sizeof buf->f_mntfromname, best.from);
  CopyOut(buf->f_mntonname, sizeof buf->f_mntonname, best.on);
  buf->f_fsid.val[0] = best.fsid0;
  buf->f_fsid.val[1] = best.fsid1;
  return 0;
}

}  // namespace tarnwick::sim
