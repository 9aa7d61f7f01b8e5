// The only way the jail service starts jail(8): its configuration parser,
// exported as one line per jail, and nothing else. The inventory and the
// Bastille reader take RunReadOnly as their program runner, so however a
// caller's request is built, jail(8) can never create or remove a jail.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/programs.h"

namespace tarnwick::jailsvc {

// How long one parser run may take before it is killed.
inline constexpr std::chrono::seconds kReadOnlyLimit{10};

// The most of the parser's standard output that is read: room for a
// jail.conf of many thousands of jails. A caller may ask for less.
inline constexpr std::size_t kReadOnlyOutputLimit = 16 << 20;

// Runs "/usr/sbin/jail -f FILE -e <0x1F>" when the program and arguments
// are exactly that form (FILE is passed on unexamined) and returns what it
// wrote to standard output; refuses any other call without starting
// anything. Standard output is read up to kReadOnlyOutputLimit bytes: the
// first byte past it stops the parser and the call fails with "jail(8)
// printed more than N bytes" (wrapping base::ErrOutputLimit), never with a
// cut export that looks whole. Any other failed run returns no output; its
// error is the run's own text, followed by ": " and the trimmed standard
// error when it exited badly and wrote some.
// The program's command line is the platform's `programs` form of it; its
// deadline is kReadOnlyLimit after the time `steady` (the platform's steady
// clock) gives.
base::Result<std::string> RunReadOnly(platform::Programs& programs, const base::SteadyClock& steady,
                                      const std::string& program, const std::vector<std::string>& args);

// As RunReadOnly, through `run` (the seam tests replace), reading at most
// `max_output` bytes of standard output (a larger ask keeps
// kReadOnlyOutputLimit).
base::Result<std::string> RunReadOnlyWith(platform::Programs& programs, const base::SteadyClock& steady,
                                          const base::ProcessRunner& run, const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::size_t max_output = kReadOnlyOutputLimit);

}  // namespace tarnwick::jailsvc
