// The store of the simulated host's state. The whole state of the
// simulated kernel (jails, their processes, mounts, ZFS datasets, interface
// addresses, armed failures, counters) lives in one directory shared by
// every process that uses the simulation, so jails outlive the agent as a
// kernel's would and `jailsim` can change them while the agent runs:
//
//   DIR/lock      flock(2): shared for reads, exclusive for changes
//   DIR/state     the state but for the mount table and the armed failures,
//                 one record per line (written whole, atomically)
//   DIR/mounts    the mount table (mount_table.h): written whole, then each
//                 change appended as a line; written whole again once the
//                 changes outnumber twice the mounts (and 1024 more)
//   DIR/failures  the armed failures (written whole, atomically)
//   DIR/events    the kernel's jail notes, appended in order, "SEQ JID NOTE DATA"
//
// A directory of the first version, whose state file also held the mount
// table and the armed failures ("jailsim-state 1"), is upgraded by the first
// call that finds it, under the exclusive lock: the mount table's and the
// failures' files are written whole from it, then the state file replaced.
//
// The directory is $JAILSIM_DIR, else /var/lib/jailsim; it is created with
// mode 0700 on first use. Every change runs under the exclusive lock: read,
// change in memory, write what changed, append the notes the change
// produced. A process-local lock orders the threads of one process on top of
// the file lock (flock is per open file, not per thread): readers together,
// a change alone. The three parts are apart so that a call reads and writes
// only the part it touches: nmount, unmount and statfs the mount table, a
// program's or a call's check for an armed failure the failures, each
// without reading, copying or writing the rest of the host.
//
// Each store keeps each part it last read or wrote, parsed, with its file's
// identity (device, inode, size, modification time). Every whole write is
// a new file renamed over the old one, so a call that finds the same
// identity under the lock finds the same contents and parses nothing: a
// read costs one stat(2), not a parse of the whole host. The mount table's
// file grows only by appending while its inode stays: a store reads only
// the lines appended since it last looked. A line cut short by a writer
// that died in the middle of it is not applied, and the next change cuts
// it off before appending. The cached files stay open, so their inode
// numbers cannot be handed to newer files while they are kept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sim/mount_table.h"
#include "sim/records.h"

namespace tarnwick::sim {

// The environment variable that chooses the state directory.
inline constexpr const char* kDirEnv = "JAILSIM_DIR";
// The state directory when the variable is unset or empty.
inline constexpr const char* kDefaultDir = "/var/lib/jailsim";

class Store {
 public:
  // A store over `dir`; nothing is touched until the first call.
  explicit Store(std::string dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // `setting` ($JAILSIM_DIR as the entry point read it) made absolute when
  // not empty, else /var/lib/jailsim.
  static std::string DirFor(std::string_view setting);

  const std::string& dir() const { return dir_; }
  std::string events_path() const { return dir_ + "/events"; }

  // Runs `fn` on the state under the exclusive lock, after reaping
  // processes that have ended (and the jails that ends), then writes the
  // state back when it changed and appends the notes produced. The walk of
  // /proc for the jails' descendants is made before the locks are taken
  // (reading a process's environment waits while it forks), so the lock is
  // held only to record; `fn` must not fork, exec or wait either.
  base::Error Update(const std::function<void(State&)>& fn);

  // Runs `fn` on the state as stored, with ended processes (and the jails
  // that ends) reaped in a copy only. The locks are held only to take the
  // stored state; the copy is made, and `fn` runs, on that snapshot with
  // none held. The copy is kept while the file is unchanged and no real
  // process it shows has ended, so a read checks the liveness of the real
  // processes (one /proc read each) but copies and reaps nothing when
  // neither has changed; /proc is walked for descendants only when a
  // recorded process has ended.
  base::Error Read(const std::function<void(const State&)>& fn);

  // Changes the mount table alone under the exclusive lock; `fn` sees the
  // state as stored (not reaped: the host's UUID the ids are drawn from).
  // Only the changes `fn` makes are written, appended to the table's file.
  base::Error UpdateMounts(const std::function<void(const State&, MountTable&)>& fn);
  // Runs `fn`, a look-up that must not block, on the mount table under the
  // shared lock.
  base::Error ReadMounts(const std::function<void(const MountTable&)>& fn);

  // Changes the armed failures alone under the exclusive lock.
  base::Error UpdateFailures(const std::function<void(std::vector<FailureRec>&)>& fn);
  base::Error ReadFailures(const std::function<void(const std::vector<FailureRec>&)>& fn);
  // Consumes an armed failure of `call` (or "call:arg") as TakeArmed does:
  // `err` is its errno, or 0. The failures are looked at under the shared
  // lock first, so a call with none armed (the usual case) writes nothing
  // and costs a stat(2) of the failures' file.
  base::Error TakeFailure(std::string_view call, std::string_view arg, int& err);

  // Update of the three parts in one change (jailsim's commands that
  // change the state and the mounts together).
  base::Error UpdateAll(
      const std::function<void(State&, MountTable&, std::vector<FailureRec>&)>& fn);

 private:
  struct Cache;
  // Each part as its file holds it, loaded again (for the mount table: the
  // lines appended since) when the file changed. Run under the directory's
  // lock with the cache's mutex held.
  base::Error Refresh(Cache& c);
  base::Error RefreshMounts(Cache& c);
  base::Error RefreshFailures(Cache& c);
  // Appends `journal`, the lines of a change already made to the cached
  // table, to the table's file (writes the file whole when there is none,
  // or when it has grown far beyond the table).
  base::Error AppendMounts(Cache& c, const std::string& journal);
  // Writes the failures' file whole and caches it.
  base::Error WriteFailures(Cache& c, std::vector<FailureRec> failures);
  // Writes the state file when the host has never been written.
  base::Error EnsureWritten();
  // Upgrades a directory of the first version, whose state file also held
  // the mount table and the armed failures, under the exclusive lock: the
  // first step of every call, which looks at the state file's first line
  // until it is seen in the current version.
  base::Error Upgrade();
  // The change of Update and UpdateAll; `mounts` and `failures` tell which
  // other parts `fn` is given (null when not).
  base::Error Change(bool mounts, bool failures,
                     const std::function<void(State&, MountTable*, std::vector<FailureRec>*)>& fn);

  std::string dir_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace tarnwick::sim
