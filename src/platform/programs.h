// The host programs the system runs as child processes, and how each is
// reached on this host. Callers build the argument list FreeBSD's program
// takes and run what `Argv` returns with the process runner (base/process.h):
// deadlines, kills, exit statuses and output are those of a real child.
//
// On FreeBSD `Argv` is the program and its arguments unchanged. On Linux the
// four programs below do not exist, so they are served by the simulated
// host's command, which acts as the program named after "exec-as":
//   /sbin/ifconfig IFACE inet|inet6 ADDR[/LEN] alias|-alias
//   /usr/sbin/jexec [-l] [--] JAIL [COMMAND ARG...]
//   /usr/sbin/jail -f FILE -e SEP
//   /sbin/sysctl -n NAME...
// Those print FreeBSD's messages to standard error and exit with FreeBSD's
// statuses (see src/sim/README.md). Any other program is run as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

inline constexpr std::string_view kIfconfigPath = "/sbin/ifconfig";
inline constexpr std::string_view kJexecPath = "/usr/sbin/jexec";
inline constexpr std::string_view kJailPath = "/usr/sbin/jail";
inline constexpr std::string_view kSysctlPath = "/sbin/sysctl";
inline constexpr std::string_view kShellPath = "/bin/sh";
// zfs(8), whose scriptable listing serves the ZFS walk on FreeBSD.
inline constexpr std::string_view kZfsPath = "/sbin/zfs";

// The whole environment the host programs are given: the system's own
// search path and nothing of the agent's environment, which may hold its
// token. It also keeps their messages, which callers read, in the default
// locale.
inline constexpr std::string_view kProgramEnv = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";

class Programs {
 public:
  virtual ~Programs() = default;

  // The full argument vector (element 0 is the executable's path) that
  // runs `program` with `args` on this host. Never empty.
  virtual std::vector<std::string> Argv(std::string_view program,
                                        const std::vector<std::string>& args) = 0;
};

}  // namespace tarnwick::platform
