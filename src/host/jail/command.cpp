/*
 * Checks a jail name and command, then runs the command inside the jail through the given runner,
 * turning a timeout or a failed run into an error that names the program.
 */
#include "host/jail/command.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "base/time.h"
#include "model/jail_definition.h"

namespace tarnwick::host::jail {
namespace {

const RE2& DigitsPattern() {
  static const RE2 pattern("^[0-9]+$");
  return pattern;
}

}  // namespace

base::Error RunInJail(const JexecRunner& run, const base::SteadyClock& now, const std::string& jail,
                      const std::vector<std::string>& argv, std::chrono::seconds limit) {
  if (argv.empty()) return {};
  const std::string& program = argv.front();
  // All-digit names are refused because jexec would read them as a jail id, so "42" never reaches
  // the runner.
  if (!model::ValidJailName(jail) || RE2::FullMatch(jail, DigitsPattern())) {
    return base::Errorf("refusing to run {}: {} is not a plain jail name", program, base::Quote(jail));
  }
  if (base::Error err = model::ValidateCommand(argv)) return base::Wrapf(err, "refusing to run it");
  const auto deadline = now() + limit;
  RunOutcome out = run(deadline, jail, argv);
  // The deadline is checked before the run's own error, so a run that overran reports only the
  // timeout, without output.
  if (now() >= deadline) return base::Errorf("{} did not finish within {}", program, base::FormatDuration(limit));
  if (out.error) return base::Errorf("{}: {}: {}", program, out.error.message(), out.output);
  return {};
}

}  // namespace tarnwick::host::jail
