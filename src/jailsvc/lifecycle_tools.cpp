#include "jailsvc/lifecycle_tools.h"

#include <fmt/format.h>

#include <mutex>

#include "agentsvc/args.h"
#include "base/text.h"
#include "jailsvc/lifecycle_lock.h"
#include "jailsvc/running.h"
#include "jailsvc/schema.h"

namespace tarnwick::jailsvc {

using base::json::Value;

const char kCreateHelp[] =
    "Create a persistent jail from its full definition, natively via jail_set(2)/libjail plus nmount(2) for its "
    "mounts. Records the definition so jail.start can reconstruct the jail after a stop.\n\nRequired: name "
    "(unique), root (absolute jail root path that already exists -- provision the ZFS dataset with the zfs service "
    "first).\nNetworking: ip4/ip6 are arrays; vnet gives the jail its own stack.\nOptions: every jail_set(2) "
    "parameter is accepted -- the schema names the common ones (allowMlock for Postgres, allowVmm for nested "
    "bhyve, allowSysvipc + sysvshm/sysvsem/sysvmsg, enforceStatfs, childrenMax) and any other allow.* / limit is "
    "honoured if sent.\nmounts[]: extra filesystems (nullfs of shared host storage, devfs), mounted on start and "
    "removed on stop.\nDoes not run jail(8), iocage or bastille.";
const char kStartHelp[] =
    "Start a jail from its recorded definition.\n\nid = jail name from jail.create (the stored definition).\n"
    "Reconstructs the jail natively: jail_set(2) from the stored spec, then each configured mount. Use this to "
    "bring a stopped jail back up -- its ZFS root dataset still exists, so start is the jail_set plus mounts "
    "again. Errors if no definition is stored for id.";
const char kStopHelp[] =
    "Stop a jail: jail_remove(2) then tear down its recorded mounts.\n\nid = jail name. The definition is KEPT in "
    "the store so jail.start can bring it back; the ZFS root dataset is left intact. A jail with no stored "
    "definition is removed from the kernel only.\nPrefer jail.preflight with action=stop before a production "
    "tear-down.";
const char kDeleteHelp[] =
    "Delete a jail: stop it (jail_remove + unmount) and DISCARD its stored definition.\n\nid = jail name. Unlike "
    "jail.stop this removes the recorded spec, so jail.start can no longer reconstruct it. The ZFS root dataset "
    "is NOT destroyed here -- ask the zfs service to destroy it separately.";

namespace {

// {"agent", "task"} of a finished lifecycle action.
Value Answer(agentsvc::Runtime& rt, const char* action, const std::string& note) {
  Value v = Value::Table();
  v.Set("agent", rt.ID().ToJson());
  v.Set("task", agentsvc::AcceptedTask(action, note, rt.clock().now_ms(), rt.random()).ToJson());
  return v;
}

base::Error MisnamedError(const std::string& name, const model::JailDefinition& definition) {
  const std::string quoted = base::Quote(name);
  return base::Errorf("jail {}: its definition file {}.json holds the jail {}; a definition acts only under its own "
                      "name, so nothing was done (with no jail {} running, jail.delete of {} discards the file alone)",
                      quoted, name, base::Quote(definition.name), quoted, quoted);
}

// Refuses a jail named by digits while another jail holds the jail id they
// spell: FreeBSD lets such a name be only the jail of that id, so the kernel
// would refuse the jail only after the start had put its addresses up.
// `done` is what did not happen ("started", "created").
base::Error RefuseWhileItsIDIsHeld(Kernel& kernel, const std::string& name, std::string_view done) {
  const std::string quoted = base::Quote(name);
  base::Result<IDHolder> holder = HolderOfItsJailID(kernel, name);
  if (!holder) {
    return base::Wrapf(holder.error(),
                       "jail {}: could not tell whether another jail holds jail id {}, so it was not {}", quoted, name,
                       done);
  }
  if (holder->name.empty()) return {};
  const std::string other = base::Quote(holder->name);
  if (holder->dying) {
    return base::Errorf("jail {} was not {}: jail id {} is still held by the dying jail {} (removed, but kept by its "
                        "processes or sockets), and FreeBSD lets a jail named by digits be only the jail of that id; "
                        "try again once it is gone, or give this jail another name",
                        quoted, done, name, other);
  }
  return base::Errorf("jail {} was not {}: jail id {} is held by the running jail {}, and FreeBSD lets a jail named "
                      "by digits be only the jail of that id; stop {} first, or give this jail another name",
                      quoted, done, name, other, other);
}

// RunningName, its failure wrapped in `unreadable` of the quoted id.
base::Result<std::string> RunningNameOr(Kernel& kernel, const std::string& id,
                                        fmt::format_string<std::string> unreadable) {
  base::Result<std::string> running = RunningName(kernel, id);
  if (!running) return base::Wrapf(running.error(), unreadable, base::Quote(id));
  return running;
}

// The kernel name of the running jail a stop or a delete of `id` acts on,
// empty when none runs: digits name a jail id only when no definition of
// that name is stored.
base::Result<std::string> RunningTarget(Kernel& kernel, DefinitionStore& store, const std::string& id,
                                        fmt::format_string<std::string> unreadable) {
  base::Result<std::string> name = RunningNameOr(kernel, id, unreadable);
  if (!name) return name;
  if (base::Error err = OnlyTheDefinedJail(store, id, *name)) return err;
  return name;
}

// A jail that stopped without the agent (removed by other means, or dead)
// leaves its mounts; mounting them again would stack a second set on the
// first. So a start first takes down what is left of the definition's own
// mounts, by the teardown's rules, and is refused with the teardown's
// message when something there is not provably its own. A jail of that name
// running is left to the kernel, which refuses to create it again.
base::Error ClearLeftovers(Kernel& kernel, const model::JailDefinition& definition) {
  base::Result<bool> running = RunsNamed(kernel, definition.name);
  if (!running) {
    return base::Wrapf(running.error(), "jail {}: could not tell whether it is running", base::Quote(definition.name));
  }
  if (*running) return {};
  return kernel.ReleaseMounts(definition);
}

}  // namespace

Outcome CommandWarning(const base::Error& err) {
  if (err.ok()) return {};
  if (base::Is(err, host::jail::ErrStartCommand()) || base::Is(err, host::jail::ErrStopCommand())) {
    return {err.message(), {}};
  }
  return {"", err};
}

Value WithWarning(Value answer, const std::string& warning) {
  if (!warning.empty()) answer.Set("warning", warning);
  return answer;
}

base::Error RefuseWhileRunning(Kernel& kernel, const model::JailDefinition& definition, const WhileRunning& words) {
  const std::string name = base::Quote(definition.name);
  base::Result<std::string> running = RunningNameOr(kernel, definition.name, words.unreadable);
  if (!running) return running.error();
  if (words.store) {
    if (base::Error err = OnlyTheDefinedJail(*words.store, definition.name, *running)) {
      return base::Wrapf(err, "jail {}: the definition store is unreadable", name);
    }
  }
  if (!running->empty()) return base::Errorf(words.running, std::string(name));
  return {};
}

base::Error StopJail(Kernel& kernel, DefinitionStore& store, const std::string& name) {
  base::Result<std::optional<model::JailDefinition>> definition = DefinitionOf(store, name);
  if (!definition) return definition.error();
  if (!*definition) return kernel.Stop(name);
  return kernel.StopFromDefinition(**definition);
}

base::Error ReleaseStopped(Kernel& kernel, DefinitionStore& store, const std::string& id) {
  base::Result<std::optional<model::JailDefinition>> definition = StoredUnder(store, id);
  if (!definition) return definition.error();
  if (!*definition) {
    return base::Errorf("jail {}: not running and not defined here, so there is nothing to delete", base::Quote(id));
  }
  if (Misnamed(id, **definition)) return {};
  if (base::Error err = kernel.ReleaseMounts(**definition)) {
    return base::Error::Wrap(err.message() + "; its definition was kept, so this can be retried", err);
  }
  return {};
}

mcp::ToolHandler JailCreateHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                   agentsvc::Runtime& rt) {
  return [store, kernel, &rt](const Value& args) -> base::Result<Value> {
    std::lock_guard lock(LifecycleMutex());
    base::Result<model::JailDefinition> definition = DefinitionFromArgs(args);
    if (!definition) return definition.error();
    if (base::Error err = RefuseWhileItsIDIsHeld(*kernel, definition->name, "created")) return err;
    // A running jail's stored definition is what a later stop works from:
    // replacing it now, only for the kernel to refuse the new jail, would
    // leave that stop tearing down the wrong mounts and addresses.
    if (base::Error err = RefuseWhileRunning(
            *kernel, *definition,
            {"jail {}: could not tell whether it is running, so it was not created",
             "jail {} is running; stop it first, or change its definition with jail.update once it is stopped",
             store.get()})) {
      return err;
    }
    if (base::Error err = store->Put(*definition)) return err;
    // Not running (checked above): what a jail of this name left behind
    // comes down before its mounts are made again.
    if (base::Error err = kernel->ReleaseMounts(*definition)) return err;
    Outcome started = CommandWarning(kernel->StartFromDefinition(*definition).error);
    if (started.error) return started.error;
    base::Result<model::Jail> jail = kernel->Get(definition->name);
    if (!jail) return jail.error();
    jail->meta.Stamp(rt.Stamp());
    Value v = Answer(rt, "jail.create", definition->name);
    v.Set("jail", jail->ToJson());
    return WithWarning(std::move(v), started.warning);
  };
}

mcp::ToolHandler JailStartHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                  agentsvc::Runtime& rt) {
  return [store, kernel, &rt](const Value& args) -> base::Result<Value> {
    std::lock_guard lock(LifecycleMutex());
    base::Result<std::string> id = agentsvc::RequireID(args);
    if (!id) return id.error();
    base::Result<std::optional<model::JailDefinition>> definition = StoredUnder(*store, *id);
    if (!definition) return definition.error();
    if (!*definition) return base::Errorf("jail {}: no stored definition (create it first)", base::Quote(*id));
    if (Misnamed(*id, **definition)) return MisnamedError(*id, **definition);
    if (base::Error err = CheckToolRules(**definition)) return err;
    if (base::Error err = RefuseWhileItsIDIsHeld(*kernel, *id, "started")) return err;
    if (base::Error err = ClearLeftovers(*kernel, **definition)) return err;
    Outcome started = CommandWarning(kernel->StartFromDefinition(**definition).error);
    if (started.error) return started.error;
    return WithWarning(Answer(rt, "jail.start", *id), started.warning);
  };
}

mcp::ToolHandler JailStopHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                 agentsvc::Runtime& rt) {
  return [store, kernel, &rt](const Value& args) -> base::Result<Value> {
    std::lock_guard lock(LifecycleMutex());
    base::Result<std::string> id = agentsvc::RequireID(args);
    if (!id) return id.error();
    base::Result<std::string> name = RunningTarget(*kernel, *store, *id, "jail {}: could not tell whether it is running");
    if (!name) return name.error();
    if (name->empty()) return base::Errorf("jail {} is not running", base::Quote(*id));
    Outcome stopped = CommandWarning(StopJail(*kernel, *store, *name));
    if (stopped.error) return stopped.error;
    return WithWarning(Answer(rt, "jail.stop", *id), stopped.warning);
  };
}

mcp::ToolHandler JailDeleteHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                   agentsvc::Runtime& rt) {
  return [store, kernel, &rt](const Value& args) -> base::Result<Value> {
    std::lock_guard lock(LifecycleMutex());
    base::Result<std::string> id = agentsvc::RequireID(args);
    if (!id) return id.error();
    base::Result<std::string> name = RunningTarget(*kernel, *store, *id,
                                                  "jail {}: could not tell whether it is running, so it was not deleted");
    if (!name) return name.error();
    std::string discard = *id;
    Outcome stopped;
    if (name->empty()) {
      if (base::Error err = ReleaseStopped(*kernel, *store, *id)) return err;
    } else {
      stopped = CommandWarning(StopJail(*kernel, *store, *name));
      if (stopped.error) return stopped.error;
      discard = *name;
    }
    // A jail whose name no file can carry has no definition to discard.
    if (host::jail::DefinitionStore::HoldsName(discard)) {
      if (base::Error err = store->Delete(discard)) return err;
    }
    return WithWarning(Answer(rt, "jail.delete", *id), stopped.warning);
  };
}

}  // namespace tarnwick::jailsvc
