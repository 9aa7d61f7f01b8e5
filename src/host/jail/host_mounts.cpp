// A definition's extra mounts: confinement of in-jail targets, nmount(2)
// options, and mounting them with each recorded in the host book. A failed
// call carries the C library's text ("nmount failed: No such file or
// directory"), followed by the kernel's own explanation where nmount gives
// one, and wraps the errno.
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

base::Result<Host::TopMount> Host::TopAt(const std::string& at) {
  platform::StatFs sfs;
  if (deps_.mounts->statfs(at.c_str(), &sfs) != 0) return base::Error::PathErrno("statfs", at, errno);
  std::string resolved;
  if (deps_.files->realpath(at.c_str(), resolved) != 0) return base::Error::PathErrno("realpath", at, errno);
  TopMount top;
  top.fsid = sfs.f_fsid;
  top.on = base::Clean(FixedText(sfs.f_mntonname, sizeof sfs.f_mntonname));
  top.type = FixedText(sfs.f_fstypename, sizeof sfs.f_fstypename);
  top.from = FixedText(sfs.f_mntfromname, sizeof sfs.f_mntfromname);
  top.exactly_at = top.on == base::Clean(resolved);
  return top;
}

base::Result<platform::Fsid> Host::JustMounted(const std::string& at, const std::string& type) {
  base::Result<TopMount> top = TopAt(at);
  if (!top) return top.error();
  if (!top->exactly_at || top->type != type) {
    return base::Errorf("{} has {} mounted on {} on top, not the {} just mounted", at, top->type, top->on, type);
  }
  return top->fsid;
}

base::Result<std::optional<platform::Fsid>> Host::MadeBy(const std::string& jail, const BookMount& pending) {
  const std::string name = base::Quote(jail);
  base::Result<TopMount> top = TopAt(pending.at);
  if (!top) {
    // A target that is gone holds no mount.
    if (base::IsErrno(top.error(), ENOENT)) return std::optional<platform::Fsid>();
    return base::Wrapf(top.error(), "jail {}: could not tell whether {} is still mounted", name, pending.at);
  }
  // Nothing mounted there, or still what was there before: nmount made
  // nothing.
  const platform::Fsid& id = top->fsid;
  if (!top->exactly_at || id == pending.before) {
    return std::optional<platform::Fsid>();
  }
  // Something else came on top since: the agent's mount may lie beneath
  // it, so the entry stays until the target shows which.
  if (top->type != pending.type || book_.Claimed(id)) {
    return base::Errorf("jail {}: {} has {} from {} mounted, not this jail's {}; it was left alone", name,
                        pending.at, top->type, top->from, pending.type);
  }
  return std::optional<platform::Fsid>(id);
}

base::Error Host::MountAll(const model::JailDefinition& definition) {
  if (definition.mounts.empty()) return {};
  const std::string name = base::Quote(definition.name);
  auto failed = [&](size_t i, const base::Error& err) {
    const model::JailMount& m = definition.mounts[i];
    return base::Wrapf(err, "start jail {}: mount {} ({} -> {})", name, i, m.source, m.target);
  };
  base::Result<std::vector<BookMount>> recorded = book_.Mounts(definition.name);
  if (!recorded) return base::Wrapf(recorded.error(), "start jail {}", name);
  // Every mount is in the book, with what its target holds now, before the
  // first nmount(2): a crash from here on leaves no mount the book does not
  // know of.
  std::vector<std::vector<Param>> options;
  std::vector<BookMount> made;
  for (size_t i = 0; i < definition.mounts.size(); ++i) {
    const model::JailMount& m = definition.mounts[i];
    base::Result<std::vector<Param>> opts = MountOptions(m, definition.root);
    if (!opts) return failed(i, opts.error());
    const std::string& at = (*opts)[1].value;
    platform::StatFs sfs;
    platform::Fsid before;
    if (deps_.mounts->statfs(at.c_str(), &sfs) == 0) before = sfs.f_fsid;
    made.push_back({m.target, at, m.type, std::nullopt, before});
    options.push_back(std::move(*opts));
  }
  auto book_with = [&](const std::vector<BookMount>& mine) {
    std::vector<BookMount> all = *recorded;
    all.insert(all.end(), mine.begin(), mine.end());
    return all;
  };
  if (base::Error err = book_.SetMounts(definition.name, book_with(made))) {
    return base::Wrapf(err, "start jail {}", name);
  }
  // Takes down the mounts made before `upto`, newest first, and with
  // `unsettled` the one at `upto` whose id could not be read, if a second
  // look tells it; keeps in the book only what would not come down, or what
  // might still have been made.
  auto undo = [&](size_t upto, bool unsettled) {
    std::vector<BookMount> keep;
    if (unsettled) {
      base::Result<std::optional<platform::Fsid>> id = MadeBy(definition.name, made[upto]);
      if (!id || !*id) {
        keep.push_back(made[upto]);
      } else if (int code = UnmountFsid(*deps_.mounts, **id, true); code != 0 && code != ENOENT) {
        keep.push_back(made[upto]);
      }
    }
    for (size_t k = upto; k-- > 0;) {
      if (int code = UnmountFsid(*deps_.mounts, *made[k].fsid, true); code != 0 && code != ENOENT) {
        keep.insert(keep.begin(), made[k]);
      }
    }
    (void)book_.SetMounts(definition.name, book_with(keep));
  };
  for (size_t i = 0; i < made.size(); ++i) {
    if (base::Error err = NmountParams(options[i])) {
      undo(i, false);
      return failed(i, err);
    }
    base::Result<platform::Fsid> id = JustMounted(made[i].at, made[i].type);
    if (!id) {
      // Mounted, but which file system it is cannot be told: its entry
      // stays pending, for a later teardown to settle.
      undo(i, true);
      return failed(i, id.error());
    }
    made[i].fsid = *id;
  }
  if (base::Error err = book_.SetMounts(definition.name, book_with(made))) {
    undo(made.size(), false);
    return base::Wrapf(err, "start jail {}", name);
  }
  return {};
}

}  // namespace tarnwick::host::jail
