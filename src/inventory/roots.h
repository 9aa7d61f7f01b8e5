// The root facts of the inventory's items: the userland release installed in
// each jail root and the bytes its dataset uses, read under a concurrency
// limit and a time limit per root.
//
// Reads run on lane threads, at most kRootReadSlots per snapshot, each taking
// the next item itself; the snapshot's own thread only watches each read's
// time limit, which starts when the read starts (not while the item waits
// for a lane). A read that overruns is abandoned, not stopped: its lane keeps
// running detached and owns everything it touches (its copy of the item, the
// reader, the shared board), so nothing it uses goes away when the call has
// answered, and what it finds is discarded; a new lane takes its place.
// Until such a read ends, the process-wide record of overrunning reads makes
// every later snapshot report that root as in progress instead of reading it
// again. That record's lock is a leaf: held only for map and flag updates,
// never while reading or while another lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "inventory/merge.h"

namespace tarnwick::inventory {

// Reads the facts of one jail root. Implementations must allow concurrent
// calls; a call may block (a stalled file system), which the snapshot
// survives by abandoning it.
class RootReader {
 public:
  virtual ~RootReader() = default;
  // The "used" bytes of the dataset mounted at the root.
  virtual base::Result<uint64_t> DiskUsed(const std::string& root) const = 0;
  // The base system release installed in the root.
  virtual base::Result<std::string> Userland(const std::string& root) const = 0;
  // Called as a snapshot starts, before its first read: may begin what
  // every read will share, and must return at once without waiting for it.
  virtual void Prepare() const {}
};

// How many roots one snapshot reads at the same time.
inline constexpr int kRootReadSlots = 8;
// How long one root read may delay the answer.
inline constexpr std::chrono::seconds kRootReadLimit{5};

inline constexpr std::string_view kNoRootPath = "the jail has no root path";
inline constexpr std::string_view kNoUserland = "the jail root reported no userland release";
inline constexpr std::string_view kRootReadInProgress = "a read of this jail root is already in progress";

// Fills the root facts of every item, reading at most kRootReadSlots roots at
// once, each within `limit`. Returns when every item has its facts or its
// reason; never fails.
void DescribeRoots(std::vector<Jail>& items, std::shared_ptr<const RootReader> reader,
                   std::chrono::nanoseconds limit);

namespace detail {

// Whether an overrun read of `path` is still running.
bool RootReadStuck(const std::string& path);

// One overrun read of `path` has ended.
void ClearRootStuck(const std::string& path);

}  // namespace detail

}  // namespace tarnwick::inventory
