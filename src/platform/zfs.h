// The read-only ZFS walk, in the shapes of libzfs and libzfs_core: open the
// library, iterate the root datasets of every imported pool, and for each
// dataset read its name, type and properties and iterate its child file
// systems and its snapshots. Only what the dataset listing reads is here.
//
// Handles given to an iterator callback belong to the callback, which
// closes each with zfs_close. Calls may come from any thread, but the
// system serialises its walks itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::platform {

struct libzfs_handle;  // the library handle (opaque)
struct zfs_handle;     // one dataset (opaque)

using zfs_iter_f = int (*)(zfs_handle* zhp, void* data);

// zfs_get_type bits.
inline constexpr int FB_ZFS_TYPE_FILESYSTEM = 1;
inline constexpr int FB_ZFS_TYPE_SNAPSHOT = 2;
inline constexpr int FB_ZFS_TYPE_VOLUME = 4;

// Properties.
inline constexpr int FB_ZFS_PROP_USED = 2;
inline constexpr int FB_ZFS_PROP_AVAILABLE = 3;
inline constexpr int FB_ZFS_PROP_MOUNTPOINT = 13;

class Zfs {
 public:
  virtual ~Zfs() = default;

  // 0, or non-zero when the library cannot be set up (no ZFS on the host).
  virtual int libzfs_core_init() = 0;
  // The library handle, or null when ZFS cannot be opened. Kept for the
  // life of the process (never closed).
  virtual libzfs_handle* libzfs_init() = 0;

  // Calls `func` with the root dataset of every imported pool, in the
  // host's order (not sorted). Returns 0, or the first non-zero answer of `func`, or -1
  // with errno when the pool list cannot be read.
  virtual int zfs_iter_root(libzfs_handle* hdl, zfs_iter_f func, void* data) = 0;
  // Calls `func` with each child file system or volume of `zhp`, in the
  // order of the kernel's hash table (neither by name nor by creation:
  // callers sort what they show); same returns.
  virtual int zfs_iter_filesystems(zfs_handle* zhp, zfs_iter_f func, void* data) = 0;
  // Calls `func` with each snapshot of `zhp`, in hash order as the
  // children; `simple`,
  // `min_txg` and `max_txg` as libzfs takes them (0 = no bound).
  virtual int zfs_iter_snapshots(zfs_handle* zhp, int simple, zfs_iter_f func, void* data,
                                 uint64_t min_txg, uint64_t max_txg) = 0;

  // The full dataset name ("pool/a/b", "pool/a@snap"); valid until zfs_close.
  virtual const char* zfs_get_name(zfs_handle* zhp) = 0;
  // ZFS_TYPE_* of the dataset.
  virtual int zfs_get_type(zfs_handle* zhp) = 0;
  // A numeric property (FB_ZFS_PROP_USED, FB_ZFS_PROP_AVAILABLE); 0 when unknown.
  virtual uint64_t zfs_prop_get_int(zfs_handle* zhp, int prop) = 0;
  // A property as text into `buf` (`len` bytes), formatted unless
  // `literal`; `src` and `statbuf` may be null. 0, or -1 when the property
  // does not apply (the mount point of a snapshot or a volume). A file
  // system without a mount point of its own inherits its parent's with its
  // own name added ("/jails" gives its child "web" "/jails/web").
  virtual int zfs_prop_get(zfs_handle* zhp, int prop, char* buf, size_t len, int* src,
                           char* statbuf, size_t statlen, int literal) = 0;
  virtual void zfs_close(zfs_handle* zhp) = 0;
};

}  // namespace tarnwick::platform
