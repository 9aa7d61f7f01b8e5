#include "jailsvc/read_only.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "platform/programs.h"

namespace tarnwick::jailsvc {
namespace {

constexpr char kUnitSeparator[] = "\x1f";

bool ParserForm(const std::string& program, const std::vector<std::string>& args) {
  return program == platform::kJailPath && args.size() == 4 && args[0] == "-f" && args[2] == "-e" &&
         args[3] == kUnitSeparator;
}

}  // namespace

base::Result<std::string> RunReadOnlyWith(platform::Programs& programs, const base::SteadyClock& steady,
                                          const base::ProcessRunner& run, const std::string& program,
                                          const std::vector<std::string>& args, std::size_t max_output) {
  max_output = std::min(max_output, kReadOnlyOutputLimit);  // a caller may lower the bound, never raise it
  if (!ParserForm(program, args)) {
    return base::Errorf("refusing to run {}: the agent runs only jail(8)'s parser, as jail -f FILE -e SEP", program);
  }
  // Rebuilt from fixed texts and the file alone, so nothing of the caller's
  // list but the file reaches the child.
  std::vector<std::string> argv =
      programs.Argv(platform::kJailPath, {"-f", args[1], "-e", kUnitSeparator});
  base::Command cmd;
  cmd.path = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = {std::string(platform::kProgramEnv)};
  cmd.deadline = steady() + kReadOnlyLimit;
  // Stopped at the first byte past the bound rather than drained to its
  // end: a parser that prints without end must not hold the call for the
  // whole deadline.
  cmd.output_limit = {.max_bytes = max_output, .keep_tail = false, .stop_past = true};
  base::ProcessResult r = run(cmd);
  // A cut export could end inside a jail's line and name a jail wrongly, so
  // more than the bound is a failure, whatever the runner made of it.
  if (r.output_overflow || r.output_truncated || r.output.size() > max_output) {
    return base::Error::Wrap(fmt::format("jail(8) printed more than {} bytes", max_output), base::ErrOutputLimit());
  }
  if (r.error.ok()) return std::move(r.output);
  bool exited_badly = r.started && (r.exit_code > 0 || r.signal != 0);
  std::string stderr_text = base::TrimSpace(r.error_output);
  if (exited_badly && !stderr_text.empty()) {
    return base::Error::Wrap(r.error.message() + ": " + stderr_text, r.error);
  }
  return r.error;
}

base::Result<std::string> RunReadOnly(platform::Programs& programs, const base::SteadyClock& steady,
                                      const std::string& program, const std::vector<std::string>& args) {
  return RunReadOnlyWith(programs, steady, base::RunProcess, program, args);
}

}  // namespace tarnwick::jailsvc
