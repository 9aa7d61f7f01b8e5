// The simulated kernel's table of jail parameters: names, types, sizes and
// defaults, and the three forms a value takes: the text libjail imports
// ("true", "192.0.2.10,192.0.2.11"), the binary layout of jail.h that
// crosses the system-call boundary, and the canonical text the state keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::sim {

struct ParamDef {
  std::string_view name;
  int type;                // JPT_*
  size_t size;             // string buffer size; 0 for other types
  std::string_view deflt;  // canonical default for a new jail ("" = none kept)
  bool readonly;           // only the kernel sets it
};

// The parameter named `name`, or its "no" form for booleans ("nopersist",
// "allow.nomount"), which sets *negated. Null when unknown.
const ParamDef* FindParam(std::string_view name, bool* negated);

// Converts imported text to the binary layout. False with `errmsg` set
// (libjail's wording) when the text does not fit the type. A boolean's
// binary value is that of the name the record was made with: 1 for
// "nopersist" means not persistent.
bool ImportText(const ParamDef& def, std::string_view text, std::string& binary,
                std::string& errmsg);

// Converts a binary value to canonical text, of the plain name (`negated`:
// the record was made with the "no" name). False with `errmsg` when the
// length does not fit the type.
bool CanonicalFromBinary(const ParamDef& def, bool negated, const void* data, size_t len,
                         std::string& canonical, std::string& errmsg);

// Converts canonical text to the binary layout (strings NUL-terminated).
std::string BinaryFromCanonical(const ParamDef& def, std::string_view canonical);

// The addresses of a canonical address list ("a,b"), none for "".
std::vector<std::string> SplitList(std::string_view canonical);

}  // namespace tarnwick::sim
