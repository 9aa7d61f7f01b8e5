// The simulated kernel's rules for the processes of jails: which recorded
// processes still run, which jails their ending removes, and what removal
// does to them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/records.h"

namespace tarnwick::sim {

// Whether a real process recorded with `start` is still running (not a
// zombie), and the start time of a running process (0 when gone).
bool ProcessAlive(int pid, uint64_t start);
uint64_t ProcessStart(int pid);

// The environment variable that marks a real process, and every process it
// starts, as a process of a jail of one simulated host: "JID:DIR", DIR the
// state directory. A process entering a jail (jexec, a console shell,
// jail_attach) gets it; its children inherit it whatever process group or
// session they move to and however often they fork, as a jail's
// descendants stay in the jail on FreeBSD. A child started with an emptied
// environment loses it: the one way out the kernel does not have.
inline constexpr const char* kJailEnv = "JAILSIM_JAIL";
std::string JailMarker(int jid, std::string_view dir);

// What one walk of /proc found: every running process with its start
// time, and those that carry the marker of a jail of the walked state
// directory (as real process records).
struct ProcScan {
  std::unordered_map<int, uint64_t> running;
  std::vector<ProcRec> marked;
};

// Walks /proc for the processes of a state directory's jails. A walk reads
// the environment of processes it has not seen before, and reading another
// process's memory waits while that process forks or execs: so a walk runs
// outside the store's locks, never under them. It remembers what it read
// per process (by start time and command name, which an exec changes), so
// a later walk reads only the environments of new processes. Thread-safe.
class MarkerScan {
 public:
  ProcScan Run(std::string_view dir);

 private:
  struct Seen {
    uint64_t start = 0;
    std::string comm;
    int jid = 0;
  };
  std::mutex mu_;
  std::unordered_map<int, Seen> seen_;
};

// Whether some jail of `s` has had a real process: only then can a process
// carry one of its markers, and only then is /proc looked through.
bool AnyAttached(const State& s);

// Records every process of `scan` whose jail (live or dying) exists and
// that is not recorded yet as a real process.
void Adopt(State& s, const ProcScan& scan);

// Removes ended real processes. A process `scan` (when given) found running
// with the recorded start time counts as running without another look; the
// others are looked up in /proc.
void DropEnded(State& s, const ProcScan* scan);

// Whether ReapJails would remove a live jail: one without "persist" and
// without a process.
bool EndsAJail(const State& s);

// Removes live jails without "persist" that have no process left, and drops
// dying jails nothing holds any more. A process still running in a dying
// jail is killed again: one that was started after the removal's kill (a
// fork racing it) cannot outlive the jail.
void ReapJails(State& s);

// DropEnded without a scan, then ReapJails.
void Reap(State& s);

// Removes a live jail as jail_remove does: kills its real processes, drops
// the others, posts FB_NOTE_JAIL_REMOVE, and leaves it dying while something
// holds it.
void RemoveJail(State& s, JailRec& j);

}  // namespace tarnwick::sim
