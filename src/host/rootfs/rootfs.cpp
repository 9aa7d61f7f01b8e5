/*
 * Reads the userland release recorded inside a jail root and measures the disk space that root
 * uses. ReadUserland opens the root and resolves the version file's path with ResolveInRoot, which
 * follows symbolic links itself and stays under the root. It then reopens the resolved relative
 * path with OpenBeneath, which refuses links at every step, reads a bounded amount, and hands the
 * text to ParseUserland. DiskUsed resolves the root with realpath and reads statfs. DiskFrom
 * accepts only a ZFS dataset mounted exactly at the root and asks the Deps callback for its used
 * bytes. Failures pass through Plain, which keeps only an errno or the not-regular error as the
 * inner cause.
 */
#include "host/rootfs/rootfs.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include "base/text.h"
#include "host/zfs/zfs.h"

namespace tarnwick::host::rootfs {
namespace {

const RE2& ReleasePattern() {
  // Built once on first use. "14.1-RELEASE-p5" and "15.0-CURRENT" match, while a bare "14.1" or a
  // trailing word after the patch level does not.
  static const RE2 pattern(
      "^[0-9]+\\.[0-9]+-(RELEASE|STABLE|CURRENT|PRERELEASE|ALPHA[0-9]*|BETA[0-9]*|RC[0-9]*)(-p[0-9]+)?$");
  return pattern;
}

// The link buffer starts at 256 bytes and doubles to at most 65536 before the link counts as too
// long.
constexpr size_t kLinkBufStart = 256;
constexpr size_t kLinkBufMax = 65536;

std::vector<std::string> SplitPath(std::string_view p) { return base::Split(p, "/"); }

// The target of `name` in `dir` ("." when empty), read through the root
// handle.
base::Result<std::string> ReadlinkIn(const Deps& deps, int root_fd, const std::string& dir, const std::string& name) {
  // An empty directory means the link sits directly in the root, so the lookup starts at the root
  // handle itself.
  const std::string d = dir.empty() ? "." : dir;
  base::UniqueFd fd(deps.files->openat(
      root_fd, d.c_str(), platform::FB_O_DIRECTORY | platform::FB_O_RESOLVE_BENEATH | platform::FB_O_CLOEXEC));
  if (!fd) return base::Error::PathErrno("openat", d, errno);
  return detail::ReadlinkAt(deps, fd.get(), name);
}

// openat of `name` as a path descriptor, not following a final link; the
// file it names must be regular; then reopened for reading.
base::Result<base::UniqueFd> OpenRegular(const Deps& deps, int dir_fd, const std::string& name) {
  platform::Files& files = *deps.files;
  // The path descriptor does not follow a final link. The fstatat with an empty path and the
  // reopen both act on that same opened object, so a name swapped in between is not read.
  base::UniqueFd path_fd(
      files.openat(dir_fd, name.c_str(), platform::FB_O_PATH | platform::FB_O_CLOEXEC | platform::FB_O_NOFOLLOW));
  if (!path_fd) return base::Error::FromErrno(errno);
  struct stat st;
  if (files.fstatat(path_fd.get(), "", &st, platform::FB_AT_EMPTY_PATH) != 0) return base::Error::FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegular();
  base::UniqueFd fd(files.openat(path_fd.get(), "",
                                 platform::FB_O_EMPTY_PATH | platform::FB_O_CLOEXEC | platform::FB_O_NOCTTY |
                                     platform::FB_O_NONBLOCK | platform::FB_O_RDONLY));
  if (!fd) return base::Error::FromErrno(errno);
  return fd;
}

base::Result<std::string> Realpath(platform::Files& files, const std::string& path) {
  // A NUL inside the path would silently cut the C string short, so it is rejected first as
  // EINVAL.
  if (base::ContainsNUL(path)) return base::Error::PathErrno("lstat", path, EINVAL);
  std::string out;
  if (files.realpath(path.c_str(), out) != 0) return base::Error::PathErrno("lstat", path, errno);
  return out;
}

// statfs name fields are fixed-size arrays; the text stops at the first NUL or at the field's full
// length.
std::string FixedText(const char* field, size_t len) { return base::UntilNUL({field, len}); }

// The used bytes of the dataset of exactly this name, by the ZFS listing.
base::Result<uint64_t> DatasetUsed(host::zfs::Lister& datasets, const std::string& dataset) {
  if (dataset.empty()) return base::Error::New("zfs: the dataset has no name");
  base::Result<std::vector<model::Volume>> list = datasets.ListDatasets(dataset);
  if (!list) return list.error();
  for (const model::Volume& v : *list) {
    // Listed entries with other names are skipped, so only the dataset of exactly this name
    // supplies the figure.
    if (v.meta.name != dataset) continue;
    // A negative value is rejected before the cast, which would otherwise turn it into a huge
    // unsigned count.
    if (v.used_bytes < 0) return base::Error::New("zfs: the used property is negative");
    return static_cast<uint64_t>(v.used_bytes);
  }
  return base::Error::New("zfs: no such dataset");
}

}  // namespace

const base::Error& ErrNotRegular() {
  // A single shared instance, so base::Is in Plain can recognise this error inside any wrapper.
  static const base::Error err = base::Error::New("not a regular file");
  return err;
}

Deps Deps::Over(platform::Files& files, platform::Mounts& mounts, host::zfs::Lister& datasets) {
  Deps d;
  d.files = &files;
  d.mounts = &mounts;
  // The lambda keeps a reference to datasets, so the lister must outlive the returned Deps.
  d.dataset_used = [&datasets](const std::string& dataset) { return DatasetUsed(datasets, dataset); };
  return d;
}

namespace detail {

// Given an error carrying ENOENT, this yields "message: <text of ENOENT>" wrapping that errno. A
// not-regular error is rewrapped under the message. Any other error keeps only the message and
// drops its own text.
base::Error Plain(std::string_view message, const base::Error& err) {
  if (int code = base::ErrnoOf(err); code != 0) {
    return base::Error::Wrap(fmt::format("{}: {}", message, base::ErrnoText(code)), base::Error::FromErrno(code));
  }
  if (base::Is(err, ErrNotRegular())) return base::Wrapf(ErrNotRegular(), "{}", message);
  return base::Error::New(std::string(message));
}

base::Result<std::string> ReadlinkAt(const Deps& deps, int dir_fd, const std::string& name) {
  if (base::ContainsNUL(name)) return base::Error::PathErrno("readlinkat", name, EINVAL);
  // A result that fills the whole buffer may be truncated, so the read is retried at double the
  // size. The sizes tried are 256, 512 and so on up to 65536, and a target still filling 65536
  // bytes gives ENAMETOOLONG.
  for (size_t size = kLinkBufStart;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = deps.files->readlinkat(dir_fd, name.c_str(), buf.data(), size);
    if (n < 0) return base::Error::PathErrno("readlinkat", name, errno);
    if (static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (size >= kLinkBufMax) return base::Error::PathErrno("readlinkat", name, ENAMETOOLONG);
  }
}

base::Result<std::string> ResolveInRoot(const Deps& deps, int root_fd, std::string_view name) {
  std::vector<std::string> resolved;
  // Link targets are pushed to the front of pending, so their components are walked before the
  // rest of the original path. A link a → x turns a/b into x/b.
  std::deque<std::string> pending;
  for (std::string& p : SplitPath(name)) pending.push_back(std::move(p));
  int links = 0;
  while (!pending.empty()) {
    std::string comp = std::move(pending.front());
    pending.pop_front();
    // Empty components and "." change nothing and are skipped.
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!resolved.empty()) resolved.pop_back();  // ".." at the root stays at the root
      continue;
    }
    if (base::ContainsNUL(comp)) return base::Error::PathErrno("lstat", comp, EINVAL);
    std::string dir = base::Join(resolved, "/");
    std::string path = dir.empty() ? comp : dir + "/" + comp;
    struct stat st;
    // The stat is taken relative to the root handle without following the final component, so each
    // link is seen and handled here rather than by the kernel.
    if (deps.files->fstatat(root_fd, path.c_str(), &st,
                            platform::FB_AT_SYMLINK_NOFOLLOW | platform::FB_AT_RESOLVE_BENEATH) != 0) {
      return base::Error::PathErrno("lstat", path, errno);
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved.push_back(std::move(comp));
      continue;
    }
    // The count covers every link followed across the whole path, not per component. Going past
    // kMaxLinks stops a cycle with ELOOP.
    if (++links > kMaxLinks) {
      return base::Wrapf(base::Error::FromErrno(ELOOP), "more than {} symbolic links", kMaxLinks);
    }
    base::Result<std::string> target = ReadlinkIn(deps, root_fd, dir, comp);
    if (!target) return target.error();
    // An absolute link restarts at the jail root, never at the host's.
    if (target->starts_with("/")) resolved.clear();
    std::vector<std::string> parts = SplitPath(*target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  // A path that resolves to nothing, such as ".." alone, means the root itself and is reported as
  // ".".
  return resolved.empty() ? std::string(".") : base::Join(resolved, "/");
}

// The resolved path is walked again from the root path with NOFOLLOW on each directory. A
// component that became a link after ResolveInRoot therefore fails here instead of being followed.
base::Result<base::UniqueFd> OpenBeneath(const Deps& deps, const std::string& root, const std::string& rel) {
  platform::Files& files = *deps.files;
  base::UniqueFd dir(
      files.openat(platform::FB_AT_FDCWD, root.c_str(), platform::FB_O_DIRECTORY | platform::FB_O_CLOEXEC));
  if (!dir) return base::Error::PathErrno("open", root, errno);
  std::vector<std::string> parts = SplitPath(rel);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    base::UniqueFd next(files.openat(dir.get(), parts[i].c_str(),
                                     platform::FB_O_DIRECTORY | platform::FB_O_CLOEXEC | platform::FB_O_NOFOLLOW));
    if (!next) return base::Error::PathErrno("openat", rel, errno);
    // The move closes the previous directory descriptor, so at most two are open at once.
    dir = std::move(next);
  }
  return OpenRegular(deps, dir.get(), parts.back());
}

}  // namespace detail

base::Result<std::string> ParseUserland(std::string_view data) {
  static constexpr std::string_view kKey = "USERLAND_VERSION=";
  // The first line starting with the key decides the result. A later line is never consulted, even
  // when that first value is rejected.
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kKey)) continue;
    std::string value = base::TrimSpace(line.substr(kKey.size()));
    size_t first = value.find_first_not_of('"');
    // Leading and trailing quote characters are dropped: a value of "14.1-RELEASE" in quotes
    // becomes 14.1-RELEASE. A value made only of quotes becomes empty and then fails the pattern.
    value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of('"') - first + 1);
    if (RE2::FullMatch(value, ReleasePattern())) return value;
    return base::Errorf("{} assigns USERLAND_VERSION a value that is not a release", kVersionFile);
  }
  return base::Errorf("{} assigns no USERLAND_VERSION", kVersionFile);
}

base::Result<std::string> ReadUserland(const Deps& deps, const std::string& root) {
  if (root.empty()) return base::Error::New("the jail has no root path");
  if (base::ContainsNUL(root)) {
    return detail::Plain("the jail root could not be opened", base::Error::FromErrno(EINVAL));
  }
  base::UniqueFd root_fd(
      deps.files->openat(platform::FB_AT_FDCWD, root.c_str(), platform::FB_O_DIRECTORY | platform::FB_O_CLOEXEC));
  if (!root_fd) return detail::Plain("the jail root could not be opened", base::Error::FromErrno(errno));
  base::Result<std::string> rel = detail::ResolveInRoot(deps, root_fd.get(), kVersionFile);
  if (!rel) return detail::Plain(fmt::format("{} could not be found inside the jail root", kVersionFile), rel.error());
  // The root handle is closed here because OpenBeneath reopens the root by its path.
  root_fd.reset();
  base::Result<base::UniqueFd> fd = detail::OpenBeneath(deps, root, *rel);
  if (!fd) return detail::Plain(fmt::format("{} in the jail root could not be opened", kVersionFile), fd.error());
  const std::string read_failed = fmt::format("{} in the jail root could not be read", kVersionFile);
  struct stat st;
  if (deps.files->fstatat(fd->get(), "", &st, platform::FB_AT_EMPTY_PATH) != 0) {
    return detail::Plain(read_failed, base::Error::FromErrno(errno));
  }
  // The size is checked before reading, so a larger or non-regular file is refused without being
  // read.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxVersionBytes)) {
    return base::Errorf("{} in the jail root is not a regular file of at most {} bytes", kVersionFile,
                        kMaxVersionBytes);
  }
  // The buffer is one byte larger than the limit, so a file that grew after the fstatat shows up
  // as got exceeding kMaxVersionBytes.
  std::string data(kMaxVersionBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd->get(), data.data() + got, data.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried; end of file ends the loop.
      if (errno == EINTR) continue;
      return detail::Plain(read_failed, base::Error::FromErrno(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxVersionBytes) {
    return base::Errorf("{} in the jail root grew past {} bytes while being read", kVersionFile, kMaxVersionBytes);
  }
  data.resize(got);
  return ParseUserland(data);
}

namespace detail {

base::Result<uint64_t> DiskFrom(const std::string& root, const std::string& type, const std::string& from,
                                const std::string& mountpoint,
                                const std::function<base::Result<uint64_t>(const std::string&)>& used) {
  // For a ZFS mount, from is the dataset name that the used callback looks up.
  if (type != "zfs") {
    return base::Errorf(
        "the jail root is on a {} file system, not a ZFS dataset of its own, so its size is not measured", type);
  }
  // Root /jails/web passes when the dataset is mounted at /jails/web. It fails when the mount is
  // at /jails, because then the root is only a directory inside that dataset.
  if (root != mountpoint) {
    return base::Error::New(
        "the jail root is a directory inside a ZFS dataset, not a dataset of its own, so its size is not measured");
  }
  base::Result<uint64_t> bytes = used(from);
  if (!bytes) return Plain("the used space of the jail root's ZFS dataset could not be read", bytes.error());
  return bytes;
}

}  // namespace detail

base::Result<uint64_t> DiskUsed(const Deps& deps, const std::string& root) {
  if (root.empty()) return base::Error::New("the jail has no root path");
  // Links are resolved first, and both the root and the mount point pass through base::Clean, so
  // the equality check in DiskFrom compares the real paths.
  base::Result<std::string> resolved = Realpath(*deps.files, root);
  if (!resolved) return detail::Plain("the jail root could not be resolved", resolved.error());
  platform::StatFs sfs;
  if (deps.mounts->statfs(resolved->c_str(), &sfs) != 0) {
    return detail::Plain("the jail root's file system could not be read", base::Error::FromErrno(errno));
  }
  return detail::DiskFrom(base::Clean(*resolved), FixedText(sfs.f_fstypename, sizeof sfs.f_fstypename),
                          FixedText(sfs.f_mntfromname, sizeof sfs.f_mntfromname),
                          base::Clean(FixedText(sfs.f_mntonname, sizeof sfs.f_mntonname)), deps.dataset_used);
}

}  // namespace tarnwick::host::rootfs
