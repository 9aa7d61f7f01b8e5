// The jail definition: what the definition store writes, what the parameter
// builder turns into kernel parameters and what the jail tools decode from
// their arguments, with the rules a definition must meet before any of them
// acts on it.
//
// ToJson writes the keys in the order of the fields below and Decode reads
// them back, so a stored definition round-trips byte for byte. Validation
// never changes the record. The accepted IPC modes, mount types and the
// name pattern are built once and only read afterwards, so everything here
// is safe from any thread; a record itself belongs to its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tarnwick::model {

// Most arguments a command (program included) may have.
inline constexpr size_t kMaxCommandArgs = 64;
// Longest argument of a command, in bytes.
inline constexpr size_t kMaxCommandArgBytes = 4096;

// Whether `name` has the form of a jail's name: a letter or digit, then
// letters, digits, "_", "." or "-", and nothing else (no trailing newline).
bool ValidJailName(std::string_view name);

// One extra mount of a definition.
struct JailMount {
  std::string type;    // "nullfs" or "devfs"
  std::string source;  // host path, nullfs only
  std::string target;  // absolute path inside the jail
  bool read_only = false;

  // The first rule the mount breaks, or the empty error.
  base::Error Validate() const;

  // {"type", "source"?, "target", "readOnly"?}
  base::json::Value ToJson() const;
  static base::Error Decode(const base::json::Value& v, JailMount& out);

  friend bool operator==(const JailMount&, const JailMount&) = default;
};

// The definition of one jail. Each allow_* flag maps onto the kernel's
// allow.* parameter of the same name.
struct JailDefinition {
  std::string name;
  std::string root;  // absolute host path of the jail root
  std::string hostname;
  bool persist = false;
  bool vnet = false;
  std::vector<std::string> ip4;  // address entries in text form
  std::vector<std::string> ip6;
  std::vector<JailMount> mounts;
  bool allow_mlock = false;
  bool allow_sysvipc = false;
  bool allow_raw_sockets = false;
  bool allow_socket_af = false;
  bool allow_chflags = false;
  bool allow_quotas = false;
  bool allow_set_hostname = false;
  bool allow_reserved_ports = false;
  bool allow_mount = false;
  bool allow_mount_devfs = false;
  bool allow_mount_nullfs = false;
  bool allow_mount_tmpfs = false;
  bool allow_mount_fdescfs = false;
  bool allow_mount_procfs = false;
  bool allow_mount_linprocfs = false;
  bool allow_mount_linsysfs = false;
  bool allow_mount_zfs = false;
  bool allow_vmm = false;
  bool allow_nfsd = false;
  std::string sysvmsg;  // "", "inherit", "new" or "disable"
  std::string sysvsem;
  std::string sysvshm;
  std::optional<int64_t> enforce_statfs;  // 0 to 2
  std::optional<int64_t> children_max;
  std::optional<int64_t> secure_level;
  std::optional<int64_t> devfs_ruleset;
  std::vector<std::string> exec_start;  // run inside the jail after creation
  std::vector<std::string> exec_stop;   // run inside the jail before removal

  // The first rule the definition breaks, or the empty error. Mount and
  // command errors are wrapped, so the inner error stays reachable.
  base::Error Validate() const;

  // Keys in field order; "name", "root" and "persist" always written, the
  // optional integers whenever present (0 included), the rest only when not
  // empty.
  base::json::Value ToJson() const;
  // Reads a definition with the usual record rules (exact key, then without
  // regard to letter case; null leaves a scalar as it was and makes a list
  // or optional integer absent; a wrong type is an error). Fields whose key
  // is absent keep their value in `out`.
  static base::Error Decode(const base::json::Value& v, JailDefinition& out);

  friend bool operator==(const JailDefinition&, const JailDefinition&) = default;
};

// Checks a program-and-arguments list; an empty list (no command) is valid.
base::Error ValidateCommand(const std::vector<std::string>& argv);

}  // namespace tarnwick::model
