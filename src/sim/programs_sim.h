// The FreeBSD programs of the simulated host, run by `jailsim exec-as
// PROGRAM ARGS...` (see programs.h): each takes the arguments after the
// program's name, writes what the program would print and returns its exit
// status. They answer with FreeBSD's messages (README.md lists them).
#pragma once

#include <string>
#include <vector>

#include "sim/state.h"

namespace tarnwick::sim {

struct ProgramOutput {
  int status = 0;
  std::string out;
  std::string err;
};

// /sbin/ifconfig: no arguments or -a lists every interface; IFACE lists
// one; IFACE inet|inet6 ADDR[/LEN] alias|-alias adds or removes an address.
ProgramOutput RunIfconfig(Store& store, const std::vector<std::string>& args);

// /sbin/sysctl [-n] NAME...: kern.hostuuid, security.jail.jailed,
// kern.hostname, kern.ostype, kern.osrelease.
ProgramOutput RunSysctl(Store& store, const std::vector<std::string>& args);

// /usr/sbin/jail [-f FILE] -e SEP: the export of the configuration file
// (default /etc/jail.conf, "-" for standard input). Only the export is
// simulated: any other use fails with the usage text.
ProgramOutput RunJail(Store& store, const std::vector<std::string>& args);

// /usr/sbin/jexec [-l] [-u USER | -U USER] [--] JAIL [COMMAND ARG...]:
// records this process in the jail, changes to the jail's root directory,
// with -l sets the login environment and changes to the user's home inside
// the jail (failing when it is missing), and replaces this process by the
// command ($SHELL -i when none is given). Returns only on failure.
ProgramOutput RunJexec(Store& store, const std::vector<std::string>& args);

}  // namespace tarnwick::sim
