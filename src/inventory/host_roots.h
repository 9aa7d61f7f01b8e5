// The host's jail-root reader for one snapshot: the root reader of the host
// layer, whose dataset look-ups all answer from one ZFS listing, begun on a
// thread of its own as the snapshot starts (or else at the first look-up).
//
// The host layer finds a root's "used" bytes by walking every dataset of
// every pool, and serialises those walks; asked once per root, a host of N
// jails costs N whole walks, one after another. One walk per snapshot gives
// every root the same figures at the cost of one, and begun early it runs
// while the snapshot reads its other sources instead of holding up the first
// root reads. Nothing outlives the snapshot but a listing still running: a
// new reader (and listing) is made for each.
//
// Thread-safe: look-ups wait for the listing while it is made. Owned through
// shared pointers, so an abandoned root read, or the listing's own thread,
// keeps it alive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "host/rootfs/rootfs.h"
#include "inventory/roots.h"
#include "model/volume.h"

namespace tarnwick::inventory {

// Every dataset of the host, in walk order.
using DatasetLister = std::function<base::Result<std::vector<model::Volume>>()>;

// The used bytes of every dataset by its name, as the host layer answers
// them, from one listing by `list` shared by all look-ups.
class DatasetTable {
 public:
  explicit DatasetTable(DatasetLister list) : list_(std::move(list)) {}

  // Makes the listing unless it is made; a look-up meanwhile waits for it.
  void List();
  // The used bytes of one dataset, listing first when nothing is listed.
  base::Result<uint64_t> Used(const std::string& dataset);

 private:
  void ListLocked();

  DatasetLister list_;
  std::mutex mu_;
  std::optional<std::variant<std::map<std::string, int64_t>, base::Error>> listed_;
};

namespace detail {
// A look-up over one new table, listing at the first call.
std::function<base::Result<uint64_t>(const std::string&)> DatasetUsedFrom(DatasetLister list);
}  // namespace detail

class HostRoots final : public RootReader {
 public:
  // Reads roots through `deps`, with dataset sizes from one listing by
  // `list` (replacing the look-up `deps` has).
  HostRoots(host::rootfs::Deps deps, DatasetLister list);

  base::Result<uint64_t> DiskUsed(const std::string& root) const override { return reader_.DiskUsed(root); }
  base::Result<std::string> Userland(const std::string& root) const override { return reader_.Userland(root); }
  // Begins the dataset listing on a detached thread that owns the table.
  void Prepare() const override;

 private:
  std::shared_ptr<DatasetTable> table_;
  host::rootfs::Reader reader_;
};

}  // namespace tarnwick::inventory
