// Taking down the recorded mounts of a jail that is not running, before its
// definition is discarded. Only what provably belongs to the jail comes
// down: a file system mounted exactly at one of the definition's targets,
// inside the jail's root, of the recorded type and from the recorded source.
// Anything else makes the teardown refuse and leave the host as it found it.
// Host::ReleaseMounts binds the walk to the host: its probe also reads a
// mount point in the tree of another running jail as nothing to take down
// (definitions may share a root, and what a running jail uses there is that
// jail's), and before each unmount it checks again that the jail is still
// stopped. Unmounts are never forced and go by file-system id, so exactly
// the probed file system comes down.
//
// The probe and the unmount step are function values, so the walk runs
// against replacements. Nothing here holds state or locks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "model/jail.h"
#include "model/jail_definition.h"
#include "model/kernel_jail.h"
#include "platform/files.h"
#include "platform/mount.h"

namespace tarnwick::host::jail {

// At most this many unmounts per target (file systems stacked on it).
inline constexpr int kMaxUnmountsPerTarget = 8;

// What one probe found at a path.
struct MountInfo {
  std::string type;       // file-system type name
  std::string from;       // mounted-from: a host directory for nullfs, "devfs"
  std::string path;       // the path with every link resolved; empty when absent
  platform::Fsid fsid;    // the file system's id
};

struct Probe {
  MountInfo info;
  bool mounted = false;
};

using MountProbe = std::function<base::Result<Probe>(const std::string& path)>;
using UnmountStep = std::function<base::Error(const MountInfo& probed)>;

// Whether `path` (links followed) is a mount point, and of what. A path or
// link target that does not exist is absent: empty result, not mounted.
// Links are resolved through `files`.
base::Result<Probe> IsMountPoint(platform::Mounts& mounts, platform::Files& files, const std::string& path);

// unmount(2) of "FSID:%d:%d" with the by-id flag alone.
base::Error UnmountFsid(platform::Mounts& mounts, const platform::Fsid& fsid);

// The teardown; stops at the first refusal or failure, leaving what came
// down down and everything after it as it was.
base::Error ReleaseMounts(const model::JailDefinition& definition, const MountProbe& probe, const UnmountStep& unmount);

// The re-check before each unmount, over the kernel's listing of the moment
// (or the error of reading it): "could not confirm it is still stopped: %w",
// or "it was started meanwhile" when a jail of exactly this name runs (a
// jail holding the id that digits spell is another jail).
base::Error StillNotRunning(const base::Result<std::vector<model::Jail>>& running, const std::string& name);

// Whether `path` lies in the tree of one of `prisons` (dying ones aside) not
// named `name`: the root the kernel holds for it, written or resolved, or
// anything under it (resolved through `files`).
bool UsedByAnotherJail(platform::Files& files, const std::vector<model::KernelJail>& prisons, const std::string& name,
                       const std::string& path);

// The pieces of the walk, exposed for their own tests.
bool Within(const std::string& path, const std::string& root);
bool IsOurs(const model::JailMount& mount, const MountInfo& probed);
std::vector<model::JailMount> DeepestFirst(const std::vector<model::JailMount>& mounts);

}  // namespace tarnwick::host::jail
