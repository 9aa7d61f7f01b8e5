// The descriptors the process keeps for its own work. The jail watcher, the
// stores, the audit trail and the commands the agent runs need theirs
// however many clients come, so what is opened on a client's behalf
// (connections, consoles) stays below a ceiling: the soft limit on open
// descriptors less a reserve (a quarter of a low limit instead).
#pragma once

#include <sys/resource.h>

namespace tarnwick::base {

inline constexpr rlim_t kReservedDescriptors = 256;

// The lowest descriptor number that what is opened on a client's behalf
// may not hold. Read at every call, so a limit changed while serving counts
// at once.
int DescriptorCeiling();

// Whether `n` more descriptors can be opened now below the ceiling: takes
// them (the lowest free numbers, as the system gives) and gives them back.
bool RoomBelowCeiling(int n);

}  // namespace tarnwick::base
