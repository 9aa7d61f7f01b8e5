#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tarnwick::base {
namespace {

// The C library's text for `code` in its own words, or null when it has
// none. glibc's strerrordesc_np is untranslated and thread-safe; elsewhere
// strerror_r is the POSIX form, which fails for a code it does not know.
const char* SystemErrorText(int code, char (&buf)[128]) {
#if defined(__GLIBC__)
  (void)buf;
  return strerrordesc_np(code);
#else
  return ::strerror_r(code, buf, sizeof buf) == 0 ? buf : nullptr;
#endif
}

}  // namespace

struct Error::Impl {
  std::string message;
  Error cause;
  int code = 0;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), Error(), 0}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause), 0}));
}

Error Error::FromErrno(int code) {
  return Error(std::make_shared<const Impl>(Impl{ErrnoText(code), Error(), code}));
}

Error Error::PathErrno(std::string_view op, std::string_view path, int code) {
  Error inner = FromErrno(code);
  std::string text;
  text.reserve(op.size() + path.size() + inner.message().size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(inner.message());
  return Wrap(std::move(text), inner);
}

const std::string& Error::message() const noexcept {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

Error Error::cause() const { return impl_ ? impl_->cause : Error(); }

int Error::errno_code() const noexcept { return impl_ ? impl_->code : 0; }

bool Is(const Error& err, const Error& target) {
  if (target.ok()) return err.ok();
  for (Error e = err; e; e = e.cause()) {
    if (e.same(target)) return true;
  }
  return false;
}

bool IsErrno(const Error& err, int code) {
  for (Error e = err; e; e = e.cause()) {
    if (e.errno_code() == code) return true;
  }
  return false;
}

int ErrnoOf(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.errno_code() != 0) return e.errno_code();
  }
  return 0;
}

std::string ErrnoText(int code) {
  // The texts callers and operators see are lower-case, as the system's own
  // tools print them; a few differ from glibc's wording and are fixed here.
  switch (code) {
    case EBUSY: return "device busy";
    case EAGAIN: return "resource temporarily unavailable";
    case ELOOP: return "too many levels of symbolic links";
    case ENOENT: return "no such file or directory";
    case EEXIST: return "file exists";
    case EPERM: return "operation not permitted";
    case EACCES: return "permission denied";
    case EINVAL: return "invalid argument";
    default: break;
  }
  char buf[128];
  const char* system = SystemErrorText(code, buf);
  std::string text = system ? system : "";
  if (text.empty()) return "errno " + std::to_string(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string StrError(int code) {
  char buf[128];
  const char* text = SystemErrorText(code, buf);
  return text ? std::string(text) : "Unknown error " + std::to_string(code);
}

}  // namespace tarnwick::base
