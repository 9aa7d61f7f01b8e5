#include "inventory/host_roots.h"

#include <system_error>
#include <thread>
#include <utility>


namespace tarnwick::inventory {
namespace {

host::rootfs::Deps WithTable(host::rootfs::Deps deps, const std::shared_ptr<DatasetTable>& table) {
  deps.dataset_used = [table](const std::string& dataset) { return table->Used(dataset); };
  return deps;
}

}  // namespace

void DatasetTable::List() {
  std::lock_guard lock(mu_);
  ListLocked();
}

void DatasetTable::ListLocked() {
  if (listed_) return;
  base::Result<std::vector<model::Volume>> got = list_();
  if (!got) {
    listed_ = got.error();
    return;
  }
  // The walk lists a dataset before its snapshots and children; the first
  // record of a name is the one the host layer would find.
  std::map<std::string, int64_t> used;
  for (const model::Volume& v : *got) used.emplace(v.meta.name, v.used_bytes);
  listed_ = std::move(used);
}

base::Result<uint64_t> DatasetTable::Used(const std::string& dataset) {
  if (dataset.empty()) return base::Error::New("zfs: the dataset has no name");
  std::lock_guard lock(mu_);
  ListLocked();
  if (const base::Error* err = std::get_if<base::Error>(&*listed_)) return *err;
  const auto& used = std::get<std::map<std::string, int64_t>>(*listed_);
  auto it = used.find(dataset);
  if (it == used.end()) return base::Error::New("zfs: no such dataset");
  if (it->second < 0) return base::Error::New("zfs: the used property is negative");
  return static_cast<uint64_t>(it->second);
}

namespace detail {

std::function<base::Result<uint64_t>(const std::string&)> DatasetUsedFrom(DatasetLister list) {
  auto table = std::make_shared<DatasetTable>(std::move(list));
  return [table](const std::string& dataset) { return table->Used(dataset); };
}

}  // namespace detail

HostRoots::HostRoots(host::rootfs::Deps deps, DatasetLister list)
    : table_(std::make_shared<DatasetTable>(std::move(list))), reader_(WithTable(std::move(deps), table_)) {}

void HostRoots::Prepare() const {
  // Detached, as an abandoned root read is: a listing that stalls holds up
  // only the look-ups that need it, each within its root's time limit.
  try {
    std::thread([table = table_] { table->List(); }).detach();
  } catch (const std::system_error&) {
    // No thread: the first look-up lists.
  }
}

}  // namespace tarnwick::inventory
