// The host's ZFS datasets, read only: a walk over every dataset and
// snapshot of every imported pool, filtered by a name prefix.
//
// One Lister serves the process (the jail service makes it over the
// platform's ZFS and shares it); its lock serialises whole
// calls, so the list the walk's visitor appends to and the lazily opened
// library handle are never touched by two walks at once. The handle is
// kept for the life of the process once opened; a failed open is tried
// again by the next call. Every call walks everything, whatever the prefix.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/volume.h"
#include "platform/zfs.h"

namespace tarnwick::host::zfs {

class Lister {
 public:
  explicit Lister(platform::Zfs& zfs) : zfs_(zfs) {}
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;

  // The datasets named `prefix`, below it ("prefix/...") or its snapshots
  // ("prefix@..."), in walk order (depth first: a dataset, its children,
  // then its own snapshots) with siblings and snapshots in name order,
  // whatever order the host walked them in; every dataset for an empty
  // prefix. Fails with "zfs: list datasets failed (rc=%d)".
  base::Result<std::vector<model::Volume>> ListDatasets(const std::string& prefix);

  // Builds one record from what the walk read and appends it to the list
  // being collected. Called by the walk's visitor.
  void AddDataset(const char* name, const char* mountpoint, uint64_t used, uint64_t avail, const char* type);

 private:
  int tarnwk_list_datasets();

  platform::Zfs& zfs_;
  std::mutex zfs_mu_;
  std::vector<model::Volume> collected_;
  platform::libzfs_handle* handle_ = nullptr;
};

}  // namespace tarnwick::host::zfs
