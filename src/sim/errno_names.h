// Errno names, as `jailsim fail` takes them and `jailsim show` prints them.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::sim {

// Parses an errno name ("ENOENT") or number; 0 when unknown.
int ErrnoFromName(std::string_view name);
// The name of an errno value ("ENOENT"), or its number as text.
std::string ErrnoName(int err);

}  // namespace tarnwick::sim
