// The store of the simulated host's state. The whole state of the
// simulated kernel (jails, their processes, mounts, ZFS datasets, interface
// addresses, armed failures, counters) lives in one directory shared by
// every process that uses the simulation, so jails outlive the agent as a
// kernel's would and `jailsim` can change them while the agent runs:
//
//   DIR/lock    flock(2): shared for reads, exclusive for changes
//   DIR/state   the state, one record per line (written atomically)
//   DIR/events  the kernel's jail notes, appended in order, "SEQ JID NOTE DATA"
//
// The directory is $JAILSIM_DIR, else /var/lib/jailsim; it is created with
// mode 0700 on first use. Every change runs under the exclusive lock: read,
// change in memory, write the state file whole, append the notes the change
// produced. A process-local lock orders the threads of one process on top of
// the file lock (flock is per open file, not per thread): readers together,
// a change alone.
//
// Each store keeps the state it last read or wrote, parsed, with the state
// file's identity (device, inode, size, modification time). Every write is a
// new file renamed over the old one, so a call that finds the same identity
// under the lock finds the same contents and parses nothing: a read costs
// one stat(2), not a parse of the whole host. The cached file stays open, so
// its inode number cannot be handed to a newer state file while it is kept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/sim/records.h"

namespace tarnwick::platform::sim {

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

  // Consumes an armed failure of `call` (or "call:arg") as State::Fail
  // does: `err` is its errno, or 0. The failures are looked at under the
  // shared lock first, so a call with none armed (the usual case) writes
  // nothing and costs a read.
  base::Error TakeFailure(std::string_view call, std::string_view arg, int& err);

 private:
  struct Cache;
  // The cached state as the file holds it, loaded again when the file's
  // identity changed. Runs under the directory's lock.
  base::Error Refresh(Cache& c);

  std::string dir_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace tarnwick::platform::sim
