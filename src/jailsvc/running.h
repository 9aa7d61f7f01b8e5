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

// Whether a running jail is named exactly `name`; jail ids play no part. For
// a definition's own jail: one named by digits runs with that jail id, so a
// jail holding the id under another name is some other jail. Fails only when
// the kernel listing fails, with its error unchanged.
base::Result<bool> RunsNamed(Kernel& kernel, std::string_view name);

}  // namespace tarnwick::jailsvc
