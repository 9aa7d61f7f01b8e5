// The host programs the jail layer runs, ifconfig and jexec, started
// directly (never through a shell) with argument lists built from checked
// values, and the production wiring of a Host.
#include "base/process.h"
#include "base/text.h"
#include "host/jail/host.h"
#include "platform/programs.h"

namespace tarnwick::hostsys::jail {
namespace {

// jexec -l gives the command inside the jail a clean environment of its own.
base::Command programCommand(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = platform::DefaultPrograms().Argv(program, args);
  base::Command cmd;
  cmd.path = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = {std::string(platform::kProgramEnv)};
  cmd.merge_output = true;
  return cmd;
}

}  // namespace

RunOutcome runIfconfig(const std::vector<std::string>& args) {
  base::ProcessResult r = base::RunProcess(programCommand(platform::kIfconfigPath, args));
  return {base::TrimSpace(r.output), r.error};
}

RunOutcome runJexec(std::chrono::steady_clock::time_point deadline, const std::string& jail,
                    const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"-l", "--", jail};
  args.insert(args.end(), argv.begin(), argv.end());
  base::Command cmd = programCommand(platform::kJexecPath, args);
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

HostDeps HostDeps::System() {
  HostDeps d;
  d.jails = &platform::DefaultJails();
  d.mounts = &platform::DefaultMounts();
  d.files = &platform::DefaultFiles();
  d.run_ifconfig = runIfconfig;
  d.alias_present = aliasPresent;
  d.run_jexec = runJexec;
  d.now = [] { return std::chrono::steady_clock::now(); };
  return d;
}

}  // namespace tarnwick::hostsys::jail
