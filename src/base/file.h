// File helpers: an owning file descriptor, complete writes, bounded reads,
// directory creation and the atomic replacement of a file (sibling temporary,
// fsync, rename, fsync of the directory), so a reader sees the old or the new
// contents and never a torn file, even after a crash. Every descriptor opened
// here is close-on-exec. Failures read "op path: system error", as in
// "open /x: permission denied", with the error number reachable (IsErrno).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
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

// The calls that decide whether written data is whole and durable,
// replaceable so that tests can make a write, a flush or a cut fail. Each
// behaves as the system call of its name.
struct FileOps {
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd, off_t length)> ftruncate;
};

// The system's write(2), fsync(2) and ftruncate(2).
const FileOps& SystemFileOps();

// Writes all of `data` to `fd`, retrying short writes and EINTR. The error is
// the bare system error; callers add the operation and path.
Error WriteAll(int fd, std::string_view data, const FileOps& ops = SystemFileOps());

// Makes a directory's entries (a rename into it) durable.
Error FsyncDir(std::string_view dir, const FileOps& ops = SystemFileOps());

// Replaces `path` with `data` atomically: writes a hidden sibling
// ".<name>.tmp-<random>" created exclusively with `mode` (less the umask),
// fsyncs it, renames it over `path` and fsyncs the directory. On failure the sibling is removed
// and `path` is unchanged.
Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0600);

// The error a bounded read wraps when the file holds more than its limit.
const Error& ErrFileTooLarge();

// The contents of `path`, refusing a file of more than `max_bytes` bytes with
// "read PATH: file is larger than N bytes" (wrapping ErrFileTooLarge).
Result<std::string> ReadFile(std::string_view path, std::size_t max_bytes);

// As ReadFile, for a file already open as `fd` (named `path` in errors):
// what is left of it from the current offset.
Result<std::string> ReadFd(int fd, std::string_view path, std::size_t max_bytes);

// Creates `path` and any missing parents with `mode`; an existing directory
// is success, an existing non-directory is "mkdir PATH: not a directory".
// The parent of each directory it makes is flushed, so a file written into
// the new directory is not lost with the directory's name in a crash.
Error MkdirAll(std::string_view path, mode_t mode = 0700, const FileOps& ops = SystemFileOps());

}  // namespace tarnwick::base
