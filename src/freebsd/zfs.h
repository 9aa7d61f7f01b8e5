// The host's ZFS datasets read from zfs(8)'s scriptable listing, served
// through the seam's libzfs-shaped walk. FreeBSD installs <libzfs.h> but not
// the OpenZFS headers it includes, and libzfs's iteration calls changed
// shape between OpenZFS 2.1 (FreeBSD 13) and 2.2 (14); `zfs list -H -p`
// is the stable interface with the same fields, so the FreeBSD build runs
// it through the programs seam:
//
//   zfs list -H -p -t filesystem,volume,snapshot -o name,mountpoint,used,avail,type
//
// One line per dataset, tab-separated, exact byte counts, "-" where a field
// does not apply (a snapshot's available space, the mount point of a
// snapshot or a volume).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "platform/programs.h"
#include "platform/zfs.h"

namespace tarnwick::freebsd {

struct ZfsRow {
  std::string name;
  std::string mountpoint;  // empty when "-"
  uint64_t used = 0;
  uint64_t avail = 0;      // 0 when "-"
  int type = 0;            // FB_ZFS_TYPE_*
};

// The arguments after the program's path.
std::vector<std::string> ZfsListArgs();

// Reads the listing. Fails on a line that is not five fields of the kinds
// above ("zfs list: line N: ..."); an empty output is no dataset. The rows
// come in name order, whatever order zfs printed them in.
base::Result<std::vector<ZfsRow>> ParseZfsList(std::string_view out);

// The seam's ZFS walk over the listing: every zfs_iter_root runs zfs(8)
// once, and the walk's handles share the rows it read, so one walk sees
// one moment. Roots, children and snapshots come in name order.
class ListedZfs : public platform::Zfs {
 public:
  ListedZfs(platform::Programs& programs, base::ProcessRunner run);

  int libzfs_core_init() override;
  platform::libzfs_handle* libzfs_init() override;
  int zfs_iter_root(platform::libzfs_handle* hdl, platform::zfs_iter_f func, void* data) override;
  int zfs_iter_filesystems(platform::zfs_handle* zhp, platform::zfs_iter_f func, void* data) override;
  int zfs_iter_snapshots(platform::zfs_handle* zhp, int simple, platform::zfs_iter_f func, void* data,
                         uint64_t min_txg, uint64_t max_txg) override;
  const char* zfs_get_name(platform::zfs_handle* zhp) override;
  int zfs_get_type(platform::zfs_handle* zhp) override;
  uint64_t zfs_prop_get_int(platform::zfs_handle* zhp, int prop) override;
  int zfs_prop_get(platform::zfs_handle* zhp, int prop, char* buf, size_t len, int* src, char* statbuf,
                   size_t statlen, int literal) override;
  void zfs_close(platform::zfs_handle* zhp) override;

 private:
  platform::Programs& programs_;
  base::ProcessRunner run_;
};

}  // namespace tarnwick::freebsd
