// The host programs as FreeBSD runs them: every command line unchanged, for
// tests whose runner never starts the program named.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/programs.h"

namespace tarnwick::testutil {

class PlainPrograms final : public platform::Programs {
 public:
  std::vector<std::string> Argv(std::string_view program, const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

}  // namespace tarnwick::testutil
