// The text form of the simulated host's files: a first line naming the
// file and its version ("jailsim-state 2", "jailsim-failures 1"), then one
// record per line, its fields separated by one blank and percent-encoded
// (an empty field is "-"), so any text survives. The mount table's form is
// in mount_table.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sim/records.h"

namespace tarnwick::sim {

// Appends one field to a record line (after a blank unless the line is
// empty): percent-encoded, an empty field as "-".
void AppendField(std::string& out, std::string_view v);
// The fields of one record line, decoded; false when one is malformed.
bool SplitFields(std::string_view line, std::vector<std::string>& fields);
// A mount's seven fields (fsid0 fsid1 type from on rdonly busy) from
// `fields[first]` on, the tail of every record that holds a mount; false
// unless exactly those fields follow and both ids are numbers.
bool ReadMountFields(const std::vector<std::string>& fields, size_t first, MountRec& m);

// The state file: everything but the mount table and the armed failures.
std::string Encode(const State& s);
// Refuses, with the line number, a file that is not a state file (one of
// another version with a text that names it), an unknown record and a
// malformed one; never crashes on any input.
base::Result<State> Decode(std::string_view text);

// A state file of the first version ("jailsim-state 1") also held the
// mount table (its mounts in mount order and its id counter) and the armed
// failures, which have files of their own since; the store upgrades such a
// directory when it opens it.
struct FirstVersionParts {
  int32_t next_fsid = 1;
  std::vector<MountRec> mounts;
  std::vector<FailureRec> failures;
};
// Whether `text` begins as a state file of the first version.
bool IsFirstVersion(std::string_view text);
// Reads a state file of the first version: the state, and in `parts` what
// has files of its own now. Refuses what Decode refuses (two mounts with
// one file-system id too); never crashes on any input.
base::Result<State> DecodeFirstVersion(std::string_view text, FirstVersionParts& parts);

// The file of armed failures, in the order they were armed.
std::string EncodeFailures(const std::vector<FailureRec>& failures);
base::Result<std::vector<FailureRec>> DecodeFailures(std::string_view text);

}  // namespace tarnwick::sim
