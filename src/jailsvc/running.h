// Whether a jail runs, and under which kernel name, for the name or jail id
// a caller gave; and which stored definition, if any, is that jail's. Every
// tool that looks a name up, the preflight checks and the inventory judge it
// by these, so they agree on what one name stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "jailsvc/definition_store.h"
#include "jailsvc/kernel.h"
#include "model/jail_definition.h"

namespace tarnwick::jailsvc {

// The kernel name of the running jail named exactly `id`, else of the one
// whose jail id written in canonical decimal is `id` (`id` itself when that
// jail has no name); the empty text when none runs. Fails only when the
// kernel listing fails, with its error unchanged.
base::Result<std::string> RunningName(Kernel& kernel, std::string_view id);

// Whether a running jail is named exactly `name`; jail ids play no part. For
// a definition's own jail: one named by digits runs with that jail id, so a
// jail holding the id under another name is some other jail. Fails only when
// the kernel listing fails, with its error unchanged.
base::Result<bool> RunsNamed(Kernel& kernel, std::string_view name);

// Whether `name` spells a jail id: digits in canonical decimal (no leading
// zero), above 0, as RunningName reads them.
bool SpellsAJailID(std::string_view name);

// The jail that holds a jail id: its kernel name, empty when none does.
struct IDHolder {
  std::string name;
  bool dying = false;  // removed, but kept by its processes or sockets
};

// The jail that holds the jail id `name` spells, other than a running jail
// named `name` itself: a running jail of another name, else a dying jail
// (of any name, this one's last run included). None when `name` spells no
// jail id. FreeBSD lets a jail named by digits be only the jail of that id,
// so while another holds it the kernel refuses to create a jail of this
// name ("jail 25 already exists"), whatever its definition says. Fails
// only when the kernel cannot be read, with its error unchanged.
base::Result<IDHolder> HolderOfItsJailID(Kernel& kernel, std::string_view name);

// The file stored under `name`, whatever jail it holds. A name no file can
// carry (a jail started by other means as "a\b") has none, rather than an
// unreadable one.
base::Result<std::optional<model::JailDefinition>> StoredUnder(DefinitionStore& store, const std::string& name);

// A definition acts only under its own name: a copy stored under another
// (web01-old.json holding web01, an operator's backup) is no definition of
// the jail it is named after, and must never start, stop or tear down the
// jail it holds.
bool Misnamed(const std::string& name, const model::JailDefinition& definition);

// The definition of the jail `name`: the file stored under it when that file
// holds `name` itself; none otherwise.
base::Result<std::optional<model::JailDefinition>> DefinitionOf(DefinitionStore& store, const std::string& name);

// As DefinitionOf, but a name no file can carry is the store's refusal
// ("jail spec store: invalid jail name %q"), not the absence of a
// definition: jail.definition and jail.update, which read a definition by
// the name a caller gave, say so rather than that it is not defined.
base::Result<std::optional<model::JailDefinition>> ReadDefinitionOf(DefinitionStore& store, const std::string& name);

// Digits name a jail id only when no definition of exactly that name is
// stored: with one, `id` stands for the jail of that name alone, so a jail
// that RunningName found by its id under another name is not the one meant,
// and `running` becomes empty. Fails only when the store cannot be read.
base::Error OnlyTheDefinedJail(DefinitionStore& store, const std::string& id, std::string& running);

}  // namespace tarnwick::jailsvc
