// A definition's extra mounts: confinement of in-jail targets, nmount(2)
// options, mounting, and the verified unmount. A failed call carries the C
// library's text ("nmount failed: No such file or directory", "unmount
// /j/web/dev failed: Device busy"), followed by the kernel's own
// explanation where nmount gives one, and wraps the errno.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/text.h"
#include "host/jail/host.h"
#include "host/jail/teardown.h"

namespace tarnwick::host::jail {
namespace {

// `message`, wrapping the errno `code`.
base::Error WithErrno(std::string message, int code) {
  return base::Error::Wrap(std::move(message), base::Error::FromErrno(code));
}

// The name/value pairs of one nmount(2) call: names and values with their
// NUL counted, an empty value passed as a null pointer of length 0. The
// strings are owned here, so the vectors of pointers stay valid for the call.
class NmountIov {
 public:
  explicit NmountIov(const std::vector<Param>& options) : options_(options) {
    for (const Param& p : options_) {
      iov_.push_back({const_cast<char*>(p.name.c_str()), p.name.size() + 1});
      iov_.push_back({p.value.empty() ? nullptr : const_cast<char*>(p.value.c_str()),
                      p.value.empty() ? 0 : p.value.size() + 1});
    }
  }
  struct iovec* data() { return iov_.data(); }
  unsigned size() const { return static_cast<unsigned>(iov_.size()); }

 private:
  const std::vector<Param> options_;
  std::vector<struct iovec> iov_;
};

// Room for the kernel's explanation of a failed mount, as mount(8) gives.
constexpr size_t kNmountErrmsgLen = 255;

std::string FixedText(const char* field, size_t len) { return base::UntilNUL({field, len}); }

// A file's identity, to tell whether two paths name the same directory.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace

base::Result<std::string> ResolveInJailPath(const std::string& root, const std::string& target) {
  if (root.empty() || root[0] != '/') {
    return base::Errorf("jail path: jail root must be absolute, got {}", base::Quote(root));
  }
  if (target.empty() || target[0] != '/') {
    return base::Errorf("jail path: target must be an absolute in-jail path, got {}", base::Quote(target));
  }
  for (const std::string& elem : base::Split(target, "/")) {
    if (elem == "..") return base::Errorf("jail path: target {} must not contain ..", base::Quote(target));
  }
  std::string clean_root = base::Clean(root);
  std::string host = base::Clean(clean_root + "/" + target);
  if (host != clean_root && !host.starts_with(clean_root + "/")) {
    return base::Errorf("jail path: target {} resolves outside the jail root", base::Quote(target));
  }
  return host;
}

// Walks the target's components beneath the root with no-follow lookups and
// reports the host path and, when the target exists, its status as the walk
// saw it. A component that does not exist ends the walk (a mount or unmount
// then fails on its own); a symbolic link anywhere on the way is refused.
base::Result<Host::Walked> Host::WalkBeneath(const std::string& root, const std::string& target) {
  base::Result<std::string> host = ResolveInJailPath(root, target);
  if (!host) return host.error();
  if (base::ContainsNUL(root) || base::ContainsNUL(target)) {
    return base::Errorf("jail path: target {} or its root holds a NUL byte", base::Quote(target));
  }
  Walked out;
  out.host = *host;
  platform::Files& files = *deps_.files;
  // The root itself is the host's path from the definition; links in it are
  // the operator's and are followed.
  base::UniqueFd dir(
      files.openat(platform::FB_AT_FDCWD, root.c_str(), platform::FB_O_DIRECTORY | platform::FB_O_CLOEXEC));
  if (!dir) return base::Wrapf(base::Error::PathErrno("open", root, errno), "jail path");
  std::vector<std::string> parts;
  for (std::string& p : base::Split(base::Clean(target), "/")) {
    if (!p.empty()) parts.push_back(std::move(p));
  }
  if (parts.empty()) {
    out.exists = files.fstatat(dir.get(), "", &out.st, platform::FB_AT_EMPTY_PATH) == 0;
    if (!out.exists) return base::Wrapf(base::Error::PathErrno("stat", root, errno), "jail path");
    return out;
  }
  std::string walked;
  for (size_t i = 0; i < parts.size(); ++i) {
    walked += "/" + parts[i];
    struct stat st;
    if (files.fstatat(dir.get(), parts[i].c_str(), &st, platform::FB_AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return out;
      return base::Wrapf(base::Error::PathErrno("lstat", out.host, errno), "jail path");
    }
    if (S_ISLNK(st.st_mode)) {
      return base::Errorf("jail path: target {} leads through a symbolic link at {} inside the jail root",
                          base::Quote(target), base::Quote(walked));
    }
    if (i + 1 == parts.size()) {
      out.exists = true;
      out.st = st;
      return out;
    }
    if (!S_ISDIR(st.st_mode)) return out;
    base::UniqueFd next(files.openat(dir.get(), parts[i].c_str(),
                                     platform::FB_O_DIRECTORY | platform::FB_O_NOFOLLOW | platform::FB_O_CLOEXEC));
    if (!next) return base::Wrapf(base::Error::PathErrno("open", out.host, errno), "jail path");
    dir = std::move(next);
  }
  return out;
}

base::Result<std::string> Host::ResolveBeneath(const std::string& root, const std::string& target) {
  base::Result<Walked> w = WalkBeneath(root, target);
  if (!w) return w.error();
  return w->host;
}

base::Result<std::vector<Param>> Host::MountOptions(const model::JailMount& mount, const std::string& root) {
  if (root.empty() || root[0] != '/') {
    return base::Errorf("jail mount: jail root must be an absolute path, got {}", base::Quote(root));
  }
  if (base::Error err = mount.Validate()) return err;
  base::Result<std::string> fspath = ResolveBeneath(root, mount.target);
  if (!fspath) return fspath.error();
  std::vector<Param> opts = {{"fstype", mount.type}, {"fspath", *fspath}};
  if (mount.type == "nullfs") {
    opts.push_back({"target", mount.source});
    if (mount.read_only) opts.push_back({"ro", ""});
  }
  return opts;
}

base::Error Host::Mount(const model::JailMount& mount, const std::string& root) {
  base::Result<std::vector<Param>> opts = MountOptions(mount, root);
  if (!opts) return opts.error();
  return NmountParams(*opts);
}

base::Error Host::NmountParams(const std::vector<Param>& options) {
  if (options.empty()) return base::Error::New("hostsys/jail: no mount options");
  for (const Param& p : options) {
    if (base::ContainsNUL(p.name) || base::ContainsNUL(p.value)) {
      return base::Errorf("hostsys/jail: mount option {} holds a NUL byte", base::Quote(p.name));
    }
  }
  // The kernel writes its own explanation of a refusal, when it has one,
  // into the "errmsg" option's buffer; it follows the system's error text.
  std::vector<Param> with_errmsg = options;
  with_errmsg.push_back({"errmsg", ""});
  NmountIov iov(with_errmsg);
  char errmsg[kNmountErrmsgLen] = {};
  iov.data()[iov.size() - 1] = {errmsg, sizeof errmsg};
  if (deps_.mounts->nmount(iov.data(), iov.size(), 0) < 0) {
    int code = errno;
    std::string text = base::UntilNUL({errmsg, sizeof errmsg});
    return WithErrno("nmount failed: " + base::StrError(code) + (text.empty() ? "" : ": " + text), code);
  }
  return {};
}

base::Error Host::Unmount(const std::string& root, const model::JailMount& mount, bool force) {
  base::Result<Walked> w = WalkBeneath(root, mount.target);
  if (!w) return base::Wrapf(w.error(), "jail unmount");
  const std::string& path = w->host;
  // Every refusal, the checks before the unmount(2) included, reads as a
  // failed unmount of the path. A target that is missing or no mount point
  // is refused as unmount(2) refuses it.
  auto failed = [&](int code) {
    return WithErrno(fmt::format("unmount {} failed: {}", path, base::StrError(code)), code);
  };
  if (!w->exists) return failed(EINVAL);
  platform::StatFs sfs;
  if (deps_.mounts->statfs(path.c_str(), &sfs) != 0) return failed(errno);
  // The path is a mount point when the file system's mount point is the very
  // directory the confined walk reached. Identities are compared, so links
  // in the root's own host path do not matter, and a lookup that a link
  // swapped in after the walk sent elsewhere does not match.
  std::string on = FixedText(sfs.f_mntonname, sizeof sfs.f_mntonname);
  struct stat top;
  if (deps_.files->fstatat(platform::FB_AT_FDCWD, on.c_str(), &top, 0) != 0 ||
      Identity{w->st.st_dev, w->st.st_ino} != Identity{top.st_dev, top.st_ino}) {
    return failed(EINVAL);
  }
  std::string type = FixedText(sfs.f_fstypename, sizeof sfs.f_fstypename);
  std::string from = FixedText(sfs.f_mntfromname, sizeof sfs.f_mntfromname);
  if (!IsOurs(mount, {type, from, path, sfs.f_fsid})) {
    return base::Errorf("unmount {} failed: {} from {} is mounted there, not this jail's {}", path, type, from,
                        mount.type);
  }
  std::string by_fsid = fmt::format("FSID:{}:{}", sfs.f_fsid.val[0], sfs.f_fsid.val[1]);
  int flags = platform::FB_MNT_BYFSID | (force ? platform::FB_MNT_FORCE : 0);
  if (deps_.mounts->unmount(by_fsid.c_str(), flags) < 0) return failed(errno);
  return {};
}

}  // namespace tarnwick::host::jail
