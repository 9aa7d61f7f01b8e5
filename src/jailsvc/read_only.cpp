#include "jailsvc/read_only.h"

#include "base/text.h"
#include "platform/programs.h"

namespace tarnwick::jailsvc {
namespace {

constexpr char kUnitSeparator[] = "\x1f";

bool parserForm(const std::string& program, const std::vector<std::string>& args) {
  return program == platform::kJailPath && args.size() == 4 && args[0] == "-f" && args[2] == "-e" &&
         args[3] == kUnitSeparator;
}

}  // namespace

base::Result<std::string> RunReadOnlyWith(const base::ProcessRunner& run, const std::string& program,
                                          const std::vector<std::string>& args) {
  if (!parserForm(program, args)) {
    return base::Errorf("refusing to run {}: the agent runs only jail(8)'s parser, as jail -f FILE -e SEP", program);
  }
  // Rebuilt from fixed texts and the file alone, so nothing of the caller's
  // list but the file reaches the child.
  std::vector<std::string> argv =
      platform::DefaultPrograms().Argv(platform::kJailPath, {"-f", args[1], "-e", kUnitSeparator});
  base::Command cmd;
  cmd.path = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = {std::string(platform::kProgramEnv)};
  cmd.deadline = std::chrono::steady_clock::now() + kReadOnlyLimit;
  base::ProcessResult r = run(cmd);
  if (r.error.ok()) return std::move(r.output);
  bool exited_badly = r.started && (r.exit_code > 0 || r.signal != 0);
  std::string stderr_text = base::TrimSpace(r.error_output);
  if (exited_badly && !stderr_text.empty()) {
    return base::Error::Wrap(r.error.message() + ": " + stderr_text, r.error);
  }
  return r.error;
}

base::Result<std::string> RunReadOnly(const std::string& program, const std::vector<std::string>& args) {
  return RunReadOnlyWith(base::RunProcess, program, args);
}

}  // namespace tarnwick::jailsvc
