// Durable writes over the host's files: complete writes, directory creation
// and the atomic replacement of a file (sibling temporary, fsync, rename,
// fsync of the directory), so a reader sees the old or the new contents and
// never a torn file, even after a crash. Every write, flush and cut goes
// through the given Files, so a test can make one fail. Every descriptor
// opened here is close-on-exec. Failures read "op path: system error", as in
// "open /x: permission denied", with the error number reachable (IsErrno).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"

namespace tarnwick::platform {

// Writes all of `data` to `fd`, retrying short writes and EINTR. The error is
// the bare system error; callers add the operation and path.
base::Error WriteAll(Files& files, int fd, std::string_view data);

// Makes a directory's entries (a rename into it) durable.
base::Error FsyncDir(Files& files, std::string_view dir);

// Replaces `path` with `data` atomically: writes a hidden sibling
// ".<name>.tmp-<random>" created exclusively with `mode` (less the umask),
// fsyncs it, renames it over `path` and fsyncs the directory. On failure the
// sibling is removed and `path` is unchanged.
base::Error WriteFileAtomic(Files& files, std::string_view path, std::string_view data, mode_t mode);

// Renames `path` to `aside` (or `aside` with ".1", ".2", ... when that is
// taken, so nothing set aside before is lost) and makes the rename durable;
// the name it got.
base::Result<std::string> RenameAside(Files& files, std::string_view path, std::string_view aside);

// Creates `path` and any missing parents with `mode`; an existing directory
// is success, an existing non-directory is "mkdir PATH: not a directory".
// The parent of each directory it makes is flushed, so a file written into
// the new directory is not lost with the directory's name in a crash.
base::Error MkdirAll(Files& files, std::string_view path, mode_t mode);

}  // namespace tarnwick::platform
