// The host's jail-root reader for one snapshot: the root reader of the host
// layer, whose dataset look-ups all answer from one ZFS listing taken at the
// first look-up of the snapshot.
//
// The host layer finds a root's "used" bytes by walking every dataset of
// every pool, and serialises those walks; asked once per root, a host of N
// jails costs N whole walks, one after another. One walk per snapshot gives
// every root the same figures at the cost of one. Nothing outlives the
// snapshot: a new reader (and listing) is made for each.
//
// Thread-safe: the first look-up lists while later ones wait for it. Owned
// through shared pointers, so an abandoned root read keeps it alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/rootfs/rootfs.h"
#include "inventory/roots.h"
#include "model/volume.h"

namespace tarnwick::state {

// Every dataset of the host, in walk order.
using DatasetLister = std::function<base::Result<std::vector<domain::Volume>>()>;

// The used bytes of a dataset by its name, as the host layer answers them,
// from one listing by `list` made at the first call and shared by all.
std::function<base::Result<uint64_t>(const std::string&)> datasetUsedFrom(DatasetLister list);

class HostRoots final : public RootReader {
 public:
  // Over the host's own files, mounts and ZFS.
  HostRoots();
  HostRoots(rootfs::Deps deps, DatasetLister list);

  base::Result<uint64_t> DiskUsed(const std::string& root) const override { return reader_.DiskUsed(root); }
  base::Result<std::string> Userland(const std::string& root) const override { return reader_.Userland(root); }

 private:
  rootfs::Reader reader_;
};

}  // namespace tarnwick::state
