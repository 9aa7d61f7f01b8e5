#include "host/zfs/zfs.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::host::zfs {
namespace {

constexpr size_t kMountpointLen = 8192;

struct Walk {
  platform::Zfs& zfs;
  Lister& lister;
};

// Visits one dataset: reports it, then its child file systems (each with
// its own snapshots), then its own snapshots. Always answers 0 so the
// iteration goes on.
int VisitDataset(platform::zfs_handle* zhp, void* data) {
  Walk& w = *static_cast<Walk*>(data);
  const char* name = w.zfs.zfs_get_name(zhp);
  uint64_t used = w.zfs.zfs_prop_get_int(zhp, platform::FB_ZFS_PROP_USED);
  uint64_t avail = w.zfs.zfs_prop_get_int(zhp, platform::FB_ZFS_PROP_AVAILABLE);
  std::vector<char> mountpoint(kMountpointLen, '\0');
  if (w.zfs.zfs_prop_get(zhp, platform::FB_ZFS_PROP_MOUNTPOINT, mountpoint.data(), mountpoint.size(), nullptr, nullptr,
                         0, 0) != 0) {
    mountpoint[0] = '\0';
  }
  mountpoint.back() = '\0';
  int type = w.zfs.zfs_get_type(zhp);
  const char* type_text = (type & platform::FB_ZFS_TYPE_VOLUME)     ? "volume"
                          : (type & platform::FB_ZFS_TYPE_SNAPSHOT) ? "snapshot"
                                                                 : "filesystem";
  w.lister.AddDataset(name ? name : "", mountpoint.data(), used, avail, type_text);
  if (type & platform::FB_ZFS_TYPE_FILESYSTEM) {
    (void)w.zfs.zfs_iter_filesystems(zhp, VisitDataset, data);
  }
  if (!(type & platform::FB_ZFS_TYPE_SNAPSHOT)) {
    (void)w.zfs.zfs_iter_snapshots(zhp, 0, VisitDataset, data, 0, 0);
  }
  w.zfs.zfs_close(zhp);
  return 0;
}

// The key that orders records as a depth-first walk with siblings in name
// order: "/" and "@" become the two lowest bytes, below every character a
// dataset name may hold, so a dataset comes before its children ("a" <
// "a/b"), all of them before its snapshots ("a/z" < "a@s"), and all of a
// dataset's descendants before its next sibling ("a/b/c" < "a/bc").
std::string WalkKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c == '/') c = '\x01';
    if (c == '@') c = '\x02';
  }
  return key;
}

}  // namespace

void Lister::AddDataset(const char* name, const char* mountpoint, uint64_t used, uint64_t avail, const char* type) {
  model::Volume v;
  v.meta.id = v.meta.name = name;
  v.type = std::string_view(type) == "volume" ? "zvol" : "zfs-dataset";
  v.size_bytes = static_cast<int64_t>(used + avail);
  v.used_bytes = static_cast<int64_t>(used);
  double size = static_cast<double>(used) + static_cast<double>(avail);
  v.usage_percent = used + avail == 0 ? 0 : static_cast<double>(used) / size * 100;
  v.mountpoint = mountpoint;
  v.health = "healthy";
  v.pool = v.meta.name.substr(0, v.meta.name.find('/'));
  collected_.push_back(std::move(v));
}

int Lister::tarnwk_list_datasets() {
  if (handle_ == nullptr) {
    if (zfs_.libzfs_core_init() != 0) return -1;
    handle_ = zfs_.libzfs_init();
    if (handle_ == nullptr) return -1;
  }
  Walk walk{zfs_, *this};
  return zfs_.zfs_iter_root(handle_, VisitDataset, &walk);
}

base::Result<std::vector<model::Volume>> Lister::ListDatasets(const std::string& prefix) {
  std::lock_guard lock(zfs_mu_);
  collected_.clear();
  if (int rc = tarnwk_list_datasets(); rc != 0) return base::Errorf("zfs: list datasets failed (rc={})", rc);
  std::vector<model::Volume> out;
  out.reserve(collected_.size());
  for (const model::Volume& v : collected_) {
    const std::string& n = v.meta.name;
    if (prefix.empty() || n == prefix ||
        (n.size() > prefix.size() && n.starts_with(prefix) && (n[prefix.size()] == '/' || n[prefix.size()] == '@'))) {
      out.push_back(v);
    }
  }
  // FreeBSD walks children and snapshots in the order of its hash tables,
  // which changes from host to host: the listing sorts what it shows.
  std::sort(out.begin(), out.end(), [](const model::Volume& a, const model::Volume& b) {
    return WalkKey(a.meta.name) < WalkKey(b.meta.name);
  });
  return out;
}

}  // namespace tarnwick::host::zfs
