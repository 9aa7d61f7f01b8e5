// The inputs of one inventory snapshot and the snapshot itself: the agent's
// definition store, the jail(8) configuration (/etc/jail.conf and the
// ".conf" files of /etc/jail.conf.d, exported by jail(8)'s own parser), the
// kernel's prisons and process counts, merged, then every jail root read.
//
// Every outside effect goes through a field of Sources, so the snapshot's
// logic runs against replacements. A source that cannot be read never fails
// the snapshot: it becomes a named problem, and the other sources still
// answer. Nothing is cached; each snapshot reads every source afresh. Any
// number of snapshots may run at once, each on its caller's thread with its
// own root-read lanes (see roots.h) and up to kExportSlots jail(8) runs; the
// runner must allow concurrent calls. The store, the jail(8) configuration
// and the kernel are read at the same time, the first two on helper threads;
// the root reader is prepared before them.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/result.h"
#include "inventory/definition.h"
#include "inventory/merge.h"
#include "inventory/roots.h"
#include "model/jail_definition.h"
#include "model/kernel_jail.h"

namespace tarnwick::inventory {

// The kernel's side. Implementations must allow concurrent calls.
class KernelReader {
 public:
  virtual ~KernelReader() = default;
  // Every prison in jail id order, dying ones included.
  virtual base::Result<std::vector<model::KernelJail>> Prisons() = 0;
  // Processes per jail id.
  virtual base::Result<ProcessCountMap> ProcessCounts() = 0;
};

// The agent's own definition store, read only.
class DefinitionLister {
 public:
  virtual ~DefinitionLister() = default;
  virtual base::Result<std::vector<model::JailDefinition>> List() = 0;
};

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself; a link to a directory is not one
};

inline constexpr std::string_view kJailProgram = "/usr/sbin/jail";
// How many configuration files are exported at the same time.
inline constexpr size_t kExportSlots = 8;
inline constexpr std::string_view kStoreSource = "agent definition store";
inline constexpr std::string_view kJailConfSource = "jail.conf";
inline constexpr std::string_view kCountsSource = "process counts (kern.proc)";
inline constexpr std::string_view kNotRootText =
    "the agent is not running as root, so the process table may not show every process and counts are not "
    "reported; run the agent as root to report them";
inline constexpr std::string_view kNoKernelText = "no kernel reader was configured";
inline constexpr std::string_view kNoRootReaderText = "jail roots are not read: no root reader was configured";

struct Sources {
  // The inventory only ever asks for jail(8)'s parser.
  base::OutputRunner run;
  // Shared: an abandoned root read keeps its reader alive.
  std::shared_ptr<KernelReader> kernel;   // none: every read fails
  std::shared_ptr<const RootReader> roots;  // none: no root is read
  std::shared_ptr<DefinitionLister> definitions;      // none: no agent definitions
  std::string jail_conf = "/etc/jail.conf";      // empty: skipped
  std::string jail_conf_dir = "/etc/jail.conf.d";  // empty: skipped
  std::function<base::Result<std::vector<DirEntry>>(const std::string& dir)> read_dir;
  // The status of a path, links followed; only whether it fails matters.
  std::function<base::Result<struct stat>(const std::string& path)> stat;
  std::function<bool()> is_root;
  // How long one root read may take.
  std::chrono::nanoseconds root_limit = kRootReadLimit;

  // The merged inventory with the root facts filled in. Never fails.
  Inventory Snapshot() const;

  // ---- steps, exposed for tests ----

  // The store's definitions, or its problem.
  void AgentDefinitions(std::vector<Definition>& defs, std::vector<Problem>& problems) const;
  // The definitions of every configuration file, and one problem naming the
  // files that failed (or the path that could not be looked at).
  void JailConfDefinitions(std::vector<Definition>& defs, std::vector<Problem>& problems) const;
  // The definitions jail(8) exports from one file; failures read "FILE: why".
  base::Result<std::vector<Definition>> ExportFile(const std::string& file) const;
  // Every file's export, in the files' order, up to kExportSlots run at once.
  std::vector<std::optional<base::Result<std::vector<Definition>>>> ExportAll(
      const std::vector<std::string>& files) const;
};

// The host's sources over the given readers: the real directory listing,
// status query and user id, the default paths.
Sources Defaults(base::OutputRunner run, std::shared_ptr<KernelReader> kernel, std::shared_ptr<const RootReader> roots,
                 std::shared_ptr<DefinitionLister> definitions);

}  // namespace tarnwick::inventory
