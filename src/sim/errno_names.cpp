// Errno names of the simulated host's failure injection. See errno_names.h.
#include "sim/errno_names.h"

#include <cerrno>
#include <charconv>
#include <string>

namespace tarnwick::sim {
namespace {
// Pairs an errno name with its value on the host this is built for.
struct ErrnoEntry {
  const char* name;
  int value;
};
// Both look-ups scan this table in order, so when two entries share a value, ErrnoName returns the
// one listed first.
constexpr ErrnoEntry kErrnoNames[] = {
    {"EPERM", EPERM},       {"ENOENT", ENOENT},         {"ESRCH", ESRCH},
    {"EINTR", EINTR},       {"EIO", EIO},               {"E2BIG", E2BIG},
    {"EBADF", EBADF},       {"EAGAIN", EAGAIN},         {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},     {"EFAULT", EFAULT},         {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},     {"EXDEV", EXDEV},           {"ENODEV", ENODEV},
    {"ENOTDIR", ENOTDIR},   {"EISDIR", EISDIR},         {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},     {"EMFILE", EMFILE},         {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},       {"ERANGE", ERANGE},         {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOSYS", ENOSYS},     {"ELOOP", ELOOP},           {"EOVERFLOW", EOVERFLOW},
    {"EADDRINUSE", EADDRINUSE}, {"EADDRNOTAVAIL", EADDRNOTAVAIL},
    {"ETIMEDOUT", ETIMEDOUT}, {"ENOTSUP", ENOTSUP},     {"EOPNOTSUPP", EOPNOTSUPP},
};
}  // namespace

// Names match exactly and case matters, so "enoent" is not a name and falls through to the number
// parse, which then gives 0.
int ErrnoFromName(std::string_view name) {
  for (const ErrnoEntry& e : kErrnoNames) {
    if (name == e.name) return e.value;
  }
  int v = 0;
  // The whole text must be a number from 1 to 4095: "5" gives 5, while "5x", "0", "-5" and "" give
  // 0.
  auto r = std::from_chars(name.data(), name.data() + name.size(), v);
  if (r.ec == std::errc() && r.ptr == name.data() + name.size() && v > 0 && v < 4096) return v;
  return 0;
}

std::string ErrnoName(int err) {
  for (const ErrnoEntry& e : kErrnoNames) {
    if (e.value == err) return e.name;
  }
  // A value with no name comes back as its decimal text, e.g. 9999 gives "9999".
  return std::to_string(err);
}

}  // namespace tarnwick::sim
