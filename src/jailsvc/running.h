// Whether a jail runs, and under which kernel name, for the name or jail id
// a caller gave.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "jailsvc/kernel.h"

namespace tarnwick::jailsvc {

// The kernel name of the running jail named exactly `id`, else of the one
// whose jail id written in canonical decimal is `id` (`id` itself when that
// jail has no name); the empty text when none runs. Fails only when the
// kernel listing fails, with its error unchanged.
base::Result<std::string> RunningName(Kernel& kernel, std::string_view id);

}  // namespace tarnwick::jailsvc
