/*
 * File access for reading another manager's tree. ReadBeneath walks down through directory
 * descriptors and reads one regular file within a size limit, checking the type and size on the
 * same descriptor it reads. PrivateCopyIn writes bytes to a new file in a freshly made directory
 * and returns its path with a function that removes the whole directory. Inside and RelativeTo
 * compare cleaned path text only and touch no files.
 */
#include "importer/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "platform/durable.h"
#include "base/text.h"
#include "model/jail_definition.h"

namespace tarnwick::importer {
namespace {

using platform::Files;

constexpr char kPrivatePrefix[] = "tarnwick-import-";
constexpr char kPrivateFile[] = "jail.conf";

// Every directory along the way is opened read-only and must be a directory; close-on-exec keeps
// its descriptor out of any child that is run.
constexpr int kDirFlags = platform::FB_O_RDONLY | platform::FB_O_DIRECTORY | platform::FB_O_CLOEXEC;

// Empty parts are skipped, so no doubled slash appears; the joined path is used only to name the
// file in errors.
std::string Joined(std::string_view top, std::string_view sub, std::string_view rel) {
  std::string path(top);
  if (!sub.empty()) path += "/" + std::string(sub);
  if (!rel.empty()) path += "/" + std::string(rel);
  return base::Clean(path);
}

}  // namespace

base::Result<std::string> ReadBeneath(Files& files, std::string_view top, std::string_view sub, std::string_view rel,
                                      std::size_t limit) {
  const std::string full = Joined(top, sub, rel);
  // c_str would end the path at an embedded NUL and open a shorter, different path, so such a name
  // is refused before anything is opened.
  if (base::ContainsNUL(top) || base::ContainsNUL(sub) || base::ContainsNUL(rel)) {
    return base::Error::PathErrno("open", full, EINVAL);
  }
  // The top directory is opened from the working directory without the beneath rule, so links in
  // its own path are followed.
  base::UniqueFd top_fd(files.openat(platform::FB_AT_FDCWD, std::string(top).c_str(), kDirFlags));
  if (!top_fd) return base::Error::PathErrno("open", top, errno);
  // Beneath: each link on the way is followed only while it stays below the
  // directory, so a link swapped in after a check cannot lead the read out.
  const std::string sub_path = sub.empty() ? "." : std::string(sub);
  base::UniqueFd dir(files.openat(top_fd.get(), sub_path.c_str(), kDirFlags | platform::FB_O_RESOLVE_BENEATH));
  if (!dir) return base::Error::PathErrno("open", Joined(top, sub, ""), errno);
  // An empty `rel` is `sub` itself, a directory, which the type test
  // refuses. Non-blocking, so a named pipe put in the file's place cannot
  // hold the open; the type test refuses it too.
  const std::string rel_path = rel.empty() ? "." : std::string(rel);
  // NOFOLLOW refuses the file when it is itself a link, rather than following it.
  base::UniqueFd fd(files.openat(dir.get(), rel_path.c_str(),
                                 platform::FB_O_RDONLY | platform::FB_O_NOFOLLOW | platform::FB_O_NONBLOCK |
                                     platform::FB_O_NOCTTY | platform::FB_O_RESOLVE_BENEATH | platform::FB_O_CLOEXEC));
  if (!fd) return base::Error::PathErrno("open", full, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::PathErrno("stat", full, errno);
  // The size is checked first, but a file may still grow before or during the read, which the read
  // loop catches.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit) {
    return base::Errorf("not a regular file of at most {} bytes", limit);
  }
  std::string data;
  data.resize(limit + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::PathErrno("read", full, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return base::Errorf("grew past {} bytes while being read", limit);
  data.resize(got);
  return data;
}

base::Result<struct stat> StatFollowing(Files& files, std::string_view path) {
  if (base::ContainsNUL(path)) return base::Error::PathErrno("stat", path, EINVAL);
  struct stat st {};
  // Flag 0 makes fstatat follow links, so a link is reported as the file it leads to.
  if (files.fstatat(platform::FB_AT_FDCWD, std::string(path).c_str(), &st, 0) != 0) {
    return base::Error::PathErrno("stat", path, errno);
  }
  return st;
}

base::Result<PrivateFile> PrivateCopyIn(Files& files, const std::string& parent, std::string_view data) {
  std::string templ = parent + "/" + kPrivatePrefix + "XXXXXX";
  // mkdtemp creates the directory with mode 0700 under a unique name.
  if (::mkdtemp(templ.data()) == nullptr) return base::Error::PathErrno("mkdir", templ, errno);
  const std::string dir = templ;
  auto remove = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  const std::string path = dir + "/" + kPrivateFile;
  // O_EXCL and O_NOFOLLOW refuse a file or link already at that name; mode 0600 keeps the copy to
  // its owner.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  base::Error err = fd ? platform::WriteAll(files, fd.get(), data) : base::Error::PathErrno("open", path, errno);
  if (fd && err) err = base::Error::Wrap("write " + path + ": " + err.message(), err);
  // The descriptor is released before close so UniqueFd does not close it a second time; close's
  // result is checked because it can report a failed write.
  if (fd && !err && ::close(fd.release()) != 0) err = base::Error::PathErrno("close", path, errno);
  // Every failure after mkdtemp removes the directory; on success the caller owns removal through
  // the returned function.
  if (err) {
    remove();
    return err;
  }
  return PrivateFile{path, remove};
}

base::Result<PrivateFile> PrivateCopy(Files& files, std::string_view data) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  // When no temporary directory can be found, /tmp is used.
  return PrivateCopyIn(files, ec ? std::string("/tmp") : tmp.string(), data);
}

// The comparison happens at an element boundary: "/a/bc" is not inside "/a/b" because the
// character after the prefix is 'c', not '/'. A path equal to the root counts as inside it, and
// under "/" any absolute path longer than "/" does.
bool Inside(std::string_view path, std::string_view root) {
  const std::string p = base::Clean(path), r = base::Clean(root);
  if (p == r) return true;
  if (r == "/") return p.size() > 1 && p.front() == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Assumes `path` lies inside `root`, as callers check first: "/j/web/etc/fstab" against "/j/web"
// gives "etc/fstab", "/a" against "/" gives "a", and equal paths give "".
std::string RelativeTo(std::string_view path, std::string_view root) {
  const std::string p = base::Clean(path), r = base::Clean(root);
  if (p == r) return "";
  std::string rest = p.substr(r == "/" ? 1 : r.size());
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return rest;
}

base::Error CheckName(std::string_view name) {
  // "." and ".." are refused outright because, joined to the jails directory, they would name that
  // directory or its parent.
  if (model::ValidJailName(name) && name != "." && name != "..") return {};
  return base::Errorf("{} is not a plain jail name", base::Quote(name));
}

base::Error ReadError(std::string_view path, const base::Error& cause) {
  return base::Wrapf(cause, "reading {}", path);
}

}  // namespace tarnwick::importer
