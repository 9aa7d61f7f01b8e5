/*
 * Builds an argv whose first element is the program path, followed by the caller's arguments in
 * order.
 */
#include "freebsd/programs.h"

namespace tarnwick::freebsd {

std::vector<std::string> SystemPrograms::Argv(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace tarnwick::freebsd
