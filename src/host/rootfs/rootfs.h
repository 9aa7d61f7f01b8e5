// The jail root reader: the userland release installed in a jail root (from
// its bin/freebsd-version) and the bytes used by the root's own ZFS dataset.
//
// A jail root's contents belong to the jail, whose users can replace any
// file or directory there with a symbolic link to anywhere. So the reader
// never lets the kernel follow a link found inside the root: it resolves
// bin/freebsd-version itself, one component at a time, with links confined
// to the root (an absolute link restarts at the jail root, ".." stops at
// it); it opens the result one directory at a time with no-follow opens;
// it accepts only a regular file of at most 65,536 bytes; and it reduces
// every failure to a fixed sentence plus at most a system error text, so no
// host path reaches the caller.
//
// No state and no cache; any number of reads may run at once (the ZFS part
// is serialised by the dataset listing). Every descriptor opened is closed
// on every path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "host/zfs/zfs.h"
#include "platform/files.h"
#include "platform/mount.h"

namespace tarnwick::host::rootfs {

// The file read, relative to the root; messages name it by this text.
inline constexpr std::string_view kVersionFile = "bin/freebsd-version";
inline constexpr size_t kMaxVersionBytes = 65536;
inline constexpr int kMaxLinks = 32;

// "not a regular file": a no-follow open met something else. Recognised by
// identity.
const base::Error& ErrNotRegular();

// The effects the reader goes through.
struct Deps {
  platform::Files* files = nullptr;
  platform::Mounts* mounts = nullptr;
  // The used bytes of a ZFS dataset by its name.
  std::function<base::Result<uint64_t>(const std::string& dataset)> dataset_used;

  // The platform's file and mount calls, and dataset sizes from `datasets`
  // (the process's one lister). Every reference must outlive the Deps.
  static Deps Over(platform::Files& files, platform::Mounts& mounts, host::zfs::Lister& datasets);
};

// The release assigned to USERLAND_VERSION in the root's bin/freebsd-version,
// such as 14.2-RELEASE-p3.
base::Result<std::string> ReadUserland(const Deps& deps, const std::string& root);

// The release in a bin/freebsd-version's contents: the first line that
// begins with "USERLAND_VERSION=" decides; its value, trimmed and stripped of
// double quotes at both ends, must match the release pattern.
base::Result<std::string> ParseUserland(std::string_view data);

// The used bytes of the ZFS dataset mounted exactly at the root (links in
// the root's host path followed).
base::Result<uint64_t> DiskUsed(const Deps& deps, const std::string& root);

// A root reader over its effects.
class Reader {
 public:
  explicit Reader(Deps deps) : deps_(std::move(deps)) {}
  base::Result<std::string> Userland(const std::string& root) const { return ReadUserland(deps_, root); }
  base::Result<uint64_t> DiskUsed(const std::string& root) const { return host::rootfs::DiskUsed(deps_, root); }

 private:
  Deps deps_;
};

// ---- steps, exposed for tests ----
namespace detail {

// `name` resolved inside the root handle `root_fd`: the relative path of
// resolved components ("." for the root itself). At most 32 links are
// followed: "more than 32 symbolic links: <ELOOP>".
base::Result<std::string> ResolveInRoot(const Deps& deps, int root_fd, std::string_view name);

// The target of the link `name` in `dir_fd`, read with a buffer of 256
// bytes doubled while filled, up to 65,536.
base::Result<std::string> ReadlinkAt(const Deps& deps, int dir_fd, const std::string& name);

// The file at the relative path `rel` below `root`, opened one directory at
// a time with no-follow opens; the last component must be a regular file.
base::Result<base::UniqueFd> OpenBeneath(const Deps& deps, const std::string& root, const std::string& rel);

// The used bytes when the root is the mount point of its own ZFS dataset;
// else the fixed sentences about the file system.
base::Result<uint64_t> DiskFrom(const std::string& root, const std::string& type, const std::string& from,
                                const std::string& mountpoint,
                                const std::function<base::Result<uint64_t>(const std::string&)>& used);

// `message` with at most the system error (or "not a regular file") that
// `err` holds, never a path or a library's own text.
base::Error Plain(std::string_view message, const base::Error& err);

}  // namespace detail

}  // namespace tarnwick::host::rootfs
