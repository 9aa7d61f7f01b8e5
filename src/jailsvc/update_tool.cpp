/*
 * Serves "jail.update". Under the lifecycle mutex, it decodes and checks the new definition,
 * refuses while the jail runs, and requires a stored definition of exactly that name. It then
 * overwrites that definition with Put and answers with the agent identity, the new definition and
 * updated: true. Each refusal returns before Put is called.
 */
#include "jailsvc/update_tool.h"

#include <mutex>

#include "base/text.h"
#include "jailsvc/lifecycle_lock.h"
#include "jailsvc/lifecycle_tools.h"
#include "jailsvc/running.h"
#include "jailsvc/schema.h"

namespace tarnwick::jailsvc {

using base::json::Value;

const char kUpdateHelp[] =
    "Replace a STOPPED jail's stored definition with a new one -- the same fields as jail.create -- to add a start "
    "command, a mount or an address without deleting it. Refused while it runs, or if it is not defined here. "
    "Starts and stops nothing; start it afterwards to apply the change.";

mcp::ToolHandler JailUpdateHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                   agentsvc::Runtime& rt) {
  return [kernel, store, &rt](const Value& args) -> base::Result<Value> {
    // The mutex is held for the whole call, so no other holder of it can change the jail between
    // the running check and the Put.
    std::lock_guard lock(LifecycleMutex());
    base::Result<model::JailDefinition> definition = DefinitionFromArgs(args);
    if (!definition) return definition.error();
    const std::string name = base::Quote(definition->name);
    if (base::Error err = RefuseWhileRunning(*kernel, *definition,
                                             {"jail {}: could not tell whether it is running, so it was not changed",
                                              "jail {} is running; stop it before changing its definition",
                                              store.get()})) {
      return err;
    }
    // A file of this name that holds another jail is no definition of it.
    base::Result<std::optional<model::JailDefinition>> current = ReadDefinitionOf(*store, definition->name);
    if (!current) return base::Wrapf(current.error(), "jail {}: the definition store is unreadable", name);
    if (!*current) return base::Errorf("jail {} is not defined here; create it instead", name);
    // Nothing from the current definition is merged in: the stored definition becomes exactly what
    // the arguments decoded to.
    if (base::Error err = store->Put(*definition)) return base::Wrapf(err, "jail {}", name);
    Value v = Value::Table();
    v.Set("agent", rt.ID().ToJson());
    v.Set("jail", definition->ToJson());
    v.Set("updated", true);
    return v;
  };
}

void RegisterUpdate(agentsvc::Runtime& rt, mcp::Registry& registry, std::shared_ptr<Kernel> kernel,
                    std::shared_ptr<DefinitionStore> store) {
  registry.Register("jail.update", kUpdateHelp, JailDefinitionSchema(), JailUpdateHandler(kernel, store, rt));
}

}  // namespace tarnwick::jailsvc
