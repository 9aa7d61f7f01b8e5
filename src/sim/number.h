// Whole-text number parsing for the simulated host's own files and /proc.
#pragma once

#include <charconv>
#include <string_view>

namespace tarnwick::sim {

// Parses all of `s` as a decimal number of type T into `out`; false when
// `s` is empty, holds anything else, or does not fit T.
template <typename T>
bool ParseNum(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace tarnwick::sim
