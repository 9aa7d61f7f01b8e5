// The ZFS walk of the simulated host over the datasets of the state. One
// zfs_iter_root reads the state once; every handle of that walk shares the
// dataset list it read, so a walk sees one consistent moment.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/host.h"

namespace tarnwick::platform {

struct libzfs_handle {};

struct zfs_handle {
  std::shared_ptr<const std::vector<sim::DatasetRec>> all;
  size_t index = 0;
  const sim::DatasetRec& rec() const { return (*all)[index]; }
};

}  // namespace tarnwick::platform

namespace tarnwick::sim {
namespace {

int TypeBits(const std::string& type) {
  if (type == "volume") return platform::FB_ZFS_TYPE_VOLUME;
  if (type == "snapshot") return platform::FB_ZFS_TYPE_SNAPSHOT;
  return platform::FB_ZFS_TYPE_FILESYSTEM;
}

// FNV-1a of a dataset name: the order the walk serves datasets in.
uint64_t NameHash(const std::string& name) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Calls `func` with a fresh handle for each index, stopping at the first
// non-zero answer. The datasets come in the order of a hash of their
// names, as FreeBSD's kernel lists children and snapshots in the order of
// its hash table: never sorted, so a listing that forgets to sort shows.
int Visit(const std::shared_ptr<const std::vector<DatasetRec>>& all, std::vector<size_t> indexes,
          platform::zfs_iter_f func, void* data) {
  std::sort(indexes.begin(), indexes.end(),
            [&](size_t a, size_t b) { return NameHash((*all)[a].name) < NameHash((*all)[b].name); });
  for (size_t i : indexes) {
    auto* h = new platform::zfs_handle{all, i};
    if (int rc = func(h, data)) return rc;
  }
  return 0;
}

// The mount point property of a file system: its own, or, when it has
// none set, its parent's with its own last name component added; a pool's
// root dataset without one is mounted at "/" and the pool's name.
std::string Mountpoint(const std::vector<DatasetRec>& all, const DatasetRec& d) {
  if (!d.mountpoint.empty()) return d.mountpoint;
  size_t slash = d.name.rfind('/');
  if (slash == std::string::npos) return "/" + d.name;
  const std::string parent_name = d.name.substr(0, slash);
  const std::string own = d.name.substr(slash + 1);
  for (const DatasetRec& p : all) {
    if (p.name != parent_name) continue;
    std::string inherited = Mountpoint(all, p);
    return inherited == "/" ? "/" + own : inherited + "/" + own;
  }
  return "/" + d.name;
}

}  // namespace

SimZfs::SimZfs(Store& store) : store_(store) {}
SimZfs::~SimZfs() = default;

int SimZfs::libzfs_core_init() {
  return Injected(store_, "libzfs_core_init") ? -1 : 0;
}

platform::libzfs_handle* SimZfs::libzfs_init() {
  if (Injected(store_, "libzfs_init")) return nullptr;
  std::lock_guard<std::mutex> guard(mu_);
  if (!handle_) handle_ = std::make_unique<platform::libzfs_handle>();
  return handle_.get();
}

int SimZfs::zfs_iter_root(platform::libzfs_handle* hdl, platform::zfs_iter_f func, void* data) {
  if (!hdl || !func) {
    errno = EINVAL;
    return -1;
  }
  if (int err = Injected(store_, "zfs_iter_root")) {
    errno = err;
    return -1;
  }
  auto all = std::make_shared<std::vector<DatasetRec>>();
  base::Error e = store_.Read([&](const State& s) { *all = s.datasets; });
  if (e) return StoreFailure(e, false);
  std::vector<size_t> roots;
  for (size_t i = 0; i < all->size(); ++i) {
    const std::string& n = (*all)[i].name;
    if (n.find('/') == std::string::npos && n.find('@') == std::string::npos) roots.push_back(i);
  }
  return Visit(all, std::move(roots), func, data);
}

int SimZfs::zfs_iter_filesystems(platform::zfs_handle* zhp, platform::zfs_iter_f func, void* data) {
  if (!zhp || !func) {
    errno = EINVAL;
    return -1;
  }
  const std::string prefix = zhp->rec().name + "/";
  std::vector<size_t> children;
  for (size_t i = 0; i < zhp->all->size(); ++i) {
    const DatasetRec& d = (*zhp->all)[i];
    if (d.type == "snapshot" || d.name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest(d.name);
    rest.remove_prefix(prefix.size());
    if (!rest.empty() && rest.find('/') == std::string_view::npos &&
        rest.find('@') == std::string_view::npos) {
      children.push_back(i);
    }
  }
  return Visit(zhp->all, std::move(children), func, data);
}

int SimZfs::zfs_iter_snapshots(platform::zfs_handle* zhp, int simple, platform::zfs_iter_f func,
                               void* data, uint64_t min_txg, uint64_t max_txg) {
  (void)simple;
  (void)min_txg;
  (void)max_txg;
  if (!zhp || !func) {
    errno = EINVAL;
    return -1;
  }
  const std::string prefix = zhp->rec().name + "@";
  std::vector<size_t> snaps;
  for (size_t i = 0; i < zhp->all->size(); ++i) {
    const DatasetRec& d = (*zhp->all)[i];
    if (d.type == "snapshot" && d.name.compare(0, prefix.size(), prefix) == 0) snaps.push_back(i);
  }
  return Visit(zhp->all, std::move(snaps), func, data);
}

const char* SimZfs::zfs_get_name(platform::zfs_handle* zhp) {
  return zhp ? zhp->rec().name.c_str() : "";
}

int SimZfs::zfs_get_type(platform::zfs_handle* zhp) { return zhp ? TypeBits(zhp->rec().type) : 0; }

uint64_t SimZfs::zfs_prop_get_int(platform::zfs_handle* zhp, int prop) {
  if (!zhp) return 0;
  const DatasetRec& d = zhp->rec();
  if (prop == platform::FB_ZFS_PROP_USED) return d.used;
  // A snapshot has no space of its own to offer.
  if (prop == platform::FB_ZFS_PROP_AVAILABLE) return d.type == "snapshot" ? 0 : d.avail;
  return 0;
}

int SimZfs::zfs_prop_get(platform::zfs_handle* zhp, int prop, char* buf, size_t len, int* src,
                         char* statbuf, size_t statlen, int literal) {
  (void)literal;
  if (!zhp || !buf || len == 0) return -1;
  const DatasetRec& d = zhp->rec();
  std::string value;
  if (prop == platform::FB_ZFS_PROP_MOUNTPOINT) {
    if (d.type != "filesystem") return -1;
    value = Mountpoint(*zhp->all, d);
  } else if (prop == platform::FB_ZFS_PROP_USED) {
    value = std::to_string(d.used);
  } else if (prop == platform::FB_ZFS_PROP_AVAILABLE) {
    value = std::to_string(zfs_prop_get_int(zhp, prop));
  } else {
    return -1;
  }
  if (value.size() + 1 > len) return -1;
  std::memcpy(buf, value.c_str(), value.size() + 1);
  if (src) *src = 0;
  if (statbuf && statlen > 0) statbuf[0] = '\0';
  return 0;
}

void SimZfs::zfs_close(platform::zfs_handle* zhp) { delete zhp; }

}  // namespace tarnwick::sim
