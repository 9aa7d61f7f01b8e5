// The importer's file access to another manager's tree, which is outside
// input read as root. Reads are confined: a file is opened beneath a given
// directory one path element at a time, following no symbolic link at any
// step, its type and size are checked on that descriptor and its bytes are
// read from it, so what was checked is what is read. Every read is bounded.
// The private copy is the only thing the importer writes; it lives in a
// fresh directory of its own and its clean-up removes it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"

namespace tarnwick::importer {

// The file `rel` (a relative path of plain elements) beneath the directory
// `top`: every element is opened without following a symbolic link and
// without leaving `top`; the file must be regular and hold at most `limit`
// bytes. Failures: the host's error for an open or status ("open PATH:
// ..."), "not a regular file of at most %d bytes", "grew past %d bytes while
// being read". A named pipe never blocks the open.
base::Result<std::string> ReadBeneath(platform::Files& files, std::string_view top, std::string_view rel,
                                      std::size_t limit);

// The status of `rel` beneath `top` opened as ReadBeneath opens it, a final
// symbolic link itself when it is one.
base::Result<struct stat> StatBeneath(platform::Files& files, std::string_view top, std::string_view rel);

// A private copy of some bytes: its path and the action that removes it.
struct PrivateFile {
  std::string path;
  std::function<void()> remove;
};

// Writes `data` to "jail.conf" (mode 0600) in a new directory "tarnwick-import-XXXXXX"
// (mode 0700) under `parent`; on failure nothing is left behind. The host's
// error is returned as it is.
base::Result<PrivateFile> PrivateCopyIn(const std::string& parent, std::string_view data);
// As PrivateCopyIn, under the host's temporary directory.
base::Result<PrivateFile> PrivateCopy(std::string_view data);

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
