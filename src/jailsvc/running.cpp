/*
 * Resolves a name or jail id a caller gave to a running jail and to its stored definition.
 * RunningName and RunsNamed each read the kernel listing afresh. HolderOfItsJailID reads the
 * kernel's prisons only when no running jail holds the id. DefinitionOf and ReadDefinitionOf
 * differ only in whether names the store cannot hold are screened before the store is asked, and
 * both drop a file that names another jail. OnlyTheDefinedJail narrows a RunningName result by
 * what the store holds.
 */
#include "jailsvc/running.h"

namespace tarnwick::jailsvc {

base::Result<std::string> RunningName(Kernel& kernel, std::string_view id) {
  base::Result<std::vector<model::Jail>> jails = kernel.List();
  if (!jails) return jails.error();
  // The name pass first, so a jail named "7" wins over jail id 7.
  for (const model::Jail& j : *jails) {
    if (j.meta.name == id) return j.meta.name;
  }
  for (const model::Jail& j : *jails) {
    // A zero or negative jail id never matches any text. to_string writes canonical decimal, so
    // "07" or "+7" never match jail 7.
    if (j.jail_id > 0 && std::to_string(j.jail_id) == id) {
      return j.meta.name.empty() ? std::string(id) : j.meta.name;
    }
  }
  return std::string();
}

base::Result<bool> RunsNamed(Kernel& kernel, std::string_view name) {
  base::Result<std::vector<model::Jail>> jails = kernel.List();
  if (!jails) return jails.error();
  for (const model::Jail& j : *jails) {
    if (j.meta.name == name) return true;
  }
  return false;
}

bool SpellsAJailID(std::string_view name) {
  // For example "25" passes, while "025", "0", "" and "2a" fail: a leading zero or any non-digit
  // rules the text out.
  return !name.empty() && name.front() != '0' &&
         name.find_first_not_of("0123456789") == std::string_view::npos;
}

base::Result<IDHolder> HolderOfItsJailID(Kernel& kernel, std::string_view name) {
  // Other names never reach the kernel.
  if (!SpellsAJailID(name)) return IDHolder{};
  base::Result<std::string> running = RunningName(kernel, name);
  if (!running) return running.error();
  // The jail of that name itself runs (and so holds its own id): not another.
  if (*running == name) return IDHolder{};
  // A running jail of another name holds the id. For example, name "25" with jail 25 running as
  // web01 gives {web01, false}.
  if (!running->empty()) return IDHolder{*running, false};
  base::Result<std::vector<model::KernelJail>> prisons = kernel.Prisons();
  if (!prisons) return prisons.error();
  for (const model::KernelJail& p : *prisons) {
    if (p.dying && p.jid > 0 && std::to_string(p.jid) == name) {
      return IDHolder{p.name.empty() ? std::string(name) : p.name, true};
    }
  }
  return IDHolder{};
}

base::Result<std::optional<model::JailDefinition>> StoredUnder(DefinitionStore& store, const std::string& name) {
  if (!host::jail::DefinitionStore::HoldsName(name)) return std::optional<model::JailDefinition>();
  return store.Get(name);
}

bool Misnamed(const std::string& name, const model::JailDefinition& definition) { return definition.name != name; }

base::Result<std::optional<model::JailDefinition>> DefinitionOf(DefinitionStore& store, const std::string& name) {
  base::Result<std::optional<model::JailDefinition>> definition = StoredUnder(store, name);
  // A failed read passes through unchanged. Only a present definition that names another jail
  // becomes none.
  if (definition && *definition && Misnamed(name, **definition)) return std::optional<model::JailDefinition>();
  return definition;
}

base::Result<std::optional<model::JailDefinition>> ReadDefinitionOf(DefinitionStore& store, const std::string& name) {
  base::Result<std::optional<model::JailDefinition>> definition = store.Get(name);
  if (definition && *definition && Misnamed(name, **definition)) return std::optional<model::JailDefinition>();
  return definition;
}

base::Error OnlyTheDefinedJail(DefinitionStore& store, const std::string& id, std::string& running) {
  // Nothing to narrow when no jail was found, or when it was found under the very name given.
  if (running.empty() || running == id) return {};
  base::Result<std::optional<model::JailDefinition>> definition = DefinitionOf(store, id);
  if (!definition) return definition.error();
  // A definition stored under exactly `id` exists, so a jail found under another name by that
  // number is not the one meant.
  if (*definition) running.clear();
  return {};
}

}  // namespace tarnwick::jailsvc
