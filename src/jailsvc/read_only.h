// The only way the jail service starts jail(8): its configuration parser,
// exported as one line per jail, and nothing else. The inventory and the
// Bastille reader take RunReadOnly as their program runner, so however a
// caller's request is built, jail(8) can never create or remove a jail.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace tarnwick::jailsvc {

// How long one parser run may take before it is killed.
inline constexpr std::chrono::seconds kReadOnlyLimit{10};

// Runs "/usr/sbin/jail -f FILE -e <0x1F>" when the program and arguments
// are exactly that form (FILE is passed on unexamined) and returns what it
// wrote to standard output; refuses any other call without starting
// anything. A failed run returns no output; its error is the run's own
// text, followed by ": " and the trimmed standard error when it exited
// badly and wrote some.
base::Result<std::string> RunReadOnly(const std::string& program, const std::vector<std::string>& args);

// As RunReadOnly, through `run` (the seam tests replace).
base::Result<std::string> RunReadOnlyWith(const base::ProcessRunner& run, const std::string& program,
                                          const std::vector<std::string>& args);

}  // namespace tarnwick::jailsvc
