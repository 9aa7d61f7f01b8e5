/*
 * Folds definitions and kernel prisons into one item per jail name. Definitions are first grouped
 * by name, merging duplicates of the same origin and path; prisons are grouped by name, dropping
 * nameless ones. Each name the kernel knows gets its item from its prisons, and each other name
 * from its definitions alone. Problems that may hide jails then mark items unverified or unknown.
 * Items are sorted by name before their actions are chosen, and the JSON writers turn items and
 * problems into the answer's form.
 */
#include "inventory/merge.h"

#include <algorithm>
#include <utility>

namespace tarnwick::inventory {
namespace {

using base::json::Value;

// Only a.origin is checked because AppendDistinct has already required both origins to be equal.
// For two jail.conf definitions, "/jails/web" and "" match; for agent ones only equal paths do.
bool PathsMatch(const Definition& a, const Definition& b) {
  if (a.path == b.path) return true;
  // jail.conf files often leave the path to another file's defaults; a file
  // that names no path does not make a second definition.
  return a.origin == kOriginJailConf && (a.path.empty() || b.path.empty());
}

// Records every definition's origin and source in order, and takes the first non-empty path when
// the item has none.
void Attach(Jail& item, const std::vector<Definition>& defs) {
  for (const Definition& d : defs) {
    item.origins.push_back(d.origin);
    item.sources.push_back(d.source);
    if (item.path.empty() && !d.path.empty()) item.path = d.path;
  }
}

// defs is never empty here, since a name enters the map only with a definition. Two or more
// distinct definitions make a conflict.
Jail DefinedEntry(const std::string& name, const std::vector<Definition>& defs) {
  Jail item;
  item.name = name;
  item.state = kDefined;
  item.path = defs.front().path;
  item.hostname = defs.front().hostname;
  Attach(item, defs);
  if (defs.size() > 1) item.state = kConflict;
  return item;
}

bool AgentDefined(const Jail& item) {
  return std::find(item.origins.begin(), item.origins.end(), kOriginAgent) != item.origins.end();
}

// Adds `def` to the definitions of its name: merged into the first one of
// the same origin with a matching path (equal, or for jail.conf either one
// empty), appended otherwise.
void AppendDistinct(std::vector<Definition>& list, const Definition& def) {
  for (Definition& have : list) {
    if (have.origin != def.origin || !PathsMatch(have, def)) continue;
    // For example, a.conf with path "/jails/web" followed by b.conf with none gives one definition
    // with that path and source "a.conf, b.conf"; a repeat from the same source adds nothing.
    if (have.path.empty()) have.path = def.path;
    if (have.source != def.source) have.source += ", " + def.source;
    return;
  }
  list.push_back(def);
}

// The item of a name the kernel knows, from its prisons (kernel order), its
// definitions and the process counts.
Jail KernelEntry(const std::vector<model::KernelJail>& prisons, const std::vector<Definition>& defs,
                 const std::optional<ProcessCountMap>& counts) {
  // The live prison is the last non-dying one in the given order; for example, jid 3 dying and jid
  // 7 live give jid 7 with dyingJids [3].
  const model::KernelJail* live = nullptr;
  std::vector<int> dying;
  for (const model::KernelJail& p : prisons) {
    if (p.dying) {
      dying.push_back(p.jid);
    } else {
      live = &p;
    }
  }
  // When every prison is dying, the first one stands for the name.
  if (live == nullptr) live = &prisons.front();

  Jail item;
  item.name = live->name;
  item.jid = live->jid;
  item.path = live->path;
  item.hostname = live->hostname;
  item.ip4 = live->ip4;
  // A dying item reports only its own jid.
  if (!live->dying) item.dying_jids = std::move(dying);
  Attach(item, defs);

  if (live->dying) {
    item.state = kDying;
  } else if (defs.size() > 1) {
    item.state = kConflict;
  } else if (defs.empty()) {
    item.state = kUnmanagedRunning;
  } else {
    item.state = kRunning;
  }
  // The count stays absent when counts are unknown or the prison is dying; a jid missing from the
  // counts means 0.
  if (counts && !live->dying) {
    auto it = counts->find(live->jid);
    item.processes = it == counts->end() ? 0 : it->second;
    if (item.state == kRunning && *item.processes == 0) item.state = kRunningEmpty;
  }
  return item;
}

// The actions offered for an item.
std::vector<std::string> ActionsFor(const Jail& item) {
  // Dying and unknown items get no actions; start needs an agent definition with no unread source
  // that could contradict it.
  std::vector<std::string> out;
  bool agent = AgentDefined(item);
  if (item.state == kDefined) {
    if (agent && !item.unverified) out.emplace_back("start");
    if (agent) out.emplace_back("delete");
  } else if (item.state == kRunning || item.state == kRunningEmpty || item.state == kUnmanagedRunning) {
    out.emplace_back("stop");
    if (agent) out.emplace_back("delete");
  } else if (item.state == kConflict) {
    // A conflict offers stop only when it has a kernel prison.
    if (item.jid > 0) out.emplace_back("stop");
  }
  return out;
}

}  // namespace

Inventory Merge(const std::vector<Definition>& definitions, const std::vector<model::KernelJail>& prisons,
                const std::optional<ProcessCountMap>& counts, std::vector<Problem> problems) {
  std::map<std::string, std::vector<Definition>> defs_by_name;
  for (const Definition& d : definitions) AppendDistinct(defs_by_name[d.name], d);

  bool kernel_read = true;
  bool definitions_read = true;
  for (const Problem& p : problems) {
    // Only the kernel listing's failure makes the kernel unread; any other hiding problem makes
    // the definitions unread.
    if (!p.hides_jails) continue;
    if (p.source == kKernelSource) {
      kernel_read = false;
    } else {
      definitions_read = false;
    }
  }

  std::map<std::string, std::vector<model::KernelJail>> prisons_by_name;
  for (const model::KernelJail& p : prisons) {
    if (!p.name.empty()) prisons_by_name[p.name].push_back(p);
  }

  static const std::vector<Definition> kNone;
  Inventory inv;
  for (const auto& [name, group] : prisons_by_name) {
    auto defs = defs_by_name.find(name);
    Jail item = KernelEntry(group, defs == defs_by_name.end() ? kNone : defs->second, counts);
    if (!definitions_read) {
      // A definition may sit in the source that failed.
      item.unverified = true;
      // An absent count compares unequal to 0, so it gives running.
      if (item.state == kUnmanagedRunning) {
        item.state = item.processes == 0 ? kRunningEmpty : kRunning;
      }
    }
    inv.items.push_back(std::move(item));
  }
  for (const auto& [name, defs] : defs_by_name) {
    if (prisons_by_name.count(name)) continue;
    Jail item = DefinedEntry(name, defs);
    // A conflict stays a conflict; only a lone definition becomes unknown.
    if (!kernel_read && item.state == kDefined) item.state = kUnknown;
    item.unverified = !definitions_read;
    inv.items.push_back(std::move(item));
  }
  std::sort(inv.items.begin(), inv.items.end(), [](const Jail& a, const Jail& b) { return a.name < b.name; });
  for (Jail& item : inv.items) item.actions = ActionsFor(item);

  inv.complete = std::none_of(problems.begin(), problems.end(), [](const Problem& p) { return p.hides_jails; });
  inv.problems = std::move(problems);
  return inv;
}

Value ToJson(const Jail& item) {
  Value v = Value::Object();
  v.Set("name", item.name);
  v.Set("state", item.state);
  // A zero jid and empty fields are left out; a present process count is written even when it is
  // 0.
  v.SetIf(item.jid != 0, "jid", item.jid);
  v.SetIf(!item.path.empty(), "path", item.path);
  v.SetIf(!item.hostname.empty(), "hostname", item.hostname);
  v.SetIf(!item.ip4.empty(), "ip4", Value::StringArray(item.ip4));
  if (item.processes) v.Set("processes", *item.processes);
  if (!item.dying_jids.empty()) {
    Value jids = Value::Array();
    for (int j : item.dying_jids) jids.Push(j);
    v.Set("dyingJids", std::move(jids));
  }
  v.SetIf(item.unverified, "unverified", true);
  v.SetIf(!item.origins.empty(), "origins", Value::StringArray(item.origins));
  v.SetIf(!item.sources.empty(), "sources", Value::StringArray(item.sources));
  v.SetIf(!item.userland.empty(), "userland", item.userland);
  v.SetIf(!item.userland_unknown.empty(), "userlandUnknown", item.userland_unknown);
  if (item.disk_used_bytes) v.Set("diskUsedBytes", *item.disk_used_bytes);
  v.SetIf(!item.disk_unknown.empty(), "diskUnknown", item.disk_unknown);
  v.Set("actions", Value::StringArray(item.actions));
  return v;
}

Value ToJson(const Problem& problem) {
  Value v = Value::Object();
  v.Set("source", problem.source);
  v.Set("detail", problem.detail);
  v.Set("hidesJails", problem.hides_jails);
  return v;
}

}  // namespace tarnwick::inventory
