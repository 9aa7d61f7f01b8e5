// The simulated kernel's rules for the processes of jails: which recorded
// processes still run, which jails their ending removes, and what removal
// does to them.
#pragma once

#include <cstdint>

#include "platform/sim/records.h"

namespace tarnwick::platform::sim {

// Whether a real process recorded with `start` is still running (not a
// zombie), and the start time of a running process (0 when gone).
bool ProcessAlive(int pid, uint64_t start);
uint64_t ProcessStart(int pid);

// Removes ended real processes; removes live jails without "persist" that
// have no process left, and drops dying jails nothing holds any more.
void Reap(State& s);

// Removes a live jail as jail_remove does: kills its real processes, drops
// the others, posts NOTE_JAIL_REMOVE, and leaves it dying while something
// holds it.
void RemoveJail(State& s, JailRec& j);

}  // namespace tarnwick::platform::sim
