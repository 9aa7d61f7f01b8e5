// File helpers over plain POSIX calls. Paths are checked for NUL bytes before
// any system call (such a path is refused as "invalid argument", never
// silently shortened).
#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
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

const Error& ErrNotRegularFile() {
  static const Error err = Error::New("not a regular file");
  return err;
}

Result<UniqueFd> OpenRegular(std::string_view path, int flags, mode_t mode) {
  if (ContainsNUL(path)) return Error::PathErrno("open", path, EINVAL);
  const std::string p(path);
  // A FIFO opened for reading without O_NONBLOCK waits for a writer, and
  // one opened for writing with it fails at once without a reader (ENXIO):
  // either way no open here ever waits.
  UniqueFd fd(::open(p.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == ENXIO) return Error::Wrap(fmt::format("open {}: not a regular file", path), ErrNotRegularFile());
    return Error::PathErrno("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::PathErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error::PathErrno("open", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::Wrap(fmt::format("open {}: not a regular file", path), ErrNotRegularFile());
  if (!(flags & O_NONBLOCK)) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Error::PathErrno("fcntl", path, errno);
  }
  return fd;
}

Result<std::string> ReadFile(std::string_view path, std::size_t max_bytes) {
  // A regular file reads the same with O_NONBLOCK, so it stays set: no
  // system calls to clear it on what may be a hot path (the simulation
  // reads /proc this way).
  Result<UniqueFd> fd = OpenRegular(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  return ReadFd(fd->get(), path, max_bytes);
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

FdReadBuffer::int_type FdReadBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t n;
  do {
    n = ::read(fd_, buf_, sizeof buf_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return traits_type::eof();
  setg(buf_, buf_, buf_ + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace tarnwick::base
