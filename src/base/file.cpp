// File helpers over plain POSIX calls. Paths are checked for NUL bytes before
// any system call (such a path is refused as "invalid argument", never
// silently shortened).
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/text.h"

namespace tarnwick::base {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

const FileOps& SystemFileOps() {
  static const FileOps ops{
      .write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
      .fsync = [](int fd) { return ::fsync(fd); },
      .ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); },
  };
  return ops;
}

Error WriteAll(int fd, std::string_view data, const FileOps& ops) {
  while (!data.empty()) {
    ssize_t n = ops.write(fd, data.data(), data.size());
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

Error FsyncDir(std::string_view dir, const FileOps& ops) {
  if (ContainsNUL(dir)) return Error::PathErrno("open", dir, EINVAL);
  const std::string d(dir);
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::PathErrno("open", dir, errno);
  if (ops.fsync(fd.get()) != 0) return Error::PathErrno("sync", dir, errno);
  return {};
}

Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  if (ContainsNUL(path) || path.empty() || path.back() == '/') return Error::PathErrno("open", path, EINVAL);
  const std::string target(path);
  const std::string dir = DirName(path);
  std::string tmp;
  UniqueFd fd;
  // A random name that is still taken (a crashed earlier writer's leftover)
  // is simply tried again with another.
  for (int attempt = 0; attempt < 10000 && !fd; ++attempt) {
    auto suffix = RandomBytes(6);
    if (!suffix.ok()) return Wrapf(suffix.error(), "create temporary file in {}", dir);
    tmp = std::string(path.substr(0, path.rfind('/') + 1)) + "." + BaseName(path) + ".tmp-" + HexEncode(*suffix);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd && errno != EEXIST) return Error::PathErrno("open", tmp, errno);
  }
  if (!fd) return Error::PathErrno("open", tmp, EEXIST);

  auto fail = [&](std::string_view op, int code) {
    fd.reset();
    ::unlink(tmp.c_str());
    return Error::PathErrno(op, tmp, code);
  };
  if (Error err = WriteAll(fd.get(), data)) return fail("write", err.errno_code());
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return Error::PathErrno("rename", tmp + " " + target, code);
  }
  return FsyncDir(dir);
}

const Error& ErrFileTooLarge() {
  static const Error err = Error::New("file too large");
  return err;
}

Result<std::string> ReadFile(std::string_view path, std::size_t max_bytes) {
  if (ContainsNUL(path)) return Error::PathErrno("open", path, EINVAL);
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::PathErrno("open", path, errno);
  return ReadFd(fd.get(), path, max_bytes);
}

Result<std::string> ReadFd(int fd, std::string_view path, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    // Read one byte past the limit to tell "exactly the limit" from "more".
    const std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::PathErrno("read", path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Error::Wrap(fmt::format("read {}: file is larger than {} bytes", path, max_bytes), ErrFileTooLarge());
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Error MkdirAll(std::string_view path, mode_t mode, const FileOps& ops) {
  if (ContainsNUL(path)) return Error::PathErrno("mkdir", path, EINVAL);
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
    if (Error err = MkdirAll(std::string_view(p).substr(0, slash), mode, ops)) return err;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::PathErrno("mkdir", path, code);
  }
  return FsyncDir(slash == std::string::npos ? "." : slash == 0 ? "/" : std::string_view(p).substr(0, slash), ops);
}

}  // namespace tarnwick::base
