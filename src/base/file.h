// File helpers: an owning file descriptor and bounded reads. (Writes go
// through the platform's files, so tests can make them fail: see
// platform/durable.h.) Every descriptor opened here is close-on-exec.
// Failures read "op path: system error", as in "open /x: permission
// denied", with the error number reachable (IsErrno).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::base {

// Owns one file descriptor and closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership and returns the descriptor.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The error a bounded read wraps when the file holds more than its limit.
const Error& ErrFileTooLarge();

// The error an open of something that is not a regular file wraps.
const Error& ErrNotRegularFile();

// Opens `path` with `flags` (O_CLOEXEC always, and `mode` when creating)
// and refuses, at once, anything that is not a regular file: a directory
// fails with "open PATH: is a directory" (EISDIR), a FIFO, a device or a
// socket with "open PATH: not a regular file" (wrapping ErrNotRegularFile),
// and none is ever waited on, since the open itself
// does not block (O_NONBLOCK, cleared again once the file is known to be
// regular).
Result<UniqueFd> OpenRegular(std::string_view path, int flags, mode_t mode = 0);

// The contents of the regular file `path` (as OpenRegular opens it),
// refusing a file of more than `max_bytes` bytes with "read PATH: file is
// larger than N bytes" (wrapping ErrFileTooLarge).
Result<std::string> ReadFile(std::string_view path, std::size_t max_bytes);

// A read-only stream buffer over a descriptor it does not own, for reading
// a file of any size a line at a time through std::istream.
class FdReadBuffer : public std::streambuf {
 public:
  explicit FdReadBuffer(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  char buf_[1 << 16];
};

// As ReadFile, for a file already open as `fd` (named `path` in errors):
// what is left of it from the current offset.
Result<std::string> ReadFd(int fd, std::string_view path, std::size_t max_bytes);

}  // namespace tarnwick::base
