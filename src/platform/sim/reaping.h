// The simulated kernel's rules for the processes of jails: which recorded
// processes still run, which jails their ending removes, and what removal
// does to them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sim/records.h"

namespace tarnwick::platform::sim {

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

// Records every running process that carries the marker of a jail of `dir`
// (live or dying) and is not recorded yet as a real process of that jail.
// Looks through /proc only when some jail has had a real process.
void AdoptDescendants(State& s, std::string_view dir);

// Removes ended real processes; removes live jails without "persist" that
// have no process left, and drops dying jails nothing holds any more. A
// process still running in a dying jail is killed again: one that was
// started after the removal's kill (a fork racing it) cannot outlive the
// jail.
void Reap(State& s);

// Removes a live jail as jail_remove does: kills its real processes, drops
// the others, posts NOTE_JAIL_REMOVE, and leaves it dying while something
// holds it.
void RemoveJail(State& s, JailRec& j);

}  // namespace tarnwick::platform::sim
