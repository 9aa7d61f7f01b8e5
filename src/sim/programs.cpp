// The host programs on the simulated host: the four FreeBSD programs are
// served by the jailsim command, which is told the state directory on its
// command line, so it acts on the same host whatever environment the
// runner gives the child.
#include "sim/host.h"

#ifndef TARNWICK_JAILSIM_PATH
#define TARNWICK_JAILSIM_PATH "jailsim"
#endif

namespace tarnwick::sim {

std::string SimPrograms::JailsimFor(std::string_view setting) {
  return setting.empty() ? std::string(TARNWICK_JAILSIM_PATH) : std::string(setting);
}

std::vector<std::string> SimPrograms::Argv(std::string_view program,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (program == platform::kIfconfigPath || program == platform::kJexecPath ||
      program == platform::kJailPath || program == platform::kSysctlPath) {
    argv = {jailsim_, "--dir", store_.dir(), "exec-as", std::string(program)};
  } else {
    argv = {std::string(program)};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace tarnwick::sim
