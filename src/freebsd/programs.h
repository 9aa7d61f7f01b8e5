// The host programs on FreeBSD: each is run at its own path with the
// arguments its caller built (platform/programs.h).
#pragma once

#include "platform/programs.h"

namespace tarnwick::freebsd {

class SystemPrograms : public platform::Programs {
 public:
  std::vector<std::string> Argv(std::string_view program, const std::vector<std::string>& args) override;
};

}  // namespace tarnwick::freebsd
