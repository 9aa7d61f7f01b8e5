// The read tools: "jail.list" (the jails the kernel runs), "jail.get" (one
// of them) and "jail.definition" (a stored definition, in the form
// "jail.update" takes back). None takes the lifecycle lock, so they answer
// at once even while a lifecycle action runs, and may see it half done.
#pragma once

#include <memory>

#include "agentsvc/runtime.h"
#include "jailsvc/definition_store.h"
#include "jailsvc/kernel.h"
#include "mcp/registry.h"

namespace tarnwick::jailsvc {

extern const char kListHelp[];
extern const char kGetHelp[];
extern const char kDefinitionHelp[];

mcp::ToolHandler JailListHandler(std::shared_ptr<Kernel> kernel, agentsvc::Runtime& rt);
mcp::ToolHandler JailGetHandler(std::shared_ptr<Kernel> kernel, agentsvc::Runtime& rt);
mcp::ToolHandler JailDefinitionHandler(std::shared_ptr<DefinitionStore> store, agentsvc::Runtime& rt);

// The input schema of "jail.definition": a required "id", the jail's name.
base::json::Value DefinitionSchema();

}  // namespace tarnwick::jailsvc
