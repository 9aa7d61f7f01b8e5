// The jail service's resource report for the agent's heartbeat, identity
// and registration documents: how many jails run, and the first few names.
#pragma once

#include "agent/report.h"
#include "jailsvc/kernel.h"

namespace tarnwick::jailsvc {

// How many names the report samples.
inline constexpr size_t kResourceSamples = 8;

// Counts {"jail": running jails} and samples {"jail": the first names in
// list order}. A failed listing is logged and gives an empty report. Made
// afresh on every call.
agent::ResourceReport ResourcesFrom(Kernel& kernel);

}  // namespace tarnwick::jailsvc
