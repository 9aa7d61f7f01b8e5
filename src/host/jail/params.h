// Jail parameters: how a definition becomes the ordered list of named values
// that the kernel is handed when a jail is created, and the one conversion
// back that the jail lister needs (the raw IPv4 address value).
//
// The list is built fresh for every call and belongs to the caller. Nothing
// here checks the definition (creation validates it first) and nothing here
// touches the host, so everything is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/jail_definition.h"

namespace tarnwick::host::jail {

// One named text value: a kernel jail parameter, or a mount option (an empty
// value is then an option without a value).
struct Param {
  std::string name;
  std::string value;

  friend bool operator==(const Param&, const Param&) = default;
};

// The parameters of a definition, in the order the kernel receives them:
// name, path, host.hostname, persist, vnet, ip4.addr, ip6.addr, the set
// allow.* flags (sorted by name), sysvmsg, sysvsem, sysvshm, enforce_statfs,
// children.max, securelevel, devfs_ruleset. Unset flags and empty or absent
// values send nothing, so the kernel's defaults stay. Never fails.
std::vector<Param> DefinitionToParams(const model::JailDefinition& definition);

// ---- for tests ----
namespace detail {

// One permission flag of a definition: its field, its JSON key and the
// kernel parameter it stands for.
struct AllowFlag {
  bool model::JailDefinition::*field;
  std::string_view json_key;  // "allowMlock"
  std::string_view param;     // "allow.mlock"
};

// The nineteen flags in the definition's field order.
std::span<const AllowFlag> AllowFlags();

// The allow.* parameters of the flags that are set, each "true", sorted by
// parameter name in plain byte order.
std::vector<Param> AllowParams(const model::JailDefinition& definition);

}  // namespace detail

}  // namespace tarnwick::host::jail
