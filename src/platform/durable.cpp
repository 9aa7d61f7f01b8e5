// Durable writes over the host's files. Paths are checked for NUL bytes
// before any system call (such a path is refused as "invalid argument",
// never silently shortened).
#include "platform/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"

namespace tarnwick::platform {

using base::Error;

Error WriteAll(Files& files, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = files.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    // A write that takes nothing would be retried for ever.
    if (n == 0) return Error::FromErrno(EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error FsyncDir(Files& files, std::string_view dir) {
  if (base::ContainsNUL(dir)) return Error::PathErrno("open", dir, EINVAL);
  const std::string d(dir);
  base::UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::PathErrno("open", dir, errno);
  if (files.fsync(fd.get()) != 0) return Error::PathErrno("sync", dir, errno);
  return {};
}

Error WriteFileAtomic(Files& files, std::string_view path, std::string_view data, mode_t mode) {
  if (base::ContainsNUL(path) || path.empty() || path.back() == '/') return Error::PathErrno("open", path, EINVAL);
  const std::string target(path);
  const std::string dir = base::DirName(path);
  std::string tmp;
  base::UniqueFd fd;
  // A random name that is still taken (a crashed earlier writer's leftover)
  // is simply tried again with another.
  for (int attempt = 0; attempt < 10000 && !fd; ++attempt) {
    auto suffix = base::RandomBytes(6);
    if (!suffix.ok()) return base::Wrapf(suffix.error(), "create temporary file in {}", dir);
    tmp = std::string(path.substr(0, path.rfind('/') + 1)) + "." + base::BaseName(path) + ".tmp-" +
          base::HexEncode(*suffix);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd && errno != EEXIST) return Error::PathErrno("open", tmp, errno);
  }
  if (!fd) return Error::PathErrno("open", tmp, EEXIST);

  auto fail = [&](std::string_view op, int code) {
    fd.reset();
    ::unlink(tmp.c_str());
    return Error::PathErrno(op, tmp, code);
  };
  if (Error err = WriteAll(files, fd.get(), data)) return fail("write", err.errno_code());
  if (files.fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return Error::PathErrno("rename", tmp + " " + target, code);
  }
  return FsyncDir(files, dir);
}

Error MkdirAll(Files& files, std::string_view path, mode_t mode) {
  if (base::ContainsNUL(path)) return Error::PathErrno("mkdir", path, EINVAL);
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::PathErrno("mkdir", path, ENOTDIR);
  }
  // Create the parent first (trailing slashes and the element itself cut off).
  std::size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  std::size_t slash = p.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(files, std::string_view(p).substr(0, slash), mode)) return err;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::PathErrno("mkdir", path, code);
  }
  return FsyncDir(files, slash == std::string::npos ? "." : slash == 0 ? "/" : std::string_view(p).substr(0, slash));
}

base::Result<std::string> RenameAside(Files& files, std::string_view path, std::string_view aside) {
  if (base::ContainsNUL(path) || base::ContainsNUL(aside)) return Error::PathErrno("rename", path, EINVAL);
  const std::string from(path);
  std::string to(aside);
  struct stat st;
  // Never over an earlier one set aside: the operator may not have looked
  // at it yet.
  for (int n = 1; ::lstat(to.c_str(), &st) == 0; ++n) {
    if (n > 1000) return Error::PathErrno("rename", from + " " + to, EEXIST);
    to = std::string(aside) + "." + std::to_string(n);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::PathErrno("rename", from + " " + to, errno);
  if (Error err = FsyncDir(files, base::DirName(path))) return err;
  return to;
}

}  // namespace tarnwick::platform
