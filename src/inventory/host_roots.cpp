#include "inventory/host_roots.h"

#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <utility>

#include "host/zfs/zfs.h"

namespace tarnwick::state {
namespace {

// The used bytes of every dataset, or why they could not be listed.
class DatasetTable {
 public:
  explicit DatasetTable(DatasetLister list) : list_(std::move(list)) {}

  // As the host layer answers for one dataset from its own listing.
  base::Result<uint64_t> Used(const std::string& dataset) {
    if (dataset.empty()) return base::Error::New("zfs: the dataset has no name");
    std::lock_guard lock(mu_);
    if (!listed_) {
      base::Result<std::vector<domain::Volume>> got = list_();
      if (got) {
        // The walk lists a dataset before its snapshots and children; the
        // first record of a name is the one the host layer would find.
        std::map<std::string, int64_t> used;
        for (const domain::Volume& v : *got) used.emplace(v.meta.name, v.used_bytes);
        listed_ = std::move(used);
      } else {
        listed_ = got.error();
      }
    }
    if (const base::Error* err = std::get_if<base::Error>(&*listed_)) return *err;
    const auto& used = std::get<std::map<std::string, int64_t>>(*listed_);
    auto it = used.find(dataset);
    if (it == used.end()) return base::Error::New("zfs: no such dataset");
    if (it->second < 0) return base::Error::New("zfs: the used property is negative");
    return static_cast<uint64_t>(it->second);
  }

 private:
  DatasetLister list_;
  std::mutex mu_;
  std::optional<std::variant<std::map<std::string, int64_t>, base::Error>> listed_;
};

rootfs::Deps withTable(rootfs::Deps deps, DatasetLister list) {
  deps.dataset_used = datasetUsedFrom(std::move(list));
  return deps;
}

}  // namespace

std::function<base::Result<uint64_t>(const std::string&)> datasetUsedFrom(DatasetLister list) {
  auto table = std::make_shared<DatasetTable>(std::move(list));
  return [table](const std::string& dataset) { return table->Used(dataset); };
}

HostRoots::HostRoots()
    : HostRoots(rootfs::Deps::System(), [] { return hostsys::zfs::ListDatasets(""); }) {}

HostRoots::HostRoots(rootfs::Deps deps, DatasetLister list) : reader_(withTable(std::move(deps), std::move(list))) {}

}  // namespace tarnwick::state
