// Error values. An Error is either empty (success) or carries a message and,
// optionally, the error it wraps. Wrapping keeps the cause reachable, so a
// caller can ask whether an error is, or wraps, a fixed error (a sentinel made
// once with Error::New) or a system error number, through any depth of
// wrapping. Errors are cheap to copy (one shared pointer) and immutable, so
// they may be handed between threads freely.
//
// A fixed error is always spelt as a function that makes it once on first
// use, so no global's initialisation order can hand out an empty one:
//   const Error& ErrFileTooLarge() {
//     static const Error err = Error::New("file too large");
//     return err;
//   }
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::base {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() noexcept = default;

  // A new error with its own identity; sentinels are made this way once.
  static Error New(std::string message);

  // An error whose text is `message` (which normally already contains the
  // cause's text) and whose cause stays reachable for Is and IsErrno.
  static Error Wrap(std::string message, Error cause);

  // The system error `code` with its conventional lower-case text, such as
  // "no such file or directory".
  static Error FromErrno(int code);

  // "op path: text" wrapping FromErrno(code), as in "open /x: permission denied".
  static Error PathErrno(std::string_view op, std::string_view path, int code);

  // True when this holds an error.
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool ok() const noexcept { return impl_ == nullptr; }

  // The error's full text; empty for success.
  const std::string& message() const noexcept;

  // The wrapped error, or the empty error.
  Error cause() const;

  // The system error number this error stands for itself (0 when it is not
  // a system error; see IsErrno to look through wrapping).
  int errno_code() const noexcept;

  // Identity: two errors are the same when they are the same value, as a
  // sentinel compared with itself.
  bool same(const Error& other) const noexcept { return impl_ == other.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Whether `err` is `target` or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// Whether `err` is, or wraps, the system error `code`.
bool IsErrno(const Error& err, int code);

// The first system error number found along the chain, or 0.
int ErrnoOf(const Error& err);

// The conventional lower-case text of a system error number.
std::string ErrnoText(int code);

// The C library's own text of a system error number, as strerror(3) gives
// it ("No such file or directory"), for messages that quote the system's
// text unchanged. Safe to call from any thread.
std::string StrError(int code);

// A new error from a format: Errorf("mount {}: bad type", name).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` under a formatted prefix: the text is "<prefix>: <cause>".
// Wrapf(err, "start jail {}", Quote(name)) reads `start jail "web": ...`.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  text += ": ";
  text += cause.message();
  return Error::Wrap(std::move(text), cause);
}

}  // namespace tarnwick::base

template <>
struct fmt::formatter<tarnwick::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnwick::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
