// The simulated host's state and its store. The whole state of the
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

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::platform::sim {

// The environment variable that chooses the state directory.
inline constexpr const char* kDirEnv = "JAILSIM_DIR";
// The state directory when the variable is unset or empty.
inline constexpr const char* kDefaultDir = "/var/lib/jailsim";

struct JailRec {
  int jid = 0;
  std::string name;
  std::string path;
  bool dying = false;
  // A removed jail that stays dying until released (as one held by a socket).
  bool hold = false;
  // Every other parameter, by name, as canonical text (params.h).
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* Param(std::string_view key) const;
  void SetParam(const std::string& key, const std::string& value);
};

struct ProcRec {
  int pid = 0;
  int jid = 0;
  // A real Linux process (jexec, a console shell) rather than one added by
  // jailsim; real ones are alive while /proc shows them with `start`.
  bool real = false;
  uint64_t start = 0;  // start time in clock ticks since boot (/proc/PID/stat)
  std::string cmd;
};

struct MountRec {
  int32_t fsid0 = 0;
  int32_t fsid1 = 0;
  std::string type;
  std::string from;
  std::string on;
  bool rdonly = false;
  bool busy = false;
};

struct DatasetRec {
  std::string name;
  std::string type;  // "filesystem", "volume" or "snapshot"
  uint64_t used = 0;
  uint64_t avail = 0;
  std::string mountpoint;  // "" when it has none (snapshots, volumes)
};

struct AddrRec {
  std::string iface;
  std::string family;  // "inet" or "inet6"
  std::string addr;    // canonical address, "/" and the prefix length
};

struct FailureRec {
  std::string call;  // "jail_remove", or "call:argument" ("kevent:0")
  int err = 0;
  int skip = 0;      // matching calls that still succeed before it fires
  bool always = false;
};

// One kernel jail note: `jid` is the registration it is for (0 = the host).
struct EventRec {
  int64_t seq = 0;
  int jid = 0;
  uint32_t note = 0;
  int64_t data = 0;
};

struct State {
  int next_jid = 1;
  int32_t next_fsid = 1;
  int next_pid = 90000;   // ids of processes added by jailsim
  int64_t seq = 0;        // sequence number of the last note
  int host_procs = 1;     // processes of the host itself (jail id 0)
  int grow_by = 0;        // the process table shows this many more processes ...
  int grow_times = 0;     // ... to each of this many next reads (not size queries)
  int jailed = 0;         // security.jail.jailed
  std::string hostuuid;   // kern.hostuuid
  std::vector<JailRec> jails;       // in jail id order (the store sorts them)
  std::vector<ProcRec> procs;
  std::vector<MountRec> mounts;     // in mount order (the last stacks on top)
  std::vector<DatasetRec> datasets;
  std::vector<std::string> ifaces;  // interface names
  std::vector<AddrRec> addrs;
  std::vector<FailureRec> failures;

  // Notes produced by the change in progress; written to the event log
  // when the change is committed (not part of the state file).
  std::vector<EventRec> new_events;

  // Appends a note and numbers it.
  void Post(int jid, uint32_t note, int64_t data);

  // The live (not dying) jail with this id or name, or null.
  JailRec* LiveByJid(int jid);
  const JailRec* LiveByJid(int jid) const;
  JailRec* LiveByName(std::string_view name);
  const JailRec* LiveByName(std::string_view name) const;
  JailRec* ByJid(int jid);
  const JailRec* ByJid(int jid) const;

  // Consumes an armed failure for `call` (or "call:arg" when `arg` is not
  // empty): the errno to fail with, or 0.
  int Fail(std::string_view call, std::string_view arg = {});
  // Whether a failure is armed for `call` (or "call:arg"), counting one
  // that lets some calls pass first: Fail would consume or count it down.
  bool Armed(std::string_view call, std::string_view arg = {}) const;
};

// The state of a host never used before: no jails, the interfaces lo0
// (127.0.0.1/8, ::1/128) and em0, one host process, a random host UUID.
State NewHost();

// The text form of the state file and its reader; exposed for tests.
std::string Encode(const State& s);
base::Result<State> Decode(std::string_view text);

// Whether a real process recorded with `start` is still running (not a
// zombie), and the start time of a running process (0 when gone).
bool ProcessAlive(int pid, uint64_t start);
uint64_t ProcessStart(int pid);

class Store {
 public:
  // A store over `dir`; nothing is touched until the first call.
  explicit Store(std::string dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // $JAILSIM_DIR, else /var/lib/jailsim.
  static std::string DefaultDir();
  // The store of DefaultDir(), chosen when first asked for.
  static Store& Default();

  const std::string& dir() const { return dir_; }
  std::string events_path() const { return dir_ + "/events"; }

  // Runs `fn` on the state under the exclusive lock, after reaping
  // processes that have ended (and the jails that ends), then writes the
  // state back when it changed and appends the notes produced.
  base::Error Update(const std::function<void(State&)>& fn);

  // Runs `fn` under the shared lock on the state as stored, with ended
  // processes (and the jails that ends) reaped in a copy only. The copy is
  // kept while the file is unchanged and no real process it shows has
  // ended, so a read checks the liveness of the real processes (one /proc
  // read each) but copies and reaps nothing when neither has changed.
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

// Removes ended real processes; removes live jails without "persist" that
// have no process left, and drops dying jails nothing holds any more.
void Reap(State& s);

// Removes a live jail as jail_remove does: kills its real processes, drops
// the others, posts NOTE_JAIL_REMOVE, and leaves it dying while something
// holds it.
void RemoveJail(State& s, JailRec& j);

// Parses an errno name ("ENOENT") or number; 0 when unknown.
int ErrnoFromName(std::string_view name);
// The name of an errno value ("ENOENT"), or its number as text.
std::string ErrnoName(int err);

}  // namespace tarnwick::platform::sim
