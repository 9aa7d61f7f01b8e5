// The importer's file access to another manager's tree, which is outside
// input read as root. Reads are confined: a file is opened beneath a given
// directory with every step of the lookup held beneath it, so a symbolic
// link inside is followed while it stays inside and one that leads out (an
// absolute target, a ".." above the directory) fails the open, whenever it
// was put there. Its type and size are checked on that descriptor and its
// bytes read from it, so what was checked is what is read. Every read is
// bounded. The private copy is the only thing the importer writes; it lives
// in a fresh directory of its own and its clean-up removes it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"

namespace tarnwick::importer {

// The file `rel` beneath the directory `sub` beneath the directory `top`.
// `top` is the caller's own directory, opened as named (an operator may keep
// it behind a link); `sub` ("" for `top` itself) is opened beneath `top`,
// and `rel` beneath `sub`, each lookup held beneath its directory: links
// are followed only while they stay beneath it. The last element of `rel`
// is not followed even then; an empty `rel` names `sub` itself. The file
// must be regular and hold at most `limit` bytes. Failures: the host's
// error for an open or status ("open PATH: ..."; a lookup that would leave
// its directory is EXDEV), "not a regular file of at most %d bytes", "grew
// past %d bytes while being read". A named pipe never blocks the open.
base::Result<std::string> ReadBeneath(platform::Files& files, std::string_view top, std::string_view sub,
                                      std::string_view rel, std::size_t limit);

// The status of `path` with its symbolic links followed wherever they lead
// (stat(2)): it tells a type and opens nothing.
base::Result<struct stat> StatFollowing(platform::Files& files, std::string_view path);

// A private copy of some bytes: its path and the action that removes it.
struct PrivateFile {
  std::string path;
  std::function<void()> remove;
};

// Writes `data` to "jail.conf" (mode 0600) in a new directory "tarnwick-import-XXXXXX"
// (mode 0700) under `parent`, its bytes written through `files`; on failure
// nothing is left behind. The host's error is returned as it is.
base::Result<PrivateFile> PrivateCopyIn(platform::Files& files, const std::string& parent, std::string_view data);
// As PrivateCopyIn, under the host's temporary directory.
base::Result<PrivateFile> PrivateCopy(platform::Files& files, std::string_view data);

// Whether `path` is `root` or lies below it, both cleaned lexically, at a
// path-element boundary: /jails/web2 is not inside /jails/web.
bool Inside(std::string_view path, std::string_view root);

// `path` relative to `root` when Inside, with no leading "/" ("" for the
// root itself).
std::string RelativeTo(std::string_view path, std::string_view root);

// The empty error when `name` is a plain jail name (letters, digits, "._-",
// not starting with one of those three, nor "." or ".."), else "%q is not
// a plain jail name".
base::Error CheckName(std::string_view name);

// "reading PATH: <cause>", keeping the cause reachable.
base::Error ReadError(std::string_view path, const base::Error& cause);

}  // namespace tarnwick::importer
