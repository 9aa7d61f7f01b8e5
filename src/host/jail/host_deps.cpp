// The host programs the jail layer runs, ifconfig and jexec, started
// directly (never through a shell) with argument lists built from checked
// values, and the wiring of a Host over the platform bundle.
#include "base/process.h"
#include "base/text.h"
#include "host/jail/host.h"
#include "host/kern/kern.h"
#include "platform/programs.h"

namespace tarnwick::host::jail {
namespace {

// jexec -l gives the command inside the jail a clean environment of its own.
base::Command ProgramCommand(platform::Programs& programs, std::string_view program,
                            const std::vector<std::string>& args) {
  std::vector<std::string> argv = programs.Argv(program, args);
  base::Command cmd;
  cmd.path = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = {std::string(platform::kProgramEnv)};
  cmd.merge_output = true;
  return cmd;
}

}  // namespace

RunOutcome RunIfconfig(platform::Programs& programs, const std::vector<std::string>& args) {
  base::ProcessResult r = base::RunProcess(ProgramCommand(programs, platform::kIfconfigPath, args));
  return {base::TrimSpace(r.output), r.error};
}

RunOutcome RunJexec(platform::Programs& programs, std::chrono::steady_clock::time_point deadline,
                    const std::string& jail, const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"-l", "--", jail};
  args.insert(args.end(), argv.begin(), argv.end());
  base::Command cmd = ProgramCommand(programs, platform::kJexecPath, args);
  // A jail's commands start with FreeBSD's default login-class mask, as its
  // services expect, not with the agent's own 077; whatever jexec itself
  // applies then comes on top.
  cmd.umask = kJailUmask;
  cmd.output_limit = {kCommandTailBytes, true};
  cmd.deadline = deadline;
  cmd.wait_delay = std::chrono::seconds(2);
  base::ProcessResult r = base::RunProcess(cmd);
  return {std::move(r.output), r.error};
}

HostDeps HostDeps::Over(const platform::Platform& platform) {
  HostDeps d;
  d.jails = platform.jails;
  d.mounts = platform.mounts;
  d.files = platform.files;
  platform::Programs* programs = platform.programs;
  platform::Interfaces* interfaces = platform.interfaces;
  d.run_ifconfig = [programs](const std::vector<std::string>& args) { return RunIfconfig(*programs, args); };
  d.alias_present = [interfaces](const IfaceAlias& a) { return detail::AddressOnInterface(*interfaces, a); };
  d.boot = [sysctl = platform.sysctl] { return kern::BootTime(*sysctl); };
  d.run_jexec = [programs](std::chrono::steady_clock::time_point deadline, const std::string& jail,
                           const std::vector<std::string>& argv) { return RunJexec(*programs, deadline, jail, argv); };
  d.now = platform.time.steady;
  return d;
}

}  // namespace tarnwick::host::jail
