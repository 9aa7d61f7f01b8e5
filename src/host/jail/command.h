// In-jail commands: a definition's start and stop commands, run inside the
// jail with /usr/sbin/jexec under a time limit, keeping only the last 4096
// bytes of what they print.
//
// Jail names and commands are checked before anything runs: the name must be
// a plain jail name that is not all digits (jexec would read digits as a jail
// id), and the command must pass the definition's command rule. The program
// runs directly, never through a shell. Each call runs on the caller's thread
// and holds no lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "host/jail/alias.h"

namespace tarnwick::host::jail {

// Limits of the start and stop commands.
inline constexpr std::chrono::seconds kStartCommandTimeout{300};
inline constexpr std::chrono::seconds kStopCommandTimeout{120};

// Bytes of a command's output that are kept (its last ones), however much
// it prints.
inline constexpr size_t kCommandTailBytes = 4096;

// The file-creation mask a command in a jail starts with: FreeBSD's default
// login class's.
inline constexpr mode_t kJailUmask = 022;


// Runs "/usr/sbin/jexec -l -- JAIL ARGV..." until it ends or `deadline`
// passes (then the child is killed), with empty standard input and both
// output streams in one tail. Output is the kept tail.
using JexecRunner = std::function<RunOutcome(std::chrono::steady_clock::time_point deadline,
                                              const std::string& jail, const std::vector<std::string>& argv)>;

// The runner of the real program, through the platform's programs and the
// process runner with both
// streams merged into a tail of kCommandTailBytes and a 2-second drain after
// the child exits, so a daemon it leaves holding the output cannot hold the
// start until the deadline.
RunOutcome RunJexec(platform::Programs& programs, std::chrono::steady_clock::time_point deadline,
                    const std::string& jail, const std::vector<std::string>& argv);

// Runs `argv` inside the jail within `limit`. An empty command does nothing.
// Refusals: "refusing to run %s: %q is not a plain jail name", "refusing to
// run it: %w" (the command rule's error). A run still going at the deadline
// fails with "%s did not finish within %s" (no output); any other failed run
// with "%s: %v: %s" carrying the kept output.
base::Error RunInJail(const JexecRunner& run, const base::SteadyClock& now, const std::string& jail,
                      const std::vector<std::string>& argv, std::chrono::seconds limit);

}  // namespace tarnwick::host::jail
