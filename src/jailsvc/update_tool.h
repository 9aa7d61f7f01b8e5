// "jail.update" replaces the stored definition of a jail that is not
// running; the change takes effect at its next start. It takes back a
// definition in the very form the read tool "jail.definition" answers it.
#pragma once

#include <memory>

#include "agentsvc/runtime.h"
#include "jailsvc/definition_store.h"
#include "jailsvc/kernel.h"
#include "mcp/registry.h"

namespace tarnwick::jailsvc {

extern const char kUpdateHelp[];

mcp::ToolHandler JailUpdateHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                   agentsvc::Runtime& rt);

// Registers "jail.update".
void RegisterUpdate(agentsvc::Runtime& rt, mcp::Registry& registry, std::shared_ptr<Kernel> kernel,
                    std::shared_ptr<DefinitionStore> store);

}  // namespace tarnwick::jailsvc
