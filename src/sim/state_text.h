// The text form of the simulated host's state file: a first line
// "jailsim-state 1", then one record per line, its fields separated by one
// blank and percent-encoded (an empty field is "-"), so any text survives.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "sim/records.h"

namespace tarnwick::sim {

std::string Encode(const State& s);
// Refuses, with the line number, a file that is not a state file, an
// unknown record and a malformed one; never crashes on any input.
base::Result<State> Decode(std::string_view text);

}  // namespace tarnwick::sim
