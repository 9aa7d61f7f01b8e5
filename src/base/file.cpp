// File helpers over plain POSIX calls. Paths are checked for NUL bytes before
// any system call (such a path is refused as "invalid argument", never
// silently shortened).
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace tarnwick::base {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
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

}  // namespace tarnwick::base
