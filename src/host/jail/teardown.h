// Taking down what the host book records for a jail: the pieces every
// teardown shares (stop, delete, the clearing a start does after a death
// behind the agent, the undoing of a failed start). Host::TakeDown walks a
// jail's recorded mounts deepest first and unmounts each by its
// file-system id; nothing here looks at what is mounted where to decide
// whose a mount is.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "model/jail.h"
#include "platform/mount.h"

namespace tarnwick::host::jail {

// unmount(2) of "FSID:%d:%d" with the by-id flag, and MNT_FORCE when asked:
// 0, or the errno (ENOENT: no file system has that id any more).
int UnmountFsid(platform::Mounts& mounts, const platform::Fsid& fsid, bool force);

// The re-check before each unmount of a jail that is not running, over the
// kernel's listing of the moment (or the error of reading it):
//   "could not confirm it is still stopped: %w"
// or "it was started meanwhile" when a jail of exactly this name runs (a
// jail holding the id that digits spell is another jail).
base::Error StillNotRunning(const base::Result<std::vector<model::Jail>>& running, const std::string& name);

}  // namespace tarnwick::host::jail
