#include "jailsvc/state_tool.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/process.h"
#include "inventory/host_roots.h"
#include "inventory/sources.h"
#include "jailsvc/read_only.h"
#include "jailsvc/running.h"
#include "jailsvc/schema.h"

namespace tarnwick::jailsvc {
namespace {

using base::json::Value;

class KernelReader final : public inventory::KernelReader {
 public:
  explicit KernelReader(std::shared_ptr<Kernel> kernel) : kernel_(std::move(kernel)) {}
  base::Result<std::vector<model::KernelJail>> Prisons() override { return kernel_->Prisons(); }
  base::Result<inventory::ProcessCountMap> ProcessCounts() override { return kernel_->ProcessCounts(); }

 private:
  std::shared_ptr<Kernel> kernel_;
};

// The store as the tools see it: a file holding another jail than the one
// it is named after is no definition of either, so it is left out; and a
// definition the tools would refuse to start is noted, so the answer does
// not offer a start that would fail. One per snapshot: it keeps what it
// noted for the answer.
class DefinitionLister final : public inventory::DefinitionLister {
 public:
  explicit DefinitionLister(std::shared_ptr<DefinitionStore> store) : store_(std::move(store)) {}

  base::Result<std::vector<model::JailDefinition>> List() override {
    base::Result<std::vector<model::JailDefinition>> listed = store_->List();
    if (!listed) return listed;
    std::vector<model::JailDefinition> out;
    std::set<std::string> seen;
    for (const model::JailDefinition& definition : *listed) {
      if (!seen.insert(definition.name).second) continue;
      base::Result<std::optional<model::JailDefinition>> own = DefinitionOf(*store_, definition.name);
      if (!own) return own.error();
      if (!*own) continue;
      if (CheckToolRules(**own)) unstartable_.insert(definition.name);
      out.push_back(std::move(**own));
    }
    return out;
  }

  // The names whose definition a start would refuse.
  const std::set<std::string>& unstartable() const { return unstartable_; }

 private:
  std::shared_ptr<DefinitionStore> store_;
  std::set<std::string> unstartable_;
};

// Whether the jail id `name` spells is held by a jail of the snapshot,
// running or dying: FreeBSD lets a jail named by digits be only the jail of
// that id, so the kernel would refuse to create it ("jail 25 already
// exists").
bool ItsJailIDIsHeld(const std::string& name, const std::vector<inventory::Jail>& items) {
  if (!SpellsAJailID(name)) return false;
  int id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || end != name.data() + name.size()) return false;
  for (const inventory::Jail& j : items) {
    if (j.jid == id || std::count(j.dying_jids.begin(), j.dying_jids.end(), id) > 0) return true;
  }
  return false;
}

}  // namespace

const char kStateHelp[] =
    "The jails this host defines or runs, and what each is doing.\n"
    "\n"
    "Unlike jail.list (the kernel only, so running jails only), this unions THREE definition sources -- this "
    "agent's definition store, /etc/jail.conf and /etc/jail.conf.d -- with the kernel, including dying prisons and "
    "a process count per jail. Jails defined only by other managers (Bastille, iocage, ezjail, pot) are NOT read, "
    "so appear only while running, as unmanaged-running.\n"
    "Each item has one state: defined (configured, not running), running, running-empty (alive, no processes), "
    "dying, unmanaged-running (running, no definition), conflict (defined by more than one source), unknown "
    "(defined, but the kernel could not be read). unverified marks an item a failed definition source could "
    "change. actions[] is what this agent offers to do to the jail now (start, stop, delete): it starts and "
    "deletes only jails it defined, stops any running one, and does not offer to start an unverified jail.\n"
    "Each item also says what its root holds: userland, the base system release installed in it (read from its "
    "bin/freebsd-version; a link inside the root is not followed out of it, and a symlink in the host path of the "
    "root is followed), and diskUsedBytes, the \"used\" of the ZFS dataset mounted at the root -- its snapshots "
    "and child datasets included -- never a tree walk. When either is not known, userlandUnknown or diskUnknown "
    "says why instead -- a root that is not a dataset of its own has no size here.\n"
    "problems[] names any source that could not be read; complete is true only when none of them could hide a "
    "jail -- and covers ONLY the sources above: a caller may treat a jail missing from items as gone from them, "
    "not from the host. Read-only. No arguments.";

Value StateAnswer(const agent::InventoryEnvelope& envelope, const inventory::Inventory& inv) {
  Value answer = envelope.ToJson();
  Value problems = Value::Array();
  for (const inventory::Problem& p : inv.problems) problems.Push(inventory::ToJson(p));
  answer.Set("problems", std::move(problems));
  answer.Set("complete", inv.complete);
  return answer;
}

mcp::ToolHandler JailStateHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                  agentsvc::Runtime& rt, const platform::Platform& platform,
                                  std::shared_ptr<host::zfs::Lister> datasets) {
  auto reader = std::make_shared<KernelReader>(std::move(kernel));
  platform::Programs* programs = platform.programs;
  host::rootfs::Deps roots = host::rootfs::Deps::Over(*platform.files, *platform.mounts, *datasets);
  base::OutputRunner run = [programs, steady = platform.time.steady](const std::string& program,
                                                                     const std::vector<std::string>& args) {
    return RunReadOnly(*programs, steady, program, args);
  };
  // The arguments are never read.
  return [reader, store, &rt, run, roots, datasets](const Value&) -> base::Result<Value> {
    // A root reader per call: its ZFS listing belongs to this snapshot.
    auto host_roots = std::make_shared<inventory::HostRoots>(roots, [datasets] { return datasets->ListDatasets(""); });
    auto lister = std::make_shared<DefinitionLister>(store);
    inventory::Sources sources = inventory::Defaults(run, reader, std::move(host_roots), lister);
    inventory::Inventory inv = sources.Snapshot();
    for (inventory::Jail& j : inv.items) {
      if (lister->unstartable().count(j.name) || ItsJailIDIsHeld(j.name, inv.items)) {
        std::erase(j.actions, std::string("start"));
      }
    }
    Value items = Value::Array();
    for (const inventory::Jail& j : inv.items) items.Push(inventory::ToJson(j));
    int64_t count = static_cast<int64_t>(inv.items.size());
    return StateAnswer(rt.Envelope("jail", std::move(items), count), inv);
  };
}

}  // namespace tarnwick::jailsvc
