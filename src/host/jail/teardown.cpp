/*
 * Holds two teardown helpers. One unmounts a file system by its id rather than its path,
 * optionally forcing it. The other checks a given kernel listing to confirm that the named jail
 * has not been started again.
 */
#include "host/jail/teardown.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/text.h"

namespace tarnwick::host::jail {

int UnmountFsid(platform::Mounts& mounts, const platform::Fsid& fsid, bool force) {
  std::string by_id = fmt::format("FSID:{}:{}", fsid.val[0], fsid.val[1]);
  int flags = platform::FB_MNT_BYFSID | (force ? platform::FB_MNT_FORCE : 0);
  // A failed unmount that leaves errno at 0 reports EIO, so a failure is never returned as 0.
  if (mounts.unmount(by_id.c_str(), flags) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

base::Error StillNotRunning(const base::Result<std::vector<model::Jail>>& running, const std::string& name) {
  // A listing that could not be read counts as unconfirmed and is wrapped as an error, not treated
  // as "stopped".
  if (!running) return base::Wrapf(running.error(), "could not confirm it is still stopped");
  for (const model::Jail& j : *running) {
    if (j.meta.name == name) return base::Error::New("it was started meanwhile");
  }
  return {};
}

}  // namespace tarnwick::host::jail
