// The merge of what the inventory read into its items: one item per jail
// name, with a state saying how the definitions (agent store, jail.conf) and
// the kernel's prisons agree, the facts known about the jail, whether the
// verdict rests on a source that could not be read, and the lifecycle
// actions that make sense for it now.
//
// Pure: reads nothing, never fails, safe for concurrent use. Unreadable
// sources arrive as problems and show in the items as `unverified`
// (definitions not all read), "unknown" (kernel not read), an absent process
// count, and in the completeness flag.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "inventory/definition.h"
#include "model/kernel_jail.h"

namespace tarnwick::inventory {

// The state of one item.
using State = std::string;
inline constexpr std::string_view kDefined = "defined";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kRunningEmpty = "running-empty";
inline constexpr std::string_view kUnmanagedRunning = "unmanaged-running";
inline constexpr std::string_view kDying = "dying";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kUnknown = "unknown";

// The source name of a failed kernel listing; the only problem that makes
// the kernel count as unread.
inline constexpr std::string_view kKernelSource = "kernel (jail_get)";

// One source that could not be read.
struct Problem {
  std::string source;
  std::string detail;
  bool hides_jails = false;  // the failure may hide jails from the answer

  friend bool operator==(const Problem&, const Problem&) = default;
};

// One inventory item.
struct Jail {
  std::string name;
  State state;
  int jid = 0;
  std::string path;
  std::string hostname;
  std::vector<std::string> ip4;
  std::optional<int64_t> processes;  // absent when counts are not known
  std::vector<int> dying_jids;
  bool unverified = false;
  std::vector<Origin> origins;
  std::vector<std::string> sources;
  // The root facts, filled after the merge.
  std::string userland;
  std::string userland_unknown;
  std::optional<uint64_t> disk_used_bytes;
  std::string disk_unknown;
  std::vector<std::string> actions;

  friend bool operator==(const Jail&, const Jail&) = default;
};

// Process counts by jail id.
using ProcessCountMap = std::map<int, int>;  // the same table the kernel reader returns

// What the merge (and a snapshot) hands back.
struct Inventory {
  std::vector<Jail> items;        // sorted by name; never absent
  std::vector<Problem> problems;  // as given
  bool complete = true;           // no problem may hide a jail
};

// Folds definitions (agent ones first, then jail.conf ones), kernel prisons
// (in jail id order, dying ones included), process counts (absent when not
// known) and the problems met into items.
Inventory Merge(const std::vector<Definition>& definitions, const std::vector<model::KernelJail>& prisons,
                const std::optional<ProcessCountMap>& counts, std::vector<Problem> problems);

// The JSON forms of the answer: declared key order, empty keys left out as
// the answer's reader expects ("actions" always written).
base::json::Value ToJson(const Jail& item);
base::json::Value ToJson(const Problem& problem);

}  // namespace tarnwick::inventory
